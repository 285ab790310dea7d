// The one context the catalog engine's passes share (CatalogRebuild::Impl), and the passes.
//
// CatalogRebuild (CatalogRebuild.cpp) drives the passes in order over this context:
//   load        VolumeLoad.cpp          header, forks, node sizes and maps, old bitmap
//   scan        CatalogScanNodes.cpp    every record of the catalog, extents and attributes nodes
//   clean-up    CleanupIdsThreads.cpp   plausible IDs, one record per CNID, folders from threads
//               JournalFiles.cpp        a journaled volume's journal files
//               CleanupForks.cpp        every fork's blocks (links' emptied first, CleanupHardLinks.cpp),
//                                       the new allocation bitmap
//               CleanupHierarchy.cpp    everything reachable from the root
//               CleanupHardLinks.cpp    hard-link groups made whole
//               CleanupNames.cpp        names the system refuses, names made unique
//               AttributesRebuild.cpp   the extended attributes of what is kept
//   catalog     CleanupFields.cpp       record fields (types, link counts, flags, encodings)
//               CleanupHierarchy.cpp    valences and counts
//               CatalogLeaves.cpp       the new catalog's records in key order
//   trees       TreeFiles.cpp           each tree written to its work files, node by node
//               ExtentsRebuild.cpp      the overflow records kept
// The scan's records live in the record store (RecordStore.h): fixed-size entries over one shared
// buffer. The clean-up turns them into items (one per folder and file kept) that point into the
// same buffer, patches their data there, and the new catalog is written from it.
#pragma once

#include "BTreeImage.h"
#include "CatalogRebuild.h"
#include "HfsFormat.h"
#include "RawVolume.h"
#include "RecordStore.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Raw access to the volume being rebuilt, opened from its geometry: byte positions are relative
// to the volume's first byte, no read or write may leave the volume, and the device only ever
// sees whole sectors.
class VolumeIO : public hfs::RawVolume {
  public:
    bool open(const VolumeGeometry &geo, bool writable);
    quint64 volumeBytes() const { return length(); }
};

// Byte range of a fork: the fork's extents in order, each as volume bytes.
struct ForkMap {
    std::vector<hfs::Extent> extents;
    quint32 blockSize = 4096;
    quint64 base = 0; // volume byte of block 0 (plain HFS: the first allocation block)
    quint64 bytes() const;
    // Volume byte position of a fork byte position (the fork byte must lie inside the fork).
    bool volumePos(quint64 forkPos, quint64 *volPos, quint64 *contiguous) const;
    // Reads len fork bytes (across extents); false when any piece fails.
    bool read(const VolumeIO &io, quint64 forkPos, void *buf, quint64 len) const;
};

// Identity of an extents overflow record.
using ExtentKey = std::tuple<quint32, quint8, quint32>; // fileID, fork type, start block
using ExtentRecord = std::array<hfs::Extent, 8>;

// One record of the old attributes tree: a fixed-size entry; the whole record (key length field,
// key with its reserved field cleared, data) lies in the attributes store at `at`.
struct AttributeRecord {
    catalogengine::ByteStore::Ref at = 0;
    quint32 fileID = 0;
    quint32 startBlock = 0; // of the key: 0, or the fork block an extents record continues at
    quint32 type = 0;       // 0x10 inline data, 0x20 fork data, 0x30 extents
    quint16 length = 0;     // bytes of the whole record
    quint8 nameUnits = 0;
    quint8 trust = 0; // as the catalog records' trust
};

struct CatalogRebuild::Impl {
    using ByteStore = catalogengine::ByteStore;

    VolumeIO io;
    hfs::HFSPlusVolumeHeader vh{}; // host order (plain HFS: made from the master directory block)

    // A plain HFS volume: its records are carried through the clean-up in the HFS Plus form
    // (ClassicVolume.cpp), with the HFS record bytes behind the HFS Plus ones.
    bool classic = false;
    quint64 allocStart = 0; // volume byte of allocation block 0
    ForkMap bitmapFork;     // the volume bitmap's sectors
    quint32 blockSize = 4096;
    quint32 totalBlocks = 0;

    // Forks, the catalog's and the allocation file's completed from the overflow records.
    ForkMap catFork, extFork, allocFork, attrFork;
    // The catalog's overflow extents taken for erased nodes: nothing there confirms them.
    std::vector<hfs::Extent> catUnconfirmed;

