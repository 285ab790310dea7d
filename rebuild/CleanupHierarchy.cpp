// Clean-up: the folder hierarchy and its valences.
//
// Every item must be reachable from the root. An item whose parent is no folder goes back to the
// folder its thread names (when that is a folder it may be a child of), else into the lost-data
// folder; then, as long as items are left that the root can't reach (cycles, parts cut off), the
// one of the lowest CNID goes into the lost-data folder with what hangs from it. Each folder's
// valence (and folder count) is then what is written under it.
//
// Reads: d.items' CNIDs, parents, types. Builds: new parents (and the reparented mark); the
// valences in the folder records' data. Items by CNID and children by parent are sorted 64-bit
// keys (CNID or parent, item); what a move into the lost-data folder makes reachable is walked
// once from the item moved, not from the root again. Frees: nothing.
#include "EngineContext.h"
#include "RadixSort.h"

using hfs::be16;
using hfs::put32;

namespace catalogengine {

namespace {

using Item = Context::Item;

quint32 high(quint64 key) {
    return quint32(key >> 32);
}
quint32 low(quint64 key) {
    return quint32(key);
}

} // namespace

void removeDropped(Context &d) {
    // Each kept item's new place (dropped ones: none), for the store order.
    constexpr quint32 kGone = 0xFFFFFFFFu;
    std::vector<quint32> place(d.items.size(), kGone);
    size_t n = 0;
    for (size_t i = 0; i < d.items.size(); ++i) {
        if (d.items[i].dropped)
            continue;
        place[i] = quint32(n);
        d.items[n++] = d.items[i];
    }
    d.items.resize(n);
    size_t m = 0;
    for (const quint32 i : d.storeOrder)
        if (place[i] != kGone)
            d.storeOrder[m++] = place[i];
    d.storeOrder.resize(m);
}

void connectHierarchy(Context &d) {
    auto &items = d.items;
    const size_t n = items.size();
    constexpr quint32 kNone = 0xFFFFFFFFu;
    // (CNID, item), sorted: the last item of a CNID stands for it, as a map filled in order would.
    std::vector<quint64> index(n);
    for (size_t i = 0; i < n; ++i)
        index[i] = quint64(items[i].cnid) << 32 | i;
    radixSort(index, 32, 64);
    auto find = [&](quint32 id) -> const Item * {
        auto f = std::upper_bound(index.begin(), index.end(), quint64(id) << 32 | 0xFFFFFFFFu);
        return f != index.begin() && high(*(f - 1)) == id ? &items[low(*(f - 1))] : nullptr;
    };
    auto isFolder = [&](quint32 id) {
        const Item *f = find(id);
        return f && f->type == hfs::kHFSPlusFolderRecord;
    };
    // Whether each item's parent is a folder: the items by parent walked beside the items by CNID.
    std::vector<quint64> byParent(n);
    for (size_t i = 0; i < n; ++i)
        byParent[i] = quint64(items[i].parent) << 32 | i;
    radixSort(byParent, 32, 64);
    std::vector<bool> parentIsFolder(n, false);
    for (size_t k = 0, x = 0; k < n;) {
        const quint32 parent = high(byParent[k]);
        while (x < n && high(index[x]) <= parent)
            ++x;
        const bool folder =
            x > 0 && high(index[x - 1]) == parent && items[low(index[x - 1])].type == hfs::kHFSPlusFolderRecord;
        for (; k < n && high(byParent[k]) == parent; ++k)
            parentIsFolder[low(byParent[k])] = folder;
    }
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
        auto &it = items[i];
        if (it.cnid != hfs::kHFSRootFolderID && !parentIsFolder[i]) {
            const bool threadFolder =
                it.threadParent && isFolder(it.threadParent) && validChildId(it.cnid, it.threadParent);
            it.parent = threadFolder ? it.threadParent : d.lostItemId;
            it.reparented = !threadFolder;
            moved = true;
        }
    }
    std::vector<bool>().swap(parentIsFolder);
    const Item *root = find(hfs::kHFSRootFolderID);
    const size_t rootAt = root ? size_t(root - items.data()) : 0;

