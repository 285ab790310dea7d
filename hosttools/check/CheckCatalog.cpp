// Catalog file: key rules in the volume's order, the volume name and the first record, the leaf
// records (folders, files, threads) with the rules each record obeys by itself, the thread counts,
// and the hierarchy walked from the root folder (valences, what the walk reaches, HFSX folder counts).
//
// The record pass keeps one compact entry per folder, file and thread (100,000 files need a few
// tens of megabytes); the later passes walk the folders from the root, counting each folder's items,
// and match indirect nodes with their links (CheckLinks.cpp).
#include "CheckContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace hfscheck::detail {

namespace {

// The longest legal value of a key's length field: 4 bytes of parent ID, 2 of name length and 255
// name units of 2 bytes, 4 + 2 + 510 = 516. The field's own 2 bytes are not in it, so keySize adds
// them.
constexpr uint16_t kMaxCatalogKey = 516;
constexpr size_t kFolderSize = 88;
constexpr size_t kFileSize = 248;
constexpr size_t kThreadHeader = 10; // recordType, reserved, parentID, name length
constexpr uint16_t kHasFolderCountMask = 0x0010;
constexpr uint32_t kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732B; // 'hfs+'
constexpr uint32_t kDirLinkType = 0x66647270;     // 'fdrp'
constexpr uint32_t kDirLinkCreator = 0x4D414353;  // 'MACS'
constexpr uint16_t kNameLockedMask = 0x1000;      // Finder flags: the name can't be changed

// BSD file types (fileMode & S_IFMT)
constexpr uint16_t kModeTypeMask = 0170000;
constexpr uint16_t kModeFolder = 0040000;
constexpr uint16_t kModeRegular = 0100000;

// Built from a count of nulls and a literal, since a plain literal starting with nulls would be
// read as an empty string.
const std::u16string kPrivateFolderName = std::u16string(4, u'\0') + u"HFS+ Private Data";
const std::u16string kDirPrivateFolderName = u".HFS+ Private Directory Data\r";

// Reads 2 * n bytes from p without a bound of its own, so the caller first checks the name length
// against the record's data.
std::u16string nameAt(const uint8_t *p, size_t n) {
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char16_t(hfs::be16(p + 2 * i));
    return s;
}

// Compares stored units exactly, with no case folding, so it gives the same answer for both key
// orders. The length is tested before the loop, which keeps the reads inside the key's own name.
bool isPrivateFolderKey(const uint8_t *key) {
    if (hfs::be32(key + 2) != hfs::kHFSRootFolderID || hfs::be16(key + 6) != kPrivateFolderName.size())
        return false;
    for (size_t i = 0; i < kPrivateFolderName.size(); ++i)
        if (hfs::be16(key + 8 + 2 * i) != kPrivateFolderName[i])
            return false;
    return true;
}

// A mode of 0 means permissions were never set; any other mode must carry the record kind's type.
bool fileModeTypeValid(uint16_t mode, bool folder) {
    if (mode == 0)
        return true;
    const uint16_t type = mode & kModeTypeMask;
    if (folder)
        return type == kModeFolder;
    // fifo, character device, block device, regular file, symbolic link, socket
    return type == 0010000 || type == 0020000 || type == 0060000 || type == kModeRegular || type == 0120000 ||
           type == 0140000;
}

// A catalog key for a lookup: parent and name.
std::vector<uint8_t> catalogKey(uint32_t parent, std::u16string_view name) {
    // 8 bytes stand before the name: key length, parent ID and name length. The length field
    // leaves itself out, so ".journal" (8 units) gives a 24-byte key whose length field says 22.
    // An empty name gives the key of the parent's thread record.
    std::vector<uint8_t> key(8 + 2 * name.size());
    hfs::put16(key.data(), uint16_t(6 + 2 * name.size()));
    hfs::put32(key.data() + 2, parent);
    hfs::put16(key.data() + 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        hfs::put16(key.data() + 8 + 2 * i, name[i]);
    return key;
}

// Tells the generic tree code how catalog records look and sort, and collects what the full walk
// finds. The lookups take it as const and use the size and order rules; walkTree also drives
// leafRecord and afterWalk, which fill the context. lastParent is state of one walk, so a second
// walk needs a fresh object.
struct CatalogRules : KeyRules {
    bool caseSensitive = false;
    // Starting at the root's parent lets the root folder's own record pass without a folder thread
    // in front of it.
    uint32_t lastParent = hfs::kHFSRootParentID; // the parent the last folder thread (or missing one) set

    // Gives the key's full size with its length field, or 0 for a key that can't be used; callers
    // must test for 0 before stepping over the key to the data.
    size_t keySize(const uint8_t *rec, size_t recLen, bool index) const override {
        if (recLen < 8)
            return 0;
        const size_t keyLength = hfs::be16(rec);
        const size_t nameLength = hfs::be16(rec + 6);
        if (keyLength < 6 || keyLength > kMaxCatalogKey || nameLength > 255 || keyLength + 2 > recLen)
            return 0;
        // A leaf key must be exactly as long as its name needs, while an index key may be padded.
        // A name of 3 units needs a length of 12: on a leaf 12 is the one accepted value, in an
        // index node 12 up to 516 pass.
        if (index ? 6 + 2 * nameLength > keyLength : 6 + 2 * nameLength != keyLength)
            return 0;
        return keyLength + 2;
    }

    // compareCatalogKeys, on the stored (big-endian) names as they stand.
    int compare(const uint8_t *a, const uint8_t *b) const override {
        // The parent decides first, which keeps a folder's items side by side. The folder's thread
        // has an empty name and so comes ahead of them, an order leafRecord depends on.
        const uint32_t pa = hfs::be32(a + 2), pb = hfs::be32(b + 2);
        if (pa != pb)
            return pa < pb ? -1 : 1;
        size_t la = hfs::be16(a + 6), lb = hfs::be16(b + 6);
        const uint8_t *ua = a + 8, *ub = b + 8;
        if (caseSensitive) {
            for (size_t i = 0; i < la && i < lb; ++i) {
                const uint16_t ca = hfs::be16(ua + 2 * i), cb = hfs::be16(ub + 2 * i);
                if (ca != cb)
                    return ca < cb ? -1 : 1;
            }
            // One name is the start of the other here, or they are equal: the shorter one sorts
            // first.
            return la == lb ? 0 : (la < lb ? -1 : 1);
        }
        // Each round takes the next unit of both names that does not fold to 0. Units folding to 0
        // are skipped, so a 0 left after the inner loops means that name has run out. Names that
        // differ in length can therefore still compare as equal.
        for (;;) {
            uint16_t ca = 0, cb = 0;
            for (; la && ca == 0; --la, ua += 2)
                ca = hfs::foldCase(hfs::be16(ua));
            for (; lb && cb == 0; --lb, ub += 2)
                cb = hfs::foldCase(hfs::be16(ub));
            if (ca != cb)
                return ca < cb ? -1 : 1;
            if (ca == 0)
                return 0;
        }
    }

    // The private folder's name starts with four nulls: it sorts first in binary order and last when
    // case is folded, so a volume read in the other order meets it out of place.
    std::string outOfOrderProblem(const uint8_t *before, const uint8_t *) const override {
        if (isPrivateFolderKey(before))
            return "Problem: b-tree key for \"HFS+ Private Data\" directory is out of order.";
        return {};
    }

    const char *recordFault(const uint8_t *rec, size_t len, bool leaf) const override {
        if (len < 8)
            return "Invalid key length";
        const size_t keyLength = hfs::be16(rec);
        // Besides the key itself, 4 bytes must follow it, enough for an index record's child node
        // number or for the type field read below. The name may be shorter than the key here, on
        // leaves too; keySize holds the stricter leaf rule.
        if (keyLength < 6 || keyLength > kMaxCatalogKey || 6 + 2 * size_t(hfs::be16(rec + 6)) > keyLength ||
            2 + keyLength + 4 > len)
            return "Invalid key length";
        if (!leaf)
            return nullptr;
        const uint8_t *d = rec + 2 + keyLength;
        const size_t dlen = len - 2 - keyLength;
        switch (int16_t(hfs::be16(d))) {
        case hfs::kHFSPlusFolderRecord:
            // Too short is a fault of the node, because fields would be read past the record. Too
            // long passes here and is stopped by the exact length test in leafRecord.
            return dlen < kFolderSize ? "Invalid node structure" : nullptr;
        case hfs::kHFSPlusFileRecord:
            return dlen < kFileSize ? "Invalid node structure" : nullptr;
        case hfs::kHFSPlusFolderThreadRecord:
        case hfs::kHFSPlusFileThreadRecord:
            // The length test comes first because the name length lies inside the header. A 5-unit
            // name needs 10 + 2 * 5 = 20 bytes of data.
            return dlen < kThreadHeader || kThreadHeader + 2 * size_t(hfs::be16(d + 8)) > dlen
                       ? "Invalid node structure"
                       : nullptr;
        default:
            // An unknown record type is no structural fault; leafRecord stops the check on it.
            return nullptr;
        }
    }

    unsigned maxKeyLength() const override { return kMaxCatalogKey; }

    // Runs on the totals of the whole walk. leafRecord already added a thread for a folder whose
    // items lacked one, so that folder is not reported again. With 3 folders and 2 threads the
    // fault appears if the threadless folder is empty; if it has items the count was raised to 3.
    void afterWalk(Context &c) override {
        // Every folder and file record has its thread (a folder whose items met no thread counts once).
        for (const bool folders : {true, false}) {
            if ((folders ? c.folderCount : c.fileCount) != (folders ? c.folderThreads : c.fileThreads))
                c.nodeFault(Severity::Major, "Incorrect number of thread records", hfs::kHFSCatalogFileID,
                            c.catalog.header.rootNode);
        }
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t recLen, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const size_t dlen = recLen - ks;
        const uint32_t parent = hfs::be32(rec + 2);
        const size_t nameLength = hfs::be16(rec + 6);
        // Keeps the first node holding an empty-named record under the root's parent. The walk
        // goes on, and checkCatalogHierarchy stops on it later. Node 0 serves as "none", since it
        // is the tree's header node.
        if (parent == hfs::kHFSRootParentID && nameLength == 0 && !c.rootParentThreadNode)
            c.rootParentThreadNode = node;
        const int16_t type = int16_t(hfs::be16(d));
        switch (type) {
        case hfs::kHFSPlusFolderRecord:
        case hfs::kHFSPlusFileRecord: {
            const bool folder = type == hfs::kHFSPlusFolderRecord;
            // itemRecord and fileRecord read at fixed offsets without further bounds tests, the
            // second fork of a file ending exactly at byte 88 + 2 * 80 = 248. They depend on this
            // test having passed.
            if (dlen != (folder ? kFolderSize : kFileSize))
                c.stopAt(Severity::Fatal,
                         folder ? "Invalid directory record length" : "Invalid file record length",
                         hfs::kHFSCatalogFileID, node);
            if (parent != lastParent) {
                // The items of a folder follow its thread: these have none.
                c.fault(Severity::Major, "Missing thread record (id = " + std::to_string(parent) + ")");
                // Taking the parent over makes the fault appear once for a run of items and not
                // once per item. Counting a thread for it keeps afterWalk from reporting the same
                // folder a second time.
                lastParent = parent;
                ++c.folderThreads;
            }
            itemRecord(c, rec, d, folder, node);
            break;
        }
        case hfs::kHFSPlusFolderThreadRecord:
        case hfs::kHFSPlusFileThreadRecord:
            threadRecord(c, rec, d, dlen, type == hfs::kHFSPlusFolderThreadRecord, node);
            break;
        default:
            // Nothing after a record of no known kind can be read with confidence.
            c.stopAt(Severity::Fatal, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
        }
    }

    void threadRecord(Context &c, const uint8_t *key, const uint8_t *d, size_t dlen, bool folderThread,
                      uint32_t node) {
        const uint32_t cnid = hfs::be32(key + 2);
        // The upper limit is the 10-byte header and a name of 255 units: 10 + 510 = 520.
        if (dlen < 8 || dlen > 520)
            c.stopAt(Severity::Fatal, "Invalid thread record length", hfs::kHFSCatalogFileID, node);
        // A thread is found by ID alone, so its key has an empty name; lookup with an empty name
        // relies on that.
        if (hfs::be16(key + 6) != 0)
            c.stopAt(Severity::Fatal, "Invalid key for thread record", hfs::kHFSCatalogFileID, node);
        const size_t nameLength = hfs::be16(d + 8);
        if (nameLength == 0 || nameLength > 255)
            c.stopAt(Severity::Fatal, "Invalid parent CName in thread record", hfs::kHFSCatalogFileID, node);
        const uint32_t threadParent = hfs::be32(d + 4);
        // Of the IDs below the first user ID, just the root folder and its parent may key a
        // thread. The latter passes here although leafRecord has noted its node.
        const bool keyIdValid = cnid >= hfs::kHFSFirstUserCatalogNodeID || cnid == hfs::kHFSRootParentID ||
                                cnid == hfs::kHFSRootFolderID;
        // The root's parent is accepted as parent for the root folder alone. Anything else must
        // hang under the root folder or under a user ID.
        const bool parentValid =
            threadParent == hfs::kHFSRootParentID
                ? cnid == hfs::kHFSRootFolderID
                : threadParent == hfs::kHFSRootFolderID || threadParent >= hfs::kHFSFirstUserCatalogNodeID;
        if (!keyIdValid || !parentValid)
            c.stopAt(Severity::Fatal, "Invalid file or directory ID found", hfs::kHFSCatalogFileID, node);
        if (folderThread) {
            // The items that follow in key order carry this ID as their parent and so pass the
            // test in leafRecord. A file thread leaves lastParent alone, because a file has no
            // items.
            lastParent = cnid;
            ++c.folderThreads;
        } else {
            ++c.fileThreads;
        }
        CatalogThread t;
        t.parent = threadParent;
        t.name = c.addName(d + 10, nameLength);
        t.folderThread = folderThread;
        t.node = node;
        c.threads.emplace(cnid, std::move(t));
    }

    // Reads the fields that folders and files keep at the same offsets, then the ones that differ,
    // and files the result in the context. leafRecord has already checked the record's length.
    void itemRecord(Context &c, const uint8_t *key, const uint8_t *d, bool folder, uint32_t node) {
        const uint32_t parent = hfs::be32(key + 2);
        const size_t nameLength = hfs::be16(key + 6);
        const uint32_t cnid = hfs::be32(d + 8);
        // Below the first user ID just the root folder's ID may appear, and on a folder record; a
        // file with that ID stops the check.
        if (cnid < hfs::kHFSFirstUserCatalogNodeID && (!folder || cnid != hfs::kHFSRootFolderID))
            c.stopAt(Severity::Fatal, "Invalid file or directory ID found", hfs::kHFSCatalogFileID, node);
        CatalogItem item;
        item.parent = parent;
        item.name = c.addName(key + 8, nameLength);
        item.folder = folder;
        item.node = node;
        item.flags = hfs::be16(d + 2);
        item.prevLink = hfs::be32(d + 32);
        item.nextLink = hfs::be32(d + 36);
        item.ownerFlags = d[41];
        item.mode = hfs::be16(d + 42);
        // These four bytes have two meanings: a link count for ordinary items, and for a hard link
        // file the reference that fileRecord copies to linkRef.
        item.linkCount = hfs::be32(d + 44);
        item.fdType = hfs::be32(d + 48);
        item.fdCreator = hfs::be32(d + 52);
        item.fdFlags = hfs::be16(d + 56);
        if (folder && (item.flags & (hfs::kHFSFileLockedMask | hfs::kHFSThreadExistsMask))) {
            c.fault(Severity::Major, "Reserved fields in the catalog record have incorrect data");
            c.pair(hfs::kHFSCatalogFileID, node);
        }
        if (!fileModeTypeValid(item.mode, folder)) {
            c.fault(Severity::Major, "Invalid BSD file type");
            c.pair(hfs::kHFSCatalogFileID, item.mode & kModeTypeMask);
        }
        // Gathers one bit per text encoding met in any record. The 64-bit 1 matters: a plain int
        // could not be shifted past bit 31.
        c.encodingsUsed |= uint64_t(1) << hfs::encodingsBitmapBit(hfs::be32(d + 80));
        if (folder) {
            item.valence = hfs::be32(d + 4);
            item.hasFolderCount = item.flags & kHasFolderCountMask;
            item.folderCountStored = hfs::be32(d + 84);
            if (item.flags & hfs::kHFSHasLinkChainMask)
                c.links.folderWithChainFlag = true;
        } else {
            // The same four bytes hold the valence in a folder record, so they must be read by
            // record kind.
            item.firstLink = hfs::be32(d + 4);
            // Has to run before the item is moved into the table below, since it sets hardLink and
            // linkRef on it.
            fileRecord(c, d, cnid, item, node);
        }
        if (illegalName(c.name(item.name)))
            c.fault(Severity::Major, "Illegal name");
        // Entries are added in record order, which is key order in a sound tree;
        // checkCatalogHierarchy then needs no sort. A record with a duplicate ID is entered and
        // counted as well, though the item table refuses it.
        c.entries.push_back({parent, cnid, folder});
        c.maxCnid = std::max(c.maxCnid, cnid);
        ++(folder ? c.folderCount : c.fileCount);
        if (!c.items.emplace(cnid, std::move(item)))
            c.fault(Severity::Major, "Duplicate catalog node ID (id = " + std::to_string(cnid) + ")");
    }

    // Sorts a file into hard link, directory link or plain file, checks the link fields that go
    // with it, then checks both forks and hands their extents on. It depends on checkCatalogFile
    // having looked up the private folders, the root's date and the journal files before the walk.
    void fileRecord(Context &c, const uint8_t *d, uint32_t cnid, CatalogItem &item, uint32_t node) {
        LinkData &l = c.links;
        const uint32_t parent = item.parent;
        // An ID of 0 means the folder was not found, so it is tested first; otherwise a parent of
        // 0 would count as private.
        const bool inPrivate = (l.privateFolder && parent == l.privateFolder) ||
                               (l.dirPrivateFolder && parent == l.dirPrivateFolder);
        const bool chained = item.flags & hfs::kHFSHasLinkChainMask;
        item.hardLink = item.fdType == kHardLinkType && item.fdCreator == kHardLinkCreator;
        // Either the type or the creator is enough here, given the chain flag and a place outside
        // the private folders. checkFolderCounts asks for both.
        const bool dirLink = !item.hardLink && chained &&
                             (item.fdType == kDirLinkType || item.fdCreator == kDirLinkCreator) && !inPrivate;
        item.linkRef = item.hardLink ? item.linkCount : 0;
        if (chained && !item.hardLink && !dirLink && !inPrivate)
            c.fault(Severity::Major,
                    "File record has hard link chain flag (id = " + std::to_string(cnid) + ")");
        if (item.hardLink) {
            l.linkFiles.push_back(cnid);
            // A link that is not in a chain keeps its neighbour fields clear.
            if (!chained && (item.prevLink || item.nextLink))
                linkCountFault(c);
        }
        if (dirLink)
            l.directoryLinks.push_back(cnid);
        // A count of 0 or 1 passes. Files in the private folder are exempt because their link
        // counts are matched with the links in a later pass, and so are the journal's two files
        // where the volume is journaled.
        if (!item.hardLink && !dirLink && (item.mode & kModeTypeMask) == kModeRegular &&
            !(l.privateFolder && parent == l.privateFolder) && cnid != l.journalFile &&
            cnid != l.journalInfoFile && item.linkCount > 1) {
            c.fault(Severity::Major,
                    "File has incorrect number of links (id = " + std::to_string(cnid) + ")");
            c.shouldBe(1, item.linkCount);
        }
        // The data fork's description starts at byte 88 and the resource fork's at 168. Within
        // each, the logical size is at 0, the block total at 12 and the extents from 16.
        for (int f = 0; f < 2; ++f) {
            const uint8_t *fd = d + 88 + 80 * f;
            const uint64_t logicalSize = hfs::be64(fd);
            const uint32_t totalBlocks = hfs::be32(fd + 12);
            const ForkBlocks b =
                forkBlocks(c, cnid, f ? hfs::kHFSResourceForkType : hfs::kHFSDataForkType, fd + 16);
            if (b.invalid) {
                c.fault(Severity::Major, "Invalid extent entry");
                c.pair(hfs::kHFSCatalogFileID, node);
            }
            const std::string name = u16ToUtf8(c.name(item.name));
            // The size is compared only when the block count agrees, so one bad count does not
            // give two faults. With 4096-byte blocks and 3 blocks, a logical size up to 12288
            // passes and 12289 does not.
            if (b.blocks != totalBlocks) {
                c.fault(Severity::Major, "Incorrect block count for file " + name);
                c.shouldBe(b.blocks, totalBlocks);
            } else if (logicalSize > uint64_t(totalBlocks) * c.blockSize) {
                c.fault(Severity::Major, "Incorrect size for file " + name);
                c.shouldBe(uint64_t(totalBlocks) * c.blockSize, logicalSize);
            }
            // The overlap and bitmap passes take file ownership from this list. An extent left out
            // would make its blocks look orphaned in the bitmap.
            for (const hfs::Extent &e : b.extents)
                c.fileExtents.push_back({cnid, e});
        }
        // Looks at the data fork's stored block total, not at the extents. The fault is fatal, yet
        // the record is still processed and its ID kept for the later link handling.
        if ((item.hardLink || dirLink) && hfs::be32(d + 88 + 12) != 0) {
            c.fault(Severity::Fatal, "Hard link record has data extents (id = " + std::to_string(cnid) + ")");
            l.dataExtentLinks.push_back(cnid);
        }
        const uint32_t createDate = hfs::be32(d + 12);
        // Either the private folder's date or the root's is accepted, and the test is skipped when
        // one of the two was not found. The message names the private folder's date as the
        // expected one.
        if (item.hardLink && l.privateFolder && l.rootFound && createDate != l.privateCreateDate &&
            createDate != l.rootCreateDate) {
            c.fault(Severity::Major, "Bad hard link creation date");
            c.shouldBe(l.privateCreateDate, createDate);
        }
    }
};

// The record of a key, or nullptr; a node that fails to read on the way is reported when asked.
const uint8_t *lookup(Context &c, const CatalogRules &rules, uint32_t parent, std::u16string_view name,
                      size_t *dataLength, bool report = false) {
    // Finds the record by exact key and returns a pointer to its data, just past the key.
    // dataLength is written on success alone, so callers test the pointer first and then the
    // length for the kind they expect.
    const std::vector<uint8_t> key = catalogKey(parent, name);
    size_t length = 0;
    const uint8_t *rec = findLeafRecord(c.catalog, rules, key.data(), &length, report ? &c : nullptr);
    if (!rec)
        return nullptr;
    const size_t ks = rules.keySize(rec, length, false);
    // At least the 2 bytes of the record type must follow the key, because callers read them.
    if (ks == 0 || ks + 2 > length)
        return nullptr;
    *dataLength = length - ks;
    return rec + ks;
}

// A folder record in the root: its ID and creation date.
bool rootFolderItem(Context &c, const CatalogRules &rules, std::u16string_view name, uint32_t *id,
                    uint32_t *createDate, uint32_t *valence = nullptr) {
    size_t dlen = 0;
    const uint8_t *d = lookup(c, rules, hfs::kHFSRootFolderID, name, &dlen);
    // A record of another kind or too short counts as not found, and the outputs keep the values
    // they had.
    if (!d || dlen < kFolderSize || int16_t(hfs::be16(d)) != hfs::kHFSPlusFolderRecord)
        return false;
    *id = hfs::be32(d + 8);
    *createDate = hfs::be32(d + 12);
    if (valence)
        *valence = hfs::be32(d + 4);
    return true;
}

// Gives each user its own object, with lastParent at its starting value.
CatalogRules rulesFor(const Context &c) {
    CatalogRules rules;
    rules.caseSensitive = c.caseSensitive;
    return rules;
}

} // namespace

// Hands back an offset and length instead of a pointer, because growing names may move the whole
// buffer. The units are turned from big-endian to host order on the way in.
NameRef Context::addName(const uint8_t *bigEndianUnits, size_t units) {
    const NameRef r{uint32_t(names.size()), uint16_t(units)};
    names.resize(names.size() + units);
    char16_t *out = names.data() + r.offset;
    for (size_t i = 0; i < units; ++i)
        out[i] = char16_t(hfs::be16(bigEndianUnits + 2 * i));
    return r;
}

// For names already in host order. The view must not point into names itself, since a vector can't
// insert a range of its own elements.
NameRef Context::addName(std::u16string_view name) {
    const NameRef r{uint32_t(names.size()), uint16_t(name.size())};
    names.insert(names.end(), name.begin(), name.end());
    return r;
}

std::string u16ToUtf8(std::u16string_view s) {
    return hfs::toUtf8(reinterpret_cast<const uint16_t *>(s.data()), s.size());
}

std::string hexAlt(uint32_t v) {
    if (v == 0)
        return "0";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
}

// Differs from hexAlt at zero: this gives 0x0, hexAlt gives 0.
std::string hex0x(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

namespace {

// The root folder's thread carries the volume's name, so it is looked up by the root's ID and an
// empty name. This lookup reports nodes that fail to read; checkCatalogFile repeats it silently
// and so adds no second report.
std::string lookupVolumeName(Context &c) {
    const CatalogRules rules = rulesFor(c);
    size_t dlen = 0;
    const uint8_t *d = lookup(c, rules, hfs::kHFSRootFolderID, {}, &dlen, true);
    // Set before the result is judged, so it says that the lookup was made, not that a name was
    // found.
    c.nameLookedUp = true;
    if (!d || dlen < kThreadHeader || int16_t(hfs::be16(d)) != hfs::kHFSPlusFolderThreadRecord)
        return {};
    const size_t len = hfs::be16(d + 8);
    if (len > 255 || kThreadHeader + 2 * len > dlen)
        return {};
    return u16ToUtf8(nameAt(d + 10, len));
}

} // namespace

void printVolumeName(Context &c) {
    c.report.volumeName = lookupVolumeName(c);
    if (!c.report.volumeName.empty())
        c.note("The volume name is " + c.report.volumeName);
}

// The volume name from the root folder's thread, then the catalog's first record, read where the
// header says the leaves start: it must be readable, and when it is the root folder, its name may
// not be locked.
void checkCatalogStart(Context &c) {
    printVolumeName(c);
    const BTree &t = c.catalog;
    const CatalogRules rules = rulesFor(c);
    const uint32_t node = t.header.firstLeafNode;
    // Every test below that calls this depends on it not coming back: the lines after would read a
    // node or record just found unusable.
    auto notFound = [&] {
        c.stopAt(Severity::Fatal, "Catalog file entry not found for extent", hfs::kHFSCatalogFileID, 0);
    };
    // Node 0 is the tree's header node and can't be a leaf.
    if (node == 0 || node >= t.nodeCount)
        notFound();
    const uint8_t *n = t.node(node);
    if (const char *fault = nodeReadFault(t, rules, n)) {
        c.nodeFault(Severity::Major, fault, hfs::kHFSCatalogFileID, node);
        notFound();
    }
    const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(n);
    if (nd.numRecords == 0)
        notFound();
    // Record offsets are stored backwards from the node's end. The last 2 bytes hold where record
    // 0 starts, the 2 before them where it ends, which is the next record or the free space.
    const uint16_t off = hfs::be16(n + t.nodeSize - 2), end = hfs::be16(n + t.nodeSize - 4);
    const size_t ks = rules.keySize(n + off, size_t(end - off), nd.kind != hfs::kBTLeafNode);
    if (ks == 0 || ks + 2 > size_t(end - off))
        notFound();
    const uint8_t *d = n + off + ks;
    // The size is tested before the Finder flags at byte 56 are read. Any other kind of first
    // record is passed over here.
    if (int16_t(hfs::be16(d)) == hfs::kHFSPlusFolderRecord && ks + kFolderSize <= size_t(end - off) &&
        (hfs::be16(d + 56) & kNameLockedMask)) {
        c.fault(Severity::Major, "Directory name locked");
        c.pair(hfs::kHFSCatalogFileID, node);
    }
}

void checkCatalogFile(Context &c) {
    CatalogRules rules = rulesFor(c);
    // Looked up before the walk: the folders of indirect nodes, the root's creation date and, on a
    // journaled volume, the journal's files.
    LinkData &l = c.links;
    {
        size_t dlen = 0;
        // The root's own record is keyed by its parent and name, not by its ID. The thread
        // supplies both, and the second lookup uses them to reach the creation date.
        const uint8_t *d = lookup(c, rules, hfs::kHFSRootFolderID, {}, &dlen);
        if (d && dlen >= kThreadHeader && kThreadHeader + 2 * size_t(hfs::be16(d + 8)) <= dlen) {
            const std::u16string rootName = nameAt(d + 10, hfs::be16(d + 8));
            size_t rlen = 0;
            const uint8_t *r = lookup(c, rules, hfs::be32(d + 4), rootName, &rlen);
            if (r && rlen >= kFolderSize && int16_t(hfs::be16(r)) == hfs::kHFSPlusFolderRecord) {
                l.rootFound = true;
                l.rootCreateDate = hfs::be32(r + 12);
            }
        }
    }
    uint32_t unused = 0;
    // The IDs stay unset when the folders are absent, and fileRecord then treats no file as
    // private.
    rootFolderItem(c, rules, kPrivateFolderName, &l.privateFolder, &l.privateCreateDate);
    rootFolderItem(c, rules, kDirPrivateFolderName, &l.dirPrivateFolder, &unused, &l.dirPrivateValence);
    // On a volume without a journal these IDs are not filled in, so files with such names get the
    // ordinary link count test.
    if (c.primary.vh.attributes & hfs::kHFSVolumeJournaledMask) {
        for (const auto &[name, id] :
             {std::pair<std::u16string_view, uint32_t *>{u".journal", &l.journalFile},
              {u".journal_info_block", &l.journalInfoFile}}) {
            size_t dlen = 0;
            const uint8_t *d = lookup(c, rules, hfs::kHFSRootFolderID, name, &dlen);
            if (d && dlen >= kFileSize && int16_t(hfs::be16(d)) == hfs::kHFSPlusFileRecord)
                *id = hfs::be32(d + 8);
        }
    }

    // Room for the records the header counts, as far as the tree's nodes can hold them (a
    // damaged header's count is not believed past that).
    const uint64_t fits = uint64_t(c.catalog.nodeCount) * c.catalog.nodeSize / 24;
    // About half the leaf records are threads and half are items, so each table gets half the
    // count and a little slack: 200,000 records give room for 100,016. This sets capacity alone; a
    // low guess costs reallocation, not results.
    const size_t perKind = size_t(std::min<uint64_t>(c.catalog.header.leafRecords, fits) / 2 + 16);
    c.items.reserve(perKind);
    c.threads.reserve(perKind);
    c.entries.reserve(perKind);
    c.fileExtents.reserve(perKind);
    c.names.reserve(perKind * 24);
    // fileRecord uses the IDs and dates found above, so the lookups must come first; the orphan
    // search below needs the filled item table, so it must come after.
    walkTree(c, c.catalog, rules);

    // Overflow records of a file that does not exist: their blocks would stay taken.
    std::vector<uint32_t> orphans;
    // The file ID sits above the low 8 bits of the overflow key. IDs below the first user ID
    // belong to special files, which have no catalog record, so they are not looked up.
    for (const auto &entry : c.overflow) {
        const uint32_t fileId = uint32_t(entry.first >> 8);
        if (fileId >= hfs::kHFSFirstUserCatalogNodeID && !c.items.count(fileId))
            orphans.push_back(fileId);
    }
    // A file can have several overflow records. Sorting brings equal IDs together for unique and
    // lists the faults by ID.
    std::sort(orphans.begin(), orphans.end());
    orphans.erase(std::unique(orphans.begin(), orphans.end()), orphans.end());
    for (uint32_t id : orphans)
        c.fault(Severity::Major, "Orphaned extent record (id = " + std::to_string(id) + ")");
}

// Climbs from the item to the root through the parents, then joins the names in reverse. The
// result is empty when a parent has no record or the climb passes 1000 names, a limit that also
// ends a loop of parents. The root itself gives "/".
std::string catalogPath(const Context &c, uint32_t cnid) {
    std::vector<std::u16string_view> names;
    for (uint32_t id = cnid; id != hfs::kHFSRootFolderID;) {
        const CatalogItem *item = c.items.get(id);
        if (!item || names.size() > 1000)
            return {};
        names.push_back(c.name(item->name));
        id = item->parent;
    }
    std::string path;
    for (auto n = names.rbegin(); n != names.rend(); ++n)
        path += "/" + u16ToUtf8(*n);
    return path.empty() ? "/" : path;
}

// Walks the folders from the root, depth first and in key order. Each folder's items are counted
// against its valence once all of them (and their folders) have been seen; what the walk reaches is
// counted against the records found. On plain HFS a folder without its thread can't be walked.
void checkCatalogHierarchy(Context &c) {
    if (c.rootParentThreadNode)
        c.stopAt(Severity::Fatal, "Invalid catalog record type", hfs::kHFSCatalogFileID,
                 c.rootParentThreadNode);
    // Items grouped by parent, each group in key order: the records' own order, unless the
    // keys were out of order.
    auto byParentId = [](const CatalogEntry &a, const CatalogEntry &b) { return a.parent < b.parent; };
    std::vector<CatalogEntry> sorted;
    // The copy is made only if the parents are out of order. The stable sort keeps the records'
    // order within each parent, so the walk still meets a folder's items in the order they were
    // read.
    if (!std::is_sorted(c.entries.begin(), c.entries.end(), byParentId)) {
        sorted = c.entries;
        std::stable_sort(sorted.begin(), sorted.end(), byParentId);
    }
    const std::vector<CatalogEntry> &byParent = sorted.empty() ? c.entries : sorted;
    auto childrenOf = [&](uint32_t parent) {
        const auto lo =
            std::lower_bound(byParent.begin(), byParent.end(), CatalogEntry{parent, 0, false}, byParentId);
        const auto hi = std::upper_bound(lo, byParent.end(), CatalogEntry{parent, 0, false}, byParentId);
        return std::make_pair(size_t(lo - byParent.begin()), size_t(hi - byParent.begin()));
    };
    // Kept stricter than the system's verifier: a thread must name its record's parent, or a lookup
    // by ID reaches another folder.
    auto threadParent = [&](const CatalogEntry &e) {
        // With a duplicated ID the table's item may belong to another record than this entry.
        // Comparing parent and kind first avoids blaming the thread for that.
        const CatalogThread *th = c.threads.get(e.cnid);
        const CatalogItem *item = c.items.get(e.cnid);
        if (th && item && item->parent == e.parent && item->folder == e.folder && th->parent != e.parent)
            c.fault(Severity::Major,
                    "Thread record does not match its catalog record (id = " + std::to_string(e.cnid) + ")");
    };
    // One open folder: the range of its items still to visit in byParent and the number seen so
    // far. An explicit stack keeps deep trees from using up the call stack.
    struct Frame {
        uint32_t id;
        size_t next, end;
        uint32_t items = 0;
    };
    uint32_t filesReached = 0, foldersReached = 0;
    // visited holds folders ever entered, onPath those still open on the stack. Meeting a folder
    // on the path is a loop; one visited but closed is counted again but not entered again.
    std::unordered_set<uint32_t> visited, onPath;
    std::vector<Frame> stack;
    auto enter = [&](uint32_t id) {
        // Plain HFS can't walk on without the thread; on HFS Plus the catalog pass counted it missing.
        if (!c.threads.count(id)) {
            const std::string text = "Missing thread record (id = " + std::to_string(id) + ")";
            if (c.classic) {
                c.fault(Severity::Fatal, text);
                c.stop();
            }
            c.printOnly(text);
        }
        const auto range = childrenOf(id);
        stack.push_back({id, range.first, range.second});
        visited.insert(id);
        onPath.insert(id);
    };
    // Without a root folder nothing is walked, both totals stay 0, and the comparisons at the end
    // report any files or further folders.
    const CatalogItem *root = c.items.get(hfs::kHFSRootFolderID);
    if (root && root->folder)
        enter(hfs::kHFSRootFolderID);
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next < f.end) {
            const CatalogEntry &e = byParent[f.next++];
            ++f.items;
            if (!e.folder) {
                ++filesReached;
                threadParent(e);
                continue;
            }
            ++foldersReached;
            threadParent(e);
            const CatalogItem *sub = c.items.get(e.cnid);
            if (onPath.count(e.cnid))
                c.stopAt(Severity::Fatal, "Loop in directory hierarchy", e.cnid, sub ? sub->node : 0);
            // enter pushes to the stack and may move its frames, so f must not be used after this
            // call. Going straight back to the loop fetches the new top.
            if (sub && sub->folder && !visited.count(e.cnid))
                enter(e.cnid);
            continue;
        }
        const CatalogItem *folder = c.items.get(f.id);
        // Reached when the range is used up, so items is the full number of direct files and
        // folders. Items deeper down were counted in their own folders' frames.
        if (folder && folder->valence != f.items) {
            c.fault(Severity::Major, "Invalid directory item count");
            c.shouldBe(f.items, folder->valence);
            c.hierarchyFault = true;
        }
        onPath.erase(f.id);
        stack.pop_back();
    }
    // The walk enters the root directly without counting it: 5 folder records mean 4 to be
    // reached. Folders cut off from the root, a detached loop among them, show up as a shortfall
    // here.
    const uint32_t folderRecords = c.folderCount ? c.folderCount - 1 : 0; // the root folder is not counted
    if (foldersReached != folderRecords) {
        c.fault(Severity::Major, "Invalid volume directory count");
        c.shouldBe(foldersReached, folderRecords);
        c.hierarchyFault = true;
    }
    if (filesReached != c.fileCount) {
        c.fault(Severity::Major, "Invalid volume file count");
        c.shouldBe(filesReached, c.fileCount);
        c.hierarchyFault = true;
    }
}

// HFSX folders keep their subfolder count (directory links included) and say so in their flags.
void checkFolderCounts(Context &c) {
    // Subfolders are first tallied per parent over all entries, then compared with each folder's
    // stored count. An absent parent in the map means 0.
    std::unordered_map<uint32_t, uint32_t> subfolders;
    for (const CatalogEntry &e : c.entries) {
        if (e.folder) {
            ++subfolders[e.parent];
            continue;
        }
        const CatalogItem *item = c.items.get(e.cnid);
        if (item && (item->flags & hfs::kHFSHasLinkChainMask) && item->fdType == kDirLinkType &&
            item->fdCreator == kDirLinkCreator &&
            !(c.links.privateFolder && e.parent == c.links.privateFolder))
            ++subfolders[e.parent];
    }
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *folder = c.items.get(e.cnid);
        // Passes over files, and over an entry whose ID is held in the table by a different
        // record, so a stored count is not matched with the wrong folder.
        if (!e.folder || !folder || !folder->folder || folder->parent != e.parent)
            continue;
        const auto found = subfolders.find(e.cnid);
        const uint32_t count = found == subfolders.end() ? 0 : found->second;
        // Without the flag the stored count is not compared at all; the flag is the one fault
        // given. For flags of 0 the detail reads 0x10 instead of 0.
        if (!folder->hasFolderCount) {
            c.fault(Severity::Major,
                    "HasFolderCount flag needs to be set (id = " + std::to_string(e.cnid) + ")");
            c.detail("(It should be " + hexAlt(folder->flags | kHasFolderCountMask) + " instead of " +
                     hexAlt(folder->flags) + ")");
        } else if (folder->folderCountStored != count) {
            c.fault(Severity::Major,
                    "Incorrect folder count in a directory (id = " + std::to_string(e.cnid) + ")");
            c.shouldBe(count, folder->folderCountStored);
        }
    }
    // Folders counted under a parent that has no folder record.
    std::vector<std::pair<uint32_t, uint32_t>> lost;
    // The root folder is tallied under the root's parent, which has no record of its own, so that
    // ID is left out.
    for (const auto &[parent, count] : subfolders) {
        const CatalogItem *item = c.items.get(parent);
        if (parent != hfs::kHFSRootParentID && (!item || !item->folder))
            lost.push_back({parent, count});
    }
    // The map has no fixed order; sorting gives the messages in order of parent ID.
    std::sort(lost.begin(), lost.end());
    for (const auto &[parent, count] : lost) {
        c.fault(Severity::Major,
                "Incorrect folder count in a directory (id = " + std::to_string(parent) + ")");
        c.shouldBe(count, 0);
    }
}

} // namespace hfscheck::detail