    // Catalog tree facts.
    quint32 catNodeSize = 8192;
    bool caseSensitive = false;
    quint64 binaryOrderFaults = 0, foldedOrderFaults = 0; // neighbouring keys out of each order
    quint8 catCompareType = hfs::kHFSCaseFolding;
    quint32 catAttributes = 6;
    quint32 catClump = 0;
    QByteArray savedHeaderNode; // the old catalog header node, as it was before the plant
    std::vector<bool> catInUse; // node map of the old catalog; empty when unknown

    // Extents tree facts.
    quint32 extNodeSize = 4096;
    quint8 extCompareType = 0;
    quint32 extAttributes = 2;
    quint32 extClump = 0;

    // Attributes tree facts (attrFork empty: the volume has no attributes file).
    quint32 attrNodeSize = 8192;
    quint8 attrBTreeType = 0;
    quint8 attrCompareType = 0;
    quint32 attrAttributes = 6;
    quint32 attrClump = 0;
    std::vector<bool> attrInUse;

    // ---- the record store ----
    // Folder and file records: each one's name units, then its data. The items of the new
    // catalog point here too (names the clean-up gives and records it makes are appended).
    ByteStore recordBytes;
    // Thread records' names: needed only until every CNID has its record.
    ByteStore threadNames;
    // Every catalog record the scan found, in scan order.
    catalogengine::ChunkedArray<_CatalogAttributeInfo> records;
    std::vector<_ExtentAttributeInfo> extRecords;
    // The best overflow record of each key (first of the highest trust), sorted by key.
    std::vector<std::pair<ExtentKey, quint32>> extIndex;
    // The old attributes tree's records, in scan order; their bytes.
    catalogengine::ChunkedArray<AttributeRecord> attrRecords;
    ByteStore attrBytes;

    // The lost-data folder.
    QByteArray lostName; // 34 bytes, UTF-16BE
    quint32 lostItemId = 0;
    quint32 nextIdFloor = 0;   // above every ID the clean-up gave out
    quint32 privateDataId = 0; // dwGlobalHFSID

    // The new catalog: one item per folder and file kept, its name and data in recordBytes.
    struct Item {
        ByteStore::Ref name = 0; // the name's units (at most 255)
        ByteStore::Ref data = 0; // the record's data (88 or 248 bytes; plain HFS: with its own after)
        quint32 cnid = 0;
        quint32 parent = 0;
        quint32 threadParent = 0; // a thread of the same kind and name names this folder
        quint16 dataLength = 0;
        quint8 nameUnits = 0;
        quint8 type : 2;        // 1 folder, 2 file
        quint8 trust : 2;       // as its record's
        bool threadMatch : 1;   // the record agrees with a thread record found
        bool reparented : 1;
        bool dropped : 1;
        Item() : type(0), trust(0), threadMatch(false), reparented(false), dropped(false) {}
    };
    std::vector<Item> items;
    // The items in the order their data lies in the store: a pass whose work on each item does not
    // depend on the others' walks them so, reading the store front to back.
    std::vector<quint32> storeOrder;
    // The items in key order, as the unique-name check last sorted them (empty: not known).
    std::vector<quint32> keyOrder;
    // The new catalog's records in key order: 2i is item i's record, 2i + 1 its thread.
    std::vector<quint32> leafOrder;
    std::vector<QByteArray> extLeafRecords; // the new extents tree's records in key order
    std::vector<quint32> attrLeafRecords;   // the new attributes tree's records (attrRecords) in key order
    QByteArray oldBitmap;
    // The old bitmap's free blocks are as many as the header says: it lost no bits of its own.
    bool oldBitmapMatchesHeader = false;
    // The new allocation bitmap: blocks of the headers, the special files and every kept fork.
    std::vector<uint8_t> newBitmap;
    // The overflow records the new extents tree keeps, as they are to be written.
    std::map<ExtentKey, ExtentRecord> keptOverflow;
    // Hard links: the link count of each indirect node file, and for each member of a link group
    // (indirect node file and links, by CNID) its link-chain flag and chain fields: the indirect
    // node file's first link, each link's previous and next (all 0 in a group without chain).
    struct LinkChain {
        bool chained = false;
        quint32 first = 0, prev = 0, next = 0;
    };
    std::vector<std::pair<quint32, quint32>> inodeLinkCount; // by CNID, sorted
    std::vector<std::pair<quint32, LinkChain>> linkChains;   // by CNID, sorted
    // CNIDs that own extended attributes, and those with a security attribute among them (sorted).
    std::vector<quint32> attrOwners, securityOwners;
    int scannedCount = 0;