    // (parent, item) of every item but the root, sorted: each folder's children one run.
    std::vector<quint64> &children = byParent;
    if (moved) {
        for (size_t i = 0; i < n; ++i)
            children[i] = quint64(items[i].parent) << 32 | i;
        radixSort(children, 32, 64);
    }
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](quint64 c) { return items[low(c)].cnid == hfs::kHFSRootFolderID; }),
                   children.end());
    // Where the children of each item's CNID begin (the items by CNID beside the children).
    std::vector<quint32> childFrom(n, kNone);
    for (size_t k = 0, c = 0; k < n; ++k) {
        const quint32 id = high(index[k]);
        while (c < children.size() && high(children[c]) < id)
            ++c;
        if (c < children.size() && high(children[c]) == id)
            childFrom[low(index[k])] = quint32(c);
    }
    std::vector<quint64>().swap(index);

    std::vector<bool> seen(n, false);
    // The lost-data folder's items are reached once an item of its CNID is.
    bool lostReachable = false;
    std::vector<quint32> stack;
    // Marks the children run at `from` and what hangs from them as reached.
    auto reachFrom = [&](quint32 from) {
        if (from == kNone)
            return;
        stack.assign(1, from);
        while (!stack.empty()) {
            size_t c = stack.back();
            stack.pop_back();
            const quint32 parent = high(children[c]);
            for (; c < children.size() && high(children[c]) == parent; ++c) {
                const quint32 i = low(children[c]);
                if (seen[i])
                    continue;
                seen[i] = true;
                lostReachable = lostReachable || items[i].cnid == d.lostItemId;
                if (childFrom[i] != kNone)
                    stack.push_back(childFrom[i]);
            }
        }
    };
    if (n)
        seen[rootAt] = true;
    {
        const auto r = std::lower_bound(children.begin(), children.end(), quint64(hfs::kHFSRootFolderID) << 32);
        if (r != children.end() && high(*r) == hfs::kHFSRootFolderID)
            reachFrom(quint32(r - children.begin()));
    }
    // What the root can't reach, lowest CNID first: each goes into the lost-data folder in turn,
    // with what hangs from it.
    std::vector<quint64> unreached;
    for (size_t i = 0; i < n; ++i)
        if (!seen[i])
            unreached.push_back(quint64(items[i].cnid) << 32 | i);
    std::sort(unreached.begin(), unreached.end());
    int moves = 0;
    for (quint64 key : unreached) {
        const quint32 i = low(key);
        if (seen[i])
            continue;
        if (moves++ == 1000000)
            break;
        items[i].parent = d.lostItemId;
        items[i].reparented = true;
        // A lost-data folder the root can't reach can't take it: nothing more can be moved.
        if (!lostReachable)
            break;
        seen[i] = true;
        reachFrom(childFrom[i]);
    }
}

void countValences(Context &d, quint32 *files, quint32 *folders, quint32 *maxId) {
    // (parent, is a folder) of every item but the root, sorted; then per parent its children and
    // subfolders.
    std::vector<quint64> under;
    under.reserve(d.items.size());
    for (const auto &it : d.items)
        if (it.cnid != hfs::kHFSRootFolderID)
            under.push_back(quint64(it.parent) << 1 | (it.type == hfs::kHFSPlusFolderRecord ? 1 : 0));
    radixSort(under, 0, 33);
    struct Count {
        quint32 parent, children, subfolders;
    };
    std::vector<Count> counts;
    for (quint64 u : under) {
        const quint32 parent = quint32(u >> 1);
        if (counts.empty() || counts.back().parent != parent)
            counts.push_back({parent, 0, 0});
        ++counts.back().children;
        counts.back().subfolders += quint32(u & 1);
    }
    std::vector<quint64>().swap(under);
    *files = *folders = *maxId = 0;
    for (auto &it : d.items) {
        *maxId = std::max(*maxId, it.cnid);
        if (it.type != hfs::kHFSPlusFolderRecord) {
            ++*files;
            continue;
        }
        const auto c = std::lower_bound(counts.begin(), counts.end(), it.cnid,
                                        [](const Count &x, quint32 v) { return x.parent < v; });
        const bool has = c != counts.end() && c->parent == it.cnid;
        char *data = d.dataOf(it);
        put32(data + 4, has ? c->children : 0);
        if (!d.classic && (be16(data + 2) & hfs::kHFSHasFolderCountMask))
            put32(data + 84, has ? c->subfolders : 0);
        if (it.cnid != hfs::kHFSRootFolderID)
            ++*folders;
    }
}

} // namespace catalogengine
