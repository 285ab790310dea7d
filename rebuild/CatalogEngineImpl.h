// Private state of the catalog engine, shared by its source files.
#pragma once

#include "BTreeImage.h"
#include "CatalogRebuild.h"
#include "HfsFormat.h"
#include "RawVolume.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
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

// One record of the old attributes tree.
struct AttributeRecord {
    quint32 fileID = 0;
    std::u16string name;
    quint32 startBlock = 0; // of the key: 0, or the fork block an extents record continues at
    quint32 type = 0;       // 0x10 inline data, 0x20 fork data, 0x30 extents
    QByteArray bytes;       // the whole record: key length field, key and data
    quint8 trust = 0;       // as the catalog records' trust
};

struct CatalogRebuild::Impl {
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

    // Scan results.
    std::deque<_CatalogAttributeInfo> records;
    std::deque<_ExtentAttributeInfo> extRecords;
    std::map<ExtentKey, const _ExtentAttributeInfo *> extIndex; // best record per key

    // The lost-data folder.
    QByteArray lostName; // 34 bytes, UTF-16BE
    quint32 lostItemId = 0;
    quint32 nextIdFloor = 0;   // above every ID the clean-up gave out
    quint32 privateDataId = 0; // dwGlobalHFSID

    // The new catalog.
    struct Item {
        quint32 cnid = 0;
        quint32 parent = 0;
        quint16 type = 0; // 1 folder, 2 file
        std::u16string name;
        QByteArray data; // 88 or 248 bytes, patched
        quint8 trust = 0;
        bool threadMatch = false; // the record agrees with a thread record found
        quint32 threadParent = 0; // else: the folder a thread of the same kind and name names
        bool reparented = false;
        bool dropped = false;
    };
    std::vector<Item> items;
    std::deque<AttributeRecord> attrRecords; // as found
    btree::RecordBuffer leafRecords;         // the new catalog's records in key order
    std::vector<QByteArray> extLeafRecords;  // the new extents tree's records in key order
    std::vector<QByteArray> attrLeafRecords; // the new attributes tree's records in key order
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
    std::map<quint32, quint32> inodeLinkCount;
    std::map<quint32, LinkChain> linkChains;
    // CNIDs that own extended attributes, and those with a security attribute among them.
    std::set<quint32> attrOwners, securityOwners;
    int scannedCount = 0;

    void reset();
};

namespace catalogengine {

// Catalog keys in the volume's order with each name folded once (case-folding volumes: the folded
// units, the ignorable ones left out; case-sensitive volumes: the units as they are), so that a
// sort compares plain arrays and never folds again. Key i is the i-th one added.
class SortKeys {
  public:
    explicit SortKeys(bool caseSensitive) : m_caseSensitive(caseSensitive) {}
    void reserve(size_t keys, size_t units);
    void add(quint32 parent, const std::u16string &name);
    size_t size() const { return m_prefix.size(); }
    // <0, 0, >0 as compareCatalogKeys gives for the keys as added.
    int compare(size_t a, size_t b) const {
        if (m_prefix[a] != m_prefix[b])
            return m_prefix[a] < m_prefix[b] ? -1 : 1;
        return compareRest(a, b);
    }
    bool less(size_t a, size_t b) const { return compare(a, b) < 0; }
    // Indices of all keys in key order; keys that compare equal are ordered by `tie(a, b)`. The
    // keys are grouped by parent first (plain integers), then each parent's few keys are sorted
    // by name, so that the name comparisons stay within memory the cache holds.
    template <typename Tie> std::vector<quint32> sortedIndices(Tie tie) const {
        std::vector<quint64> byParent(size());
        for (size_t i = 0; i < byParent.size(); ++i)
            byParent[i] = (m_prefix[i] & ~quint64(0xFFFFFFFF)) | quint64(i);
        std::sort(byParent.begin(), byParent.end());
        std::vector<quint32> order(byParent.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = quint32(byParent[i]);
        std::vector<quint64>().swap(byParent);
        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            while (j < order.size() && m_prefix[order[j]] >> 32 == m_prefix[order[i]] >> 32)
                ++j;
            std::sort(order.begin() + std::ptrdiff_t(i), order.begin() + std::ptrdiff_t(j),
                      [&](quint32 a, quint32 b) {
                          const int c = compare(a, b);
                          return c != 0 ? c < 0 : tie(a, b);
                      });
            i = j;
        }
        return order;
    }