    // ---- access to the store ----
    std::u16string_view nameOf(const _CatalogAttributeInfo &r) const {
        const ByteStore &s = r.recordType > hfs::kHFSPlusFileRecord ? threadNames : recordBytes;
        return s.units(r.at, r.nameLength / 2);
    }
    char *dataOf(const _CatalogAttributeInfo &r) { return recordBytes.at(r.at + r.nameLength); }
    const char *dataOf(const _CatalogAttributeInfo &r) const { return recordBytes.at(r.at + r.nameLength); }
    std::u16string_view nameOf(const Item &it) const { return recordBytes.units(it.name, it.nameUnits); }
    char *dataOf(const Item &it) { return recordBytes.at(it.data); }
    const char *dataOf(const Item &it) const { return recordBytes.at(it.data); }
    // Brings an item's name and the first `dataBytes` of its data into the cache ahead of use: the
    // passes walk the items in CNID or key order, the store holds them in scan order. (Always
    // inlined: the compiler takes a function that only prefetches for one without effect.)
    Q_ALWAYS_INLINE void prefetch(const Item &it, size_t dataBytes = 0) const {
        __builtin_prefetch(recordBytes.at(it.name));
        prefetchData(it, 0, dataBytes);
    }
    // Bytes [from, to) of an item's data.
    Q_ALWAYS_INLINE void prefetchData(const Item &it, size_t from, size_t to) const {
        const char *data = recordBytes.at(it.data);
        for (size_t at = from; at < to; at += 64)
            __builtin_prefetch(data + at);
        if (from < to)
            __builtin_prefetch(data + to - 1);
    }
    Q_ALWAYS_INLINE void prefetch(const _CatalogAttributeInfo &r) const {
        __builtin_prefetch((r.recordType > hfs::kHFSPlusFileRecord ? threadNames : recordBytes).at(r.at));
    }
    // Calls f(i) for every item i in store order, each item fetched ahead (the items themselves
    // are then visited out of their own order).
    template <typename F> void forEachInStoreOrder(F f) {
        const size_t n = storeOrder.size();
        for (size_t p = 0; p < n; ++p) {
            if (p + kAhead < n)
                __builtin_prefetch(&items[storeOrder[p + kAhead]]);
            f(storeOrder[p]);
        }
    }
    // How far ahead a walk in another order than the store's (or the items') fetches.
    static constexpr size_t kAhead = 8;
    // One more item, made after the items from the scan: its data lies last in the store.
    void addItem(const Item &it) {
        storeOrder.push_back(quint32(items.size()));
        items.push_back(it);
    }
    // Gives an item a new name (appended to the store).
    void setName(Item &it, std::u16string_view name) {
        it.name = recordBytes.appendUnits(name);
        it.nameUnits = quint8(name.size());
    }
    // Gives an item new record data of n bytes, all zero, and returns it.
    char *newData(Item &it, size_t n) {
        char *p = recordBytes.append(n, &it.data);
        std::memset(p, 0, n);
        it.dataLength = quint16(n);
        return p;
    }
    // The item made from a folder or file record: its name, key parent and data, shared.
    Item itemOf(const _CatalogAttributeInfo &r) const {
        Item it;
        it.cnid = r.cnid;
        it.parent = r.parentID;
        it.type = r.recordType;
        it.name = r.at;
        it.nameUnits = quint8(r.nameLength / 2);
        it.data = r.at + r.nameLength;
        it.dataLength = r.dataLength;
        it.trust = r.trust;
        return it;
    }

    void reset();
    // Everything the passes built, once the images are written (the figures stay).
    void releaseWorkingSets();
};

// Two million records and a million items at a million files: each entry stays this small.
static_assert(sizeof(_CatalogAttributeInfo) == 32, "a scanned record's entry is 32 bytes");
static_assert(sizeof(CatalogRebuild::Impl::Item) == 32, "an item is 32 bytes");

