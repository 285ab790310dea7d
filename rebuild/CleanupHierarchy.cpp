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
    d.items.erase(std::remove_if(d.items.begin(), d.items.end(), [](const Item &x) { return x.dropped; }),
                  d.items.end());
}

void connectHierarchy(Context &d) {
    auto &items = d.items;
    // (CNID, item), sorted: the last item of a CNID stands for it, as a map filled in order would.
    std::vector<quint64> index;
    index.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        index.push_back(quint64(items[i].cnid) << 32 | i);
    std::sort(index.begin(), index.end());
    auto find = [&](quint32 id) -> const Item * {
        auto f = std::upper_bound(index.begin(), index.end(), quint64(id) << 32 | 0xFFFFFFFFu);
        return f != index.begin() && high(*(f - 1)) == id ? &items[low(*(f - 1))] : nullptr;
    };
    auto isFolder = [&](quint32 id) {
        const Item *f = find(id);
        return f && f->type == hfs::kHFSPlusFolderRecord;
    };
    quint32 lastParent = 0;
    bool lastIsFolder = false;
    for (auto &it : items) {
        // Neighbouring items mostly share their folder.
        if (it.parent != lastParent || lastParent == 0) {
            lastParent = it.parent;
            lastIsFolder = isFolder(it.parent);
        }
        if (it.cnid != hfs::kHFSRootFolderID && !lastIsFolder) {
            const bool threadFolder =
                it.threadParent && isFolder(it.threadParent) && validChildId(it.cnid, it.threadParent);
            it.parent = threadFolder ? it.threadParent : d.lostItemId;
            it.reparented = !threadFolder;
        }
    }
    const Item *root = find(hfs::kHFSRootFolderID);
    const size_t rootAt = root ? size_t(root - items.data()) : 0;
    std::vector<quint64>().swap(index);

    // (parent, item) of every item but the root, sorted.
    std::vector<quint64> children;
    children.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].cnid != hfs::kHFSRootFolderID)
            children.push_back(quint64(items[i].parent) << 32 | i);
    std::sort(children.begin(), children.end());
    std::vector<bool> seen(items.size(), false);
    bool lostReachable = false;
    std::vector<quint32> stack;
    // Marks what hangs from `id` (already reached) as reached. The lost-data folder's items are
    // reached once an item of its CNID is.
    auto reachFrom = [&](quint32 id) {
        stack.assign(1, id);
        while (!stack.empty()) {
            const quint32 at = stack.back();
            stack.pop_back();
            lostReachable = lostReachable || at == d.lostItemId;
            auto c = std::lower_bound(children.begin(), children.end(), quint64(at) << 32);
            for (; c != children.end() && high(*c) == at; ++c) {
                if (!seen[low(*c)]) {
                    seen[low(*c)] = true;
                    stack.push_back(items[low(*c)].cnid);
                }
            }
        }
    };
    if (!items.empty())
        seen[rootAt] = true;
    reachFrom(hfs::kHFSRootFolderID);
    // What the root can't reach, lowest CNID first: each goes into the lost-data folder in turn.
    std::vector<quint64> unreached;
    for (size_t i = 0; i < items.size(); ++i)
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
        reachFrom(items[i].cnid);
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
    std::sort(under.begin(), under.end());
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
