// Clean-up, first pass: the IDs of the new catalog and one record for every CNID.
//
// Reads: the scan's records (d.records, their names and data in the record store). Builds: new
// IDs where noise made a record's CNID implausible, the lost-data folder's ID, the private data
// folder's ID, and d.items: one item per CNID (the best-placed copy of its record: a copy from a
// node in use beats one of unknown state, a copy that agrees with its thread beats one that
// doesn't, a newer one an older one; a stale copy never replaces the live one), an item for each
// live copy whose CNID was damaged when a thread names it under an ID no record has, a folder for
// each CNID known only by its thread, and the root. Items point at their records' bytes in the
// store; nothing is copied. Frees: the records' entries and the threads' names.
//
// Records are grouped by CNID through one sort of 64-bit keys (CNID, scan position) and walked in
// step with the threads sorted the same way: no map is keyed by CNID.
#include "EngineContext.h"
#include "RadixSort.h"

#include <numeric>
#include <set>

using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace catalogengine {

namespace {

using Item = Context::Item;

// (CNID, scan position) keys sorted by CNID: the records of a CNID together, in scan order.
void sortByCnid(std::vector<quint64> &keys) {
    radixSort(keys, 32, 64);
}

quint32 cnidOf(quint64 key) {
    return quint32(key >> 32);
}
quint32 indexOf(quint64 key) {
    return quint32(key);
}

// Threads looked up by (parent, kind, name): the first thread of each key (in the order given)
// wins, as the first one entered in a map would.
class ThreadsByName {
  public:
    ThreadsByName(const Context &d, std::vector<quint32> threads) : m_d(d), m_threads(std::move(threads)) {
        std::stable_sort(m_threads.begin(), m_threads.end(),
                         [&](quint32 a, quint32 b) { return less(key(a), key(b)); });
        m_threads.erase(std::unique(m_threads.begin(), m_threads.end(),
                                    [&](quint32 a, quint32 b) { return !less(key(a), key(b)); }),
                        m_threads.end());
        m_used.assign(m_threads.size(), false);
        m_left = m_threads.size();
    }
    // The thread of a record of this kind under this parent and name, -1 when none is left.
    long find(quint32 parent, quint16 type, std::u16string_view name) const {
        const Key k{parent, type, name};
        const auto it = std::lower_bound(m_threads.begin(), m_threads.end(), k,
                                         [&](quint32 t, const Key &v) { return less(key(t), v); });
        if (it == m_threads.end() || less(k, key(*it)) || m_used[size_t(it - m_threads.begin())])
            return -1;
        return long(it - m_threads.begin());
    }
    const _CatalogAttributeInfo &at(long i) const { return m_d.records[m_threads[size_t(i)]]; }
    // A thread taken out: it is found no more.
    void take(long i) {
        m_used[size_t(i)] = true;
        --m_left;
    }
    bool empty() const { return m_left == 0; }

  private:
    struct Key {
        quint32 parent;
        quint16 type;
        std::u16string_view name;
    };
    Key key(quint32 t) const {
        const auto &r = m_d.records[t];
        return {r.parentID, quint16(r.recordType - 2), m_d.nameOf(r)};
    }
    static bool less(const Key &a, const Key &b) {
        return std::tie(a.parent, a.type, a.name) < std::tie(b.parent, b.type, b.name);
    }
    const Context &m_d;
    std::vector<quint32> m_threads;
    std::vector<bool> m_used;
    size_t m_left = 0;
};

} // namespace

// A folder or file record whose CNID noise has made implausible (at or above 2^31, or far above
// every other ID and the header's next CNID) takes the ID its thread names under the same parent
// and name, or else a fresh one; a thread keyed by such a CNID is dropped. New IDs (the lost-data
// folder's first) are the lowest unused at or above the header's next CNID, so that no ID below
// it is used again (unless the volume says IDs were reused).
void assignIds(Context &d) {
    const bool reused = !d.classic && (d.vh.attributes & hfs::kHFSCatalogNodeIDsReusedMask);
    std::vector<quint64> ids; // sorted, unique
    ids.reserve(d.records.size());
    for (size_t i = 0; i < d.records.size(); ++i) {
        const auto &r = d.records[i];
        if (r.cnid != kPlantedId && r.parentID != kPlantedId)
            ids.push_back(r.cnid);
    }
    radixSort(ids, 0, 32);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    quint32 next = d.vh.nextCatalogID;
    quint32 limit = 0xFFFFFFFFu;
    if (!reused) {
        // The IDs in use run densely from 16; one far above the run and the header's next CNID is noise.
        constexpr quint32 kGap = 65536;
        quint64 end = hfs::kHFSFirstUserCatalogNodeID;
        for (quint32 id : ids) {
            if (id >= 0x80000000u || id > end + kGap)
                break;
            end = std::max<quint64>(end, quint64(id) + 1);
        }
        if (next >= 0x80000000u)
            next = 0; // damaged
        limit = quint32(std::max<quint64>(end, next));
    }
    if (next < hfs::kHFSFirstUserCatalogNodeID)
        next = hfs::kHFSFirstUserCatalogNodeID;
    auto implausible = [&](quint32 id) { return id != hfs::kHFSRootFolderID && id >= limit; };
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](quint64 id) { return implausible(quint32(id)); }), ids.end());
    std::set<quint32> given; // IDs given out here
    quint32 cursor = next;
    auto fresh = [&]() {
        while (sortedHas(ids, quint64(cursor)) || given.count(cursor) || cursor == kPlantedId)
            cursor = cursor == 0xFFFFFFFFu ? hfs::kHFSFirstUserCatalogNodeID : cursor + 1;
        given.insert(cursor);
        return cursor;
    };

    bool anyImplausible = false;
    for (size_t i = 0; i < d.records.size() && !anyImplausible; ++i) {
        const auto &r = d.records[i];
        anyImplausible = r.cnid != kPlantedId && r.parentID != kPlantedId && implausible(r.cnid);
    }
    std::map<quint32, quint32> renumbered;
    if (anyImplausible) {
        std::vector<quint32> threads;
        for (size_t i = 0; i < d.records.size(); ++i) {
            const auto &r = d.records[i];
            if (r.recordType > hfs::kHFSPlusFileRecord && r.cnid != kPlantedId && !implausible(r.cnid))
                threads.push_back(quint32(i));
        }
        const ThreadsByName byName(d, std::move(threads));
        for (size_t i = 0; i < d.records.size(); ++i) {
            auto &r = d.records[i];
            if (r.cnid == kPlantedId || r.parentID == kPlantedId || !implausible(r.cnid))
                continue;
            if (r.recordType > hfs::kHFSPlusFileRecord) {
                r.cnid = kPlantedId; // ignored from here on
                continue;
            }
            const long t = byName.find(r.parentID, r.recordType, d.nameOf(r));
            const quint32 was = r.cnid;
            if (t >= 0) {
                r.cnid = byName.at(t).cnid;
            } else {
                auto known = renumbered.find(was);
                r.cnid = known != renumbered.end() ? known->second : fresh();
                renumbered[was] = r.cnid;
            }
            if (r.dataLength >= 12)
                put32(d.dataOf(r) + 8, r.cnid);
        }
    }
    // Overflow records of a file that got a fresh ID follow it.
    if (!renumbered.empty()) {
        for (auto &x : d.extRecords) {
            const auto to = renumbered.find(x.fileID);
            if (to != renumbered.end())
                x.fileID = to->second;
        }
        // Each record keeps its place under its new key; of two that meet, the one of the later
        // old key stays.
        std::vector<std::pair<ExtentKey, quint32>> index;
        for (const auto &[key, rec] : d.extIndex)
            index.push_back({ExtentKey(d.extRecords[rec].fileID, std::get<1>(key), std::get<2>(key)), rec});
        std::stable_sort(index.begin(), index.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        d.extIndex.clear();
        for (size_t i = 0; i < index.size(); ++i)
            if (i + 1 == index.size() || index[i + 1].first != index[i].first)
                d.extIndex.push_back(index[i]);
    }
    d.lostItemId = fresh();
    d.nextIdFloor = cursor == 0xFFFFFFFFu ? cursor : cursor + 1;
    LostItem_Id = d.lostItemId;
}