  private:
    int compareRest(size_t a, size_t b) const;
    bool m_caseSensitive;
    std::vector<quint64> m_prefix; // parent, then the first two units (0 past the end)
    std::vector<quint32> m_offset; // where each key's units start in m_units (one more entry at the end)
    std::vector<char16_t> m_units;
};

// Reads the forks, node sizes, maps and records (CatalogScanNodes.cpp).
bool loadVolume(CatalogRebuild::Impl &d, const VolumeGeometry &geo, QString *error);
// Extent chain of one fork: the fork's own extents, then the overflow records that continue it.
std::vector<hfs::Extent> forkChain(const CatalogRebuild::Impl &d, quint32 fileID, quint8 forkType,
                                   const hfs::HFSPlusForkData &fork, bool *complete,
                                   std::vector<ExtentKey> *usedKeys = nullptr);
hfs::HFSPlusForkData forkFromRaw(const uint8_t *raw80);
// A B-tree header node: kind 1, three records at 14, 120 and 248, a plausible node size.
bool soundHeaderNode(const uint8_t *node, quint32 avail, quint32 *nodeSize);
// A record's key and thread may name this CNID as a child of this parent.
bool validChildId(quint32 cnid, quint32 parent);
void forkToRaw(const hfs::HFSPlusForkData &fork, uint8_t *raw80);
// The new catalog's next CNID: above every kept ID and every ID the clean-up gave out.
quint32 newNextCatalogId(const CatalogRebuild::Impl &d, quint32 maxKeptId);
// A header's next CNID, after the rebuild: its own unless noise made it implausible, raised to the
// new catalog's.
quint32 mergedNextCatalogId(quint32 header, quint32 rebuilt, bool idsReused);
quint32 hfsNow();
// Every record of the catalog's nodes in use; onRecord per record, onRun per run of nodes read.
void scanCatalog(CatalogRebuild::Impl &d, const VolumeGeometry &geo, const std::function<void()> &onRecord,
                 const std::function<void()> &onRun);

// Forks and the new allocation bitmap (CatalogForks.cpp): the blocks of the headers and the special
// files, then every file's forks in order of trust (kept, cut to their valid part, or dropped).
void claimSpecialFiles(CatalogRebuild::Impl &d);
void checkFileForks(CatalogRebuild::Impl &d);
// The bitmap's free block count, and the bitmap as the write-back writes it.
void finishBitmap(CatalogRebuild::Impl &d);

// Record fields (CatalogRecordFields.cpp).
// A hard link holds no data of its own: the data fork of a link whose indirect node file is there
// is emptied before the forks claim their blocks.
void emptyHardLinkForks(CatalogRebuild::Impl &d);
// Hard links: links whose indirect node file is gone are dropped (or, holding data, kept as plain
// files), indirect node files no link points at become plain files in the lost-data folder, and
// each group's chain is laid out again.
void checkHardLinks(CatalogRebuild::Impl &d);
// BSD file types, link counts, link chains and their dates, the flags of every record (folders
// carry no locked, thread or link-chain flag); the encodings the records use. Runs on the final
// set of records, before they are written.
quint64 fixRecordFields(CatalogRebuild::Impl &d);

// A journaled volume's ".journal_info_block" and ".journal" files, made again in the root where
// their records are lost (JournalFiles.cpp).
void keepJournalFiles(CatalogRebuild::Impl &d);

// Names the system refuses ("." and "..", old decompositions, combining marks out of order)
// renamed as its repair renames them (CatalogNames.cpp).
void fixIllegalNames(CatalogRebuild::Impl &d);

// Every record of the attributes tree's leaves (CatalogScanNodes.cpp).
void scanAttributes(CatalogRebuild::Impl &d);
// The attributes tree (AttributesRebuild.cpp): the records of surviving files kept (their forks
// claimed in the new bitmap), in key order.
void keepAttributes(CatalogRebuild::Impl &d);
// The attributes tree image; empty with *error set when it can't be built.
QByteArray buildAttributesTree(const CatalogRebuild::Impl &d, QString *error);

} // namespace catalogengine