namespace catalogengine {

using Context = CatalogRebuild::Impl;

// The CNID of the lost-data folder planted in the old catalog: its records are never kept.
constexpr quint32 kPlantedId = 0x7FFFFFFF;

constexpr size_t kAhead = Context::kAhead;

// A sorted vector's binary search.
template <typename V, typename T> bool sortedHas(const V &sorted, const T &value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}
// The value of a key in a vector of (key, value) pairs sorted by key; null when it has none.
template <typename K, typename V> const V *sortedFind(const std::vector<std::pair<K, V>> &sorted, K key) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                     [](const std::pair<K, V> &x, K k) { return x.first < k; });
    return it != sorted.end() && it->first == key ? &it->second : nullptr;
}

// ---- the headers (HeaderChoice.cpp) ----

// Where the two volume headers place the special files differently, the one whose catalog starts
// with a header node is believed (before the lost-data block is planted into that catalog).
void reconcileHeaders(const VolumeGeometry &geo);
// The special files' fork data the headers must be given (g_rebuildResult.headerForks), where the
// primary on the volume gives them otherwise.
void headerForkChanges(Context &d);

// ---- load and scan (VolumeLoad.cpp, CatalogScanNodes.cpp) ----

// Reads the forks, node sizes, maps and the extents overflow records.
bool loadVolume(Context &d, const VolumeGeometry &geo, QString *error);
// Extent chain of one fork: the fork's own extents, then the overflow records that continue it.
std::vector<hfs::Extent> forkChain(const Context &d, quint32 fileID, quint8 forkType,
                                   const hfs::HFSPlusForkData &fork, bool *complete,
                                   std::vector<ExtentKey> *usedKeys = nullptr);
// The catalog's extents (d.catFork) cut before the first extent past its header's `own` that
// holds no sound node of `nodeSize` bytes and is not mostly erased nodes (never used yet), so
// that noise in an overflow record can't send the new catalog onto another file's blocks or
// free space; *complete false when cut. The extents taken for erased nodes go to
// d.catUnconfirmed. False when an extent cut off holds sound nodes (their records would be lost).
bool trimCatalogOverflow(Context &d, size_t own, quint32 nodeSize, bool *complete);
// The best overflow record of a key, null when there is none.
const _ExtentAttributeInfo *findExtentRecord(const Context &d, const ExtentKey &key);
// extIndex made again from extRecords.
void indexExtentRecords(Context &d);
// The record of a key in extIndex set to extRecords[rec], or taken out (rec < 0).
void setExtentRecord(Context &d, const ExtentKey &key, qint64 rec);
hfs::HFSPlusForkData forkFromRaw(const uint8_t *raw80);
void forkToRaw(const hfs::HFSPlusForkData &fork, uint8_t *raw80);
// The node map of a tree from its header node and map nodes; empty when it can't be trusted.
std::vector<bool> readNodeMap(const VolumeIO &io, const ForkMap &fork, const uint8_t *header, quint32 n);
// Node size by the node structures found: the size under which most of the fork's first nodes
// are sound nodes.
quint32 probeNodeSize(const VolumeIO &io, const ForkMap &fork, quint32 fallback);
// A B-tree header node: kind 1, three records at 14, 120 and 248, a plausible node size.
bool soundHeaderNode(const uint8_t *node, quint32 avail, quint32 *nodeSize);
// A record's key and thread may name this CNID as a child of this parent.
bool validChildId(quint32 cnid, quint32 parent);
quint32 hfsNow();
// Every record of the extents overflow file's nodes in use (`inUse` its node map, empty when
// unknown) into extRecords.
void scanExtentRecords(Context &d, const VolumeGeometry &geo, const std::vector<bool> &inUse);
// Every record of the catalog's nodes in use, into the record store; onRecord(records so far)
// after each record taken, onRun per run of nodes read.
void scanCatalog(Context &d, const std::function<void(size_t)> &onRecord,
                 const std::function<void()> &onRun);
// Every record of the attributes tree's leaves.
void scanAttributes(Context &d);

// ---- the clean-up ----

// IDs: a record whose CNID noise made implausible takes its thread's or a fresh one; the
// lost-data folder's ID (CleanupIdsThreads.cpp).
void assignIds(Context &d);
// The HFS+ private data folder among the records.
void findPrivateDataFolder(Context &d);
// One folder or file record for every CNID; folders known only by their thread made again; the
// root. The records' entries and the threads' names are freed.
void chooseRecords(Context &d);
// The new catalog's next CNID: above every kept ID and every ID the clean-up gave out.
quint32 newNextCatalogId(const Context &d, quint32 maxKeptId);
// A header's next CNID, after the rebuild: its own unless noise made it implausible, raised to the
// new catalog's.
quint32 mergedNextCatalogId(quint32 header, quint32 rebuilt, bool idsReused);