quint32 newNextCatalogId(const Context &d, quint32 maxKeptId) {
    return std::max<quint32>(d.nextIdFloor, maxKeptId == 0xFFFFFFFFu ? maxKeptId : maxKeptId + 1);
}

quint32 mergedNextCatalogId(quint32 header, quint32 rebuilt, bool idsReused) {
    if (!idsReused && header >= 0x80000000u)
        return rebuilt;
    return std::max(header, rebuilt);
}

void findPrivateDataFolder(Context &d) {
    static const std::u16string privateName = std::u16string(4, u'\0') + u"HFS+ Private Data";
    d.privateDataId = 0;
    for (size_t i = 0; i < d.records.size(); ++i) {
        const auto &r = d.records[i];
        if (r.parentID == hfs::kHFSRootFolderID && r.recordType == hfs::kHFSPlusFolderRecord &&
            d.nameOf(r) == privateName)
            d.privateDataId = r.cnid;
    }
    dwGlobalHFSID = d.privateDataId;
}

void chooseRecords(Context &d) {
    using Rec = const _CatalogAttributeInfo *;
    auto &items = d.items;
    items.clear();
    // Folder and file records, and threads, grouped by CNID in scan order.
    // Folder and file records, threads, and the folder threads from a node in use or linked, by
    // (CNID, scan position).
    std::vector<quint64> byId, threadsById, liveFolderThreads;
    size_t folderThreads = 0;
    for (size_t i = 0; i < d.records.size(); ++i) {
        const auto &r = d.records[i];
        if (r.cnid == kPlantedId || r.parentID == kPlantedId)
            continue;
        const quint64 key = quint64(r.cnid) << 32 | i;
        if (r.recordType <= hfs::kHFSPlusFileRecord) {
            byId.push_back(key);
        } else {
            threadsById.push_back(key);
            folderThreads += r.recordType == hfs::kHFSPlusFolderThreadRecord;
            if (r.recordType == hfs::kHFSPlusFolderThreadRecord && r.trust >= 2)
                liveFolderThreads.push_back(key);
        }
    }
    sortByCnid(byId);
    sortByCnid(threadsById);
    sortByCnid(liveFolderThreads);
    auto rec = [&](quint64 key) -> Rec { return &d.records[indexOf(key)]; };
    auto threadsOf = [&](quint32 cnid) {
        return std::equal_range(threadsById.begin(), threadsById.end(), quint64(cnid) << 32,
                                [](quint64 a, quint64 b) { return cnidOf(a) < cnidOf(b); });
    };
    // The threads of the CNID at hand: [threadsBegin, threadsEnd) of threadsById, which the walk
    // over byId (in the same order) moves along.
    size_t threadsBegin = 0, threadsEnd = 0;
    auto threadMatches = [&](Rec r) {
        for (size_t t = threadsBegin; t < threadsEnd; ++t) {
            const Rec th = rec(threadsById[t]);
            if (th->recordType == r->recordType + 2 && th->parentID == r->parentID && d.nameOf(*th) == d.nameOf(*r))
                return true;
        }
        return false;
    };
    auto modDate = [&](Rec r) {
        const char *data = d.dataOf(*r);
        return std::max(be32(data + 16), be32(data + 20));
    };
    // The threads whose CNID no record has: another item whose ID was damaged may be theirs.
    std::vector<quint32> freeThreads;
    for (size_t t = 0, r = 0; t < threadsById.size(); ++t) {
        const quint32 cnid = cnidOf(threadsById[t]);
        while (r < byId.size() && cnidOf(byId[r]) < cnid)
            ++r;
        if (r == byId.size() || cnidOf(byId[r]) != cnid)
            freeThreads.push_back(indexOf(threadsById[t]));
    }
    // Room for every item this pass and the next ones can make: no copy on growing.
    items.reserve(byId.size() + freeThreads.size() + folderThreads + 4);

    // The best copy of each CNID becomes item g of its group g; where threads are left that no
    // record has, where each group begins in byId (the next one's begin its end).
    std::vector<quint32> groupBegin;
    for (size_t i = 0; i < byId.size();) {
        if (!freeThreads.empty())
            groupBegin.push_back(quint32(i));
        // The records and threads come in CNID order: their entries, then their names and
        // data, are fetched ahead.
        if (i + 2 * kAhead < byId.size())
            __builtin_prefetch(rec(byId[i + 2 * kAhead]));
        if (i + kAhead < byId.size()) {
            d.prefetch(*rec(byId[i + kAhead]));
            __builtin_prefetch(d.dataOf(*rec(byId[i + kAhead])) + 16);
        }
        if (threadsBegin + 2 * kAhead < threadsById.size())
            __builtin_prefetch(rec(threadsById[threadsBegin + 2 * kAhead]));
        if (threadsBegin + kAhead < threadsById.size())
            d.prefetch(*rec(threadsById[threadsBegin + kAhead]));
        size_t j = i;
        while (j < byId.size() && cnidOf(byId[j]) == cnidOf(byId[i]))
            ++j;
        while (threadsBegin < threadsById.size() && cnidOf(threadsById[threadsBegin]) < cnidOf(byId[i]))
            ++threadsBegin;
        threadsEnd = threadsBegin;
        while (threadsEnd < threadsById.size() && cnidOf(threadsById[threadsEnd]) == cnidOf(byId[i]))
            ++threadsEnd;
        Rec best = rec(byId[i]);
        bool bestMatches = threadMatches(best);
        for (size_t k = i + 1; k < j; ++k) {
            const Rec r = rec(byId[k]);
            const bool matches = threadMatches(r);
            if (std::make_tuple(r->trust, matches ? 1 : 0, modDate(r)) >
                std::make_tuple(best->trust, bestMatches ? 1 : 0, modDate(best))) {
                best = r;
                bestMatches = matches;
            }
        }
        Item it = d.itemOf(*best);
        it.cnid = cnidOf(byId[i]);
        it.threadMatch = bestMatches;
        // A thread of the same kind and name that places it elsewhere: where the record goes back
        // to if its own parent is gone (its key's parent the likelier damaged).
        for (size_t t = threadsBegin; t < threadsEnd && !bestMatches; ++t) {
            const Rec th = rec(threadsById[t]);
            if (th->recordType == best->recordType + 2 && d.nameOf(*th) == d.nameOf(*best) &&
                (!it.threadParent || th->trust > 1))
                it.threadParent = th->parentID;
        }
        items.push_back(it);
        i = j;
    }
    const size_t recordItems = items.size(); // in ascending CNID order

    // Two live records with one CNID: the one that lost is another item whose ID was damaged,
    // when a thread names it under an ID no record has.
    ThreadsByName free(d, std::move(freeThreads));
    for (size_t g = 0; g < groupBegin.size() && !free.empty(); ++g) {
        const size_t end = g + 1 < groupBegin.size() ? groupBegin[g + 1] : byId.size();
        // The group's chosen record.
        const quint32 bestParent = items[g].parent;
        const std::u16string_view bestName = d.nameOf(items[g]);
        for (size_t k = groupBegin[g]; k < end; ++k) {
            const Rec r = rec(byId[k]);
            if (r->trust < 2 || (r->parentID == bestParent && d.nameOf(*r) == bestName))
                continue;
            const long th = free.find(r->parentID, r->recordType, d.nameOf(*r));
            if (th < 0)
                continue;
            // The record lost to another: its bytes are this item's alone now.
            Item it = d.itemOf(*r);
            it.cnid = free.at(th).cnid;
            put32(d.dataOf(it) + 8, it.cnid);
            it.threadMatch = true;
            items.push_back(it);
            free.take(th);
        }
    }
    std::vector<quint32>().swap(groupBegin);

    // Folders known only by their thread record.
    std::set<quint32> added; // CNIDs of the items made after the first recordItems
    for (size_t i = recordItems; i < items.size(); ++i)
        added.insert(items[i].cnid);
    auto known = [&](quint32 id) {
        const auto end = items.begin() + std::ptrdiff_t(recordItems);
        const auto f = std::lower_bound(items.begin(), end, id, [](const Item &x, quint32 v) { return x.cnid < v; });
        return (f != end && f->cnid == id) || added.count(id) > 0;
    };
    // The items' parents (each once, ascending), then the live folder threads' CNIDs: those known
    // already, whose turn would pass without effect, are left out at once.
    std::vector<quint64>().swap(byId);
    std::vector<quint32> queue;
    {
        std::vector<quint32> parents;
        parents.reserve(items.size());
        for (const auto &it : items)
            parents.push_back(it.parent);
        radixSort(parents, 0, 32);
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        // An ascending list of IDs walked beside the record items (ascending CNIDs).
        auto unknownWalk = [&] {
            return [&, r = size_t(0)](quint32 id) mutable {
                while (r < recordItems && items[r].cnid < id)
                    ++r;
                return id >= hfs::kHFSRootFolderID && !(r < recordItems && items[r].cnid == id) && !added.count(id);
            };
        };
        auto unknownParent = unknownWalk();
        for (const quint32 p : parents)
            if (unknownParent(p))
                queue.push_back(p);
        auto unknownThread = unknownWalk();
        for (const quint64 t : liveFolderThreads)
            if (unknownThread(cnidOf(t)))
                queue.push_back(cnidOf(t));
    }
    std::vector<quint64>().swap(liveFolderThreads);
    while (!queue.empty()) {
        const quint32 id = queue.back();
        queue.pop_back();
        if (id < hfs::kHFSRootFolderID || known(id))
            continue;
        const auto range = threadsOf(id);
        Rec best = nullptr;
        for (auto t = range.first; t != range.second; ++t) {
            const Rec th = rec(*t);
            if (th->recordType == hfs::kHFSPlusFolderThreadRecord && (!best || th->trust > best->trust))
                best = th;
        }
        if (!best)
            continue;
        Item it;
        it.cnid = id;
        it.parent = best->parentID;
        it.type = hfs::kHFSPlusFolderRecord;
        d.setName(it, d.nameOf(*best));
        char *data = d.newData(it, 88);
        put16(data, hfs::kHFSPlusFolderRecord);
        put32(data + 8, id);
        const quint32 now = hfsNow();
        put32(data + 12, now);
        put32(data + 16, now);
        put32(data + 20, now);
        it.trust = best->trust;
        it.threadMatch = true;
        added.insert(id);
        items.push_back(it);
        queue.push_back(best->parentID);
    }

    // The root folder: as found, from its thread, or made up as "Untitled 1".
    if (!known(hfs::kHFSRootFolderID)) {
        Item root;
        root.cnid = hfs::kHFSRootFolderID;
        root.parent = hfs::kHFSRootParentID;
        root.type = hfs::kHFSPlusFolderRecord;
        d.setName(root, u"Untitled 1");
        char *data = d.newData(root, 88);
        put16(data, hfs::kHFSPlusFolderRecord);
        put32(data + 8, hfs::kHFSRootFolderID);
        items.push_back(root);
    }

    // The items hold what they need of the records found.
    std::vector<quint64>().swap(threadsById);
    d.records.clear();
    d.threadNames.clear();

    // The items in the order of their data in the store.
    d.storeOrder.clear();
    d.storeOrder.reserve(items.capacity());
    std::vector<quint64> byData;
    byData.reserve(items.size());
    const bool packed = items.size() < (size_t(1) << 24);
    for (size_t i = 0; i < items.size() && packed; ++i)
        byData.push_back((items[i].data >> 1) << 24 | i);
    if (packed && std::all_of(items.begin(), items.end(), [](const Item &x) { return x.data < (quint64(1) << 40); })) {
        radixSort(byData, 24, 64);
        for (quint64 k : byData)
            d.storeOrder.push_back(quint32(k & 0xFFFFFF));
    } else {
        d.storeOrder.resize(items.size());
        std::iota(d.storeOrder.begin(), d.storeOrder.end(), 0u);
        std::sort(d.storeOrder.begin(), d.storeOrder.end(),
                  [&](quint32 a, quint32 b) { return items[a].data < items[b].data; });
    }
}

} // namespace catalogengine