// A journaled volume's ".journal_info_block" and ".journal" files, made again in the root where
// their records are lost (JournalFiles.cpp).
void keepJournalFiles(Context &d);

// Hard links (CleanupHardLinks.cpp). A link holds no data of its own: the data fork of a link
// whose indirect node file is there is emptied before the forks claim their blocks.
void emptyHardLinkForks(Context &d);
// Links whose indirect node file is gone are dropped (or, holding data, kept as plain files),
// indirect node files no link points at become plain files in the lost-data folder, and each
// group's chain is laid out again.
void checkHardLinks(Context &d);
// The HFS+ private data folder among the items (the one the scan found first), 0 when none.
quint32 privateFolderOf(const Context &d);
// A file whose Finder type and creator say hard link.
bool isLink(const Context &d, const Context::Item &it);

// Forks and the new allocation bitmap (CleanupForks.cpp): the blocks of the headers and the
// special files, then every file's forks in order of trust (kept, cut to their valid part, or
// dropped).
void claimSpecialFiles(Context &d);
void checkFileForks(Context &d);
// The bitmap's free block count, and the bitmap as the write-back writes it.
void finishBitmap(Context &d);

// Everything reachable from the root; what isn't goes into the lost-data folder (back to the
// folder its thread names where that is there) (CleanupHierarchy.cpp).
void connectHierarchy(Context &d);
// Each folder's valence (and folder count) from what is written; the file and folder counts and
// the highest CNID kept.
void countValences(Context &d, quint32 *files, quint32 *folders, quint32 *maxId);
// The items dropped by a pass, gone.
void removeDropped(Context &d);

// Names the system refuses ("." and "..", old decompositions, combining marks out of order)
// renamed as its repair renames them; names equal in the volume's key order made unique
// (CleanupNames.cpp). makeNamesUnique leaves the items' key order in d.leafOrder when it found it.
void fixIllegalNames(Context &d);
void makeNamesUnique(Context &d);

// The attributes tree (AttributesRebuild.cpp): the records of surviving files kept (their forks
// claimed in the new bitmap), in key order.
void keepAttributes(Context &d);

// BSD file types, link counts, link chains and their dates, the flags of every record (folders
// carry no locked, thread or link-chain flag); the encodings the records use. Runs on the final
// set of records, before they are written (CleanupFields.cpp).
quint64 fixRecordFields(Context &d);

// ---- the new trees ----

// The new catalog's records and threads in key order, in d.leafOrder (CatalogLeaves.cpp). False
// when two keys are equal.
bool orderLeafRecords(Context &d);
// Record k of d.leafOrder as a leaf record, written at `out` (leafRecordLength bytes).
size_t leafRecordLength(const Context &d, quint32 k);
void writeLeafRecord(const Context &d, quint32 k, char *out);

// The catalog tree's shape, and its records in key order (d.leafOrder) handed to a builder; for a
// counting builder, lengthsOnly spares reading the records themselves.
btree::TreeSpec catalogTreeSpec(const Context &d);
void feedCatalog(const Context &d, btree::TreeBuilder &builder, bool lengthsOnly = false);

// The overflow records kept, as leaf records in key order (ExtentsRebuild.cpp).
void arrangeExtentRecords(Context &d);
// The attributes tree's shape, and its records in key order handed to a builder.
btree::TreeSpec attributesTreeSpec(const Context &d);
void feedAttributes(const Context &d, btree::TreeBuilder &builder);

// A new tree written to its work files (TreeFiles.cpp): the whole tree at treePath and, when
// leafPath is not empty, its leaves alone there. feed(builder) hands every record over in key
// order. BuildFailed: the tree can't be built (*error says why); IoFailed: a file can't be written.
enum class TreeWrite { Written, BuildFailed, IoFailed };
TreeWrite writeTree(const btree::TreeSpec &spec, const QString &treePath, const QString &leafPath,
                    const std::function<void(btree::TreeBuilder &)> &feed, btree::TreeInfo *info, QString *error);

} // namespace catalogengine
