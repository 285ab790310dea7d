// Catalog file: key rules in the volume's order, the leaf records (folders, files, threads), the
// volume name from the root folder's thread, threads against records, hard links, and the hierarchy
// walked from the root folder.
//
// The record pass keeps one compact entry per folder, file and thread (100,000 files need a few
// tens of megabytes) and judges what one record shows by itself (BSD file type, link count, forks);
// the later passes match threads with records, indirect nodes with their links, and walk the
// folders from the root, counting each folder's items and what the walk reaches.
#include "CheckContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace hfscheck::detail {

namespace {

constexpr uint16_t kMaxCatalogKey = 516;
constexpr size_t kFolderSize = 88;
constexpr size_t kFileSize = 248;
constexpr uint16_t kHasFolderCountMask = 0x0010;
constexpr uint32_t kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732B; // 'hfs+'

// BSD file types (fileMode & S_IFMT)
constexpr uint16_t kModeTypeMask = 0170000;
constexpr uint16_t kModeFolder = 0040000;
constexpr uint16_t kModeRegular = 0100000;

const std::u16string kPrivateFolderName = std::u16string(4, u'\0') + u"HFS+ Private Data";

std::u16string nameAt(const uint8_t *p, size_t n) {
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char16_t(hfs::be16(p + 2 * i));
    return s;
}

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

bool isIndirectNodeName(std::u16string_view name) {
    return name.size() > 5 && name.substr(0, 5) == u"iNode";
}

struct CatalogRules : KeyRules {
    bool caseSensitive = false;

    size_t keySize(const uint8_t *rec, size_t recLen, bool index) const override {
        if (recLen < 8)
            return 0;
        const size_t keyLength = hfs::be16(rec);
        const size_t nameLength = hfs::be16(rec + 6);
        if (keyLength < 6 || keyLength > kMaxCatalogKey || nameLength > 255 || keyLength + 2 > recLen)
            return 0;
        if (index ? 6 + 2 * nameLength > keyLength : 6 + 2 * nameLength != keyLength)
            return 0;
        return keyLength + 2;
    }

    // compareCatalogKeys, on the stored (big-endian) names as they stand.
    int compare(const uint8_t *a, const uint8_t *b) const override {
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
            return la == lb ? 0 : (la < lb ? -1 : 1);
        }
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
    // case is folded, so a volume read in the other order meets it first.
    std::string outOfOrderProblem(const uint8_t *a, const uint8_t *b) const override {
        if (isPrivateFolderKey(a) || isPrivateFolderKey(b))
            return "Problem: b-tree key for \"HFS+ Private Data\" directory is out of order.";
        return {};
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t recLen, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const size_t dlen = recLen - ks;
        const uint32_t parent = hfs::be32(rec + 2);
        const size_t nameLength = hfs::be16(rec + 6);
        const int16_t type = dlen >= 2 ? int16_t(hfs::be16(d)) : 0;
        switch (type) {
        case hfs::kHFSPlusFolderRecord:
        case hfs::kHFSPlusFileRecord:
            itemRecord(c, rec, d, dlen, type == hfs::kHFSPlusFolderRecord, node);
            break;
        case hfs::kHFSPlusFolderThreadRecord:
        case hfs::kHFSPlusFileThreadRecord: {
            const size_t threadNameLength = dlen >= 10 ? hfs::be16(d + 8) : 0;
            if (dlen < 10 || threadNameLength > 255 || 10 + 2 * threadNameLength > dlen) {
                c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSCatalogFileID, node);
                return;
            }
            if (nameLength != 0 || parent < hfs::kHFSRootFolderID) {
                c.nodeFault(Severity::Major, "Invalid thread record (id = " + std::to_string(parent) + ")",
                            hfs::kHFSCatalogFileID, node);
                return;
            }
            CatalogThread t;
            t.parent = hfs::be32(d + 4);
            t.name = c.addName(d + 10, threadNameLength);
            t.folderThread = type == hfs::kHFSPlusFolderThreadRecord;
            t.node = node;
            if (!c.threads.emplace(parent, std::move(t))) {
                c.nodeFault(Severity::Major, "Duplicate catalog node ID", hfs::kHFSCatalogFileID, node);
                return;
            }
            break;
        }
        default:
            // Nothing after a record of no known kind can be read with confidence.
            c.nodeFault(Severity::Fatal, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
            c.stop();
        }
    }

    void itemRecord(Context &c, const uint8_t *key, const uint8_t *d, size_t dlen, bool folder,
                    uint32_t node) {
        const uint32_t parent = hfs::be32(key + 2);
        const size_t nameLength = hfs::be16(key + 6);
        if (dlen < (folder ? kFolderSize : kFileSize)) {
            c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSCatalogFileID, node);
            return;
        }
        const uint32_t cnid = hfs::be32(d + 8);
        const bool rootFolder = folder && cnid == hfs::kHFSRootFolderID && parent == hfs::kHFSRootParentID;
        if (nameLength == 0) {
            c.nodeFault(Severity::Major, "Illegal name", hfs::kHFSCatalogFileID, node);
            return;
        }
        if ((cnid < hfs::kHFSFirstUserCatalogNodeID && !rootFolder) ||
            (parent == hfs::kHFSRootParentID && !rootFolder) || parent == 0) {
            c.nodeFault(Severity::Major, "Invalid catalog node ID", hfs::kHFSCatalogFileID, node);
            c.detail("(id = " + std::to_string(cnid) + ")");
            return;
        }
        CatalogItem item;
        item.parent = parent;
        item.name = c.addName(key + 8, nameLength);
        item.folder = folder;
        item.node = node;
        item.flags = hfs::be16(d + 2);
        const int bit = hfs::encodingsBitmapBit(hfs::be32(d + 80));
        if (bit >= 0)
            c.encodingsUsed |= uint64_t(1) << bit;
        const uint16_t mode = hfs::be16(d + 42);
        const uint16_t modeType = mode & kModeTypeMask;
        if (!fileModeTypeValid(mode, folder)) {
            c.fault(Severity::Major, "Invalid BSD file type");
            c.detail("(" + std::to_string(hfs::kHFSCatalogFileID) + ", " + std::to_string(modeType) + ")");
        }
        if (folder) {
            item.valence = hfs::be32(d + 4);
            item.hasFolderCount = item.flags & kHasFolderCountMask;
            item.folderCountStored = hfs::be32(d + 84);
            if (parent == hfs::kHFSRootFolderID && c.name(item.name) == kPrivateFolderName &&
                !c.privateFolder)
                c.privateFolder = cnid; // its key sorts before every key of its own items
        } else {
            const uint32_t special = hfs::be32(d + 44);
            item.hardLink = hfs::be32(d + 48) == kHardLinkType && hfs::be32(d + 52) == kHardLinkCreator;
            item.linkRef = item.hardLink ? special : 0;
            item.linkCount = special;
            const bool indirectNode =
                c.privateFolder && parent == c.privateFolder && isIndirectNodeName(c.name(item.name));
            if (modeType == kModeRegular && !item.hardLink && !indirectNode && special > 1) {
                c.fault(Severity::Major,
                        "File has incorrect number of links (id = " + std::to_string(cnid) + ")");
                c.detail("(It should be 1 instead of " + std::to_string(special) + ")");
            }
            for (int f = 0; f < 2; ++f) {
                if (!extentRecordTidy(d + 88 + 80 * f + 16)) {
                    c.nodeFault(Severity::Major, "Invalid extent entry", hfs::kHFSCatalogFileID, node);
                    continue;
                }
                hfs::HFSPlusForkData fd;
                std::memcpy(&fd, d + 88 + 80 * f, sizeof fd);
                hfs::swapForkData(fd);
                if (fd.totalBlocks == 0 && fd.extents[0].blockCount == 0 && fd.logicalSize == 0)
                    continue;
                Fork fork = headerFork(c, fd, cnid);
                fork.forkType = f ? hfs::kHFSResourceForkType : hfs::kHFSDataForkType;
                fork.node = node;
                completeFork(c, fork);
                checkForkExtents(c, fork, [&] { return u16ToUtf8(c.name(item.name)); });
                for (const hfs::Extent &e : fork.extents)
                    c.fileExtents.push_back({cnid, e});
            }
        }
        c.entries.push_back({parent, cnid, folder});
        if (cnid > c.maxCnid)
            c.maxCnid = cnid;
        ++(folder ? c.folderCount : c.fileCount);
        if (!c.items.emplace(cnid, std::move(item)))
            c.fault(Severity::Major, "Duplicate catalog node ID (id = " + std::to_string(cnid) + ")");
    }
};

} // namespace

NameRef Context::addName(const uint8_t *bigEndianUnits, size_t units) {
    const NameRef r{uint32_t(names.size()), uint16_t(units)};
    names.resize(names.size() + units);
    char16_t *out = names.data() + r.offset;
    for (size_t i = 0; i < units; ++i)
        out[i] = char16_t(hfs::be16(bigEndianUnits + 2 * i));
    return r;
}

NameRef Context::addName(std::u16string_view name) {
    const NameRef r{uint32_t(names.size()), uint16_t(name.size())};
    names.insert(names.end(), name.begin(), name.end());
    return r;
}

std::string u16ToUtf8(std::u16string_view s) {
    return hfs::toUtf8(reinterpret_cast<const uint16_t *>(s.data()), s.size());
}

std::string lookupVolumeName(const Context &c) {
    CatalogRules rules;
    rules.caseSensitive = c.caseSensitive;
    const uint8_t target[8] = {0, 6, 0, 0, 0, hfs::kHFSRootFolderID, 0, 0};
    size_t length = 0;
    const uint8_t *rec = findLeafRecord(c.catalog, rules, target, &length);
    if (!rec)
        return {};
    const size_t ks = rules.keySize(rec, length, false);
    const uint8_t *d = rec + ks;
    const size_t dlen = length - ks;
    if (dlen < 10 || int16_t(hfs::be16(d)) != hfs::kHFSPlusFolderThreadRecord)
        return {};
    const size_t len = hfs::be16(d + 8);
    if (len > 255 || 10 + 2 * len > dlen)
        return {};
    return u16ToUtf8(nameAt(d + 10, len));
}

namespace {

// Every folder with items has a thread (a walk from the root goes through them), and the threads
// and the records they name are one to one.
void checkThreads(Context &c) {
    std::unordered_set<uint32_t> missing;
    uint32_t lastParent = 0;
    for (const CatalogEntry &e : c.entries) {
        if (e.parent == lastParent)
            continue;
        lastParent = e.parent;
        if (e.parent == hfs::kHFSRootParentID || c.threads.count(e.parent) ||
            !missing.insert(e.parent).second)
            continue;
        c.fault(Severity::Major, "Missing thread record (id = " + std::to_string(e.parent) + ")");
    }
    bool wrong = c.threads.size() + missing.size() != c.entries.size();
    for (const auto &t : c.threads) {
        if (wrong)
            break;
        const CatalogItem *item = c.items.get(t.first);
        wrong = !item || item->folder != t.second.folderThread;
    }
    for (const CatalogEntry &e : c.entries) {
        if (wrong)
            break;
        wrong = !c.threads.count(e.cnid) && !missing.count(e.cnid);
    }
    if (wrong)
        c.nodeFault(Severity::Major, "Incorrect number of thread records", hfs::kHFSCatalogFileID,
                    c.catalog.header.rootNode);
}

std::string hex(uint32_t v) {
    if (v == 0)
        return "0";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
}

} // namespace

void checkCatalogFile(Context &c) {
    CatalogRules rules;
    rules.caseSensitive = c.caseSensitive;
    // Room for the records the header counts, as far as the tree's nodes can hold them (a
    // damaged header's count is not believed past that).
    const uint64_t fits = uint64_t(c.catalog.header.totalNodes) * c.catalog.nodeSize / 24;
    const size_t perKind = size_t(std::min<uint64_t>(c.catalog.header.leafRecords, fits) / 2 + 16);
    c.items.reserve(perKind);
    c.threads.reserve(perKind);
    c.entries.reserve(perKind);
    c.fileExtents.reserve(perKind);
    c.names.reserve(perKind * 24);
    walkTree(c, c.catalog, rules);
    checkThreads(c);
    checkOrphanedOverflow(c);
}

// Each indirect node's link count is the number of hard link files that name it; the links and
// their indirect node carry the thread flag, and the link-chain flag on all of them or on none.
void checkMultiLinkedFiles(Context &c) {
    std::map<uint32_t, std::vector<const CatalogItem *>> links; // link reference -> link files
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *item = c.items.get(e.cnid);
        if (!e.folder && item && item->hardLink)
            links[item->linkRef].push_back(item);
    }
    std::map<uint32_t, const CatalogItem *> inodes; // link reference -> indirect node file
    if (c.privateFolder) {
        for (const CatalogEntry &e : c.entries) {
            const CatalogItem *item = c.items.get(e.cnid);
            if (e.folder || e.parent != c.privateFolder || !item || !isIndirectNodeName(c.name(item->name)))
                continue;
            const std::u16string_view name = c.name(item->name);
            uint64_t number = 0;
            bool digits = true;
            for (size_t i = 5; i < name.size() && digits; ++i) {
                const char16_t ch = name[i];
                digits = ch >= u'0' && ch <= u'9' && number < 0xFFFFFFFFu / 10;
                number = number * 10 + uint32_t(ch - u'0');
            }
            if (digits && number <= 0xFFFFFFFFu)
                inodes.emplace(uint32_t(number), item);
        }
    }
    if (!links.empty() && !c.privateFolder) {
        c.fault(Severity::Major, "Missing private directory for hard links");
        return;
    }
    for (const auto &link : links) {
        if (link.first == 0 || !inodes.count(link.first)) {
            c.fault(Severity::Major, "Missing file indirect node");
            c.detail("(id = " + std::to_string(link.first) + ")");
        }
    }
    for (const auto &inode : inodes) {
        const auto found = links.find(inode.first);
        const size_t count = found == links.end() ? 0 : found->second.size();
        bool sound = inode.second->linkCount == count;
        const bool chained = inode.second->flags & hfs::kHFSHasLinkChainMask;
        auto flagsRight = [&](const CatalogItem *item) {
            return (item->flags & hfs::kHFSThreadExistsMask) &&
                   bool(item->flags & hfs::kHFSHasLinkChainMask) == chained;
        };
        if (count && !flagsRight(inode.second))
            sound = false;
        if (found != links.end())
            for (const CatalogItem *l : found->second)
                sound = sound && flagsRight(l);
        if (!sound)
            c.fault(Severity::Major, "Incorrect number of file hard links");
    }
}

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

// Walks the folders from the root. Each folder reached needs its thread; its items are counted
// against its valence (and, where it keeps one, its folder count); what the walk reaches is
// counted against the records found.
void checkCatalogHierarchy(Context &c) {
    const CatalogItem *root = c.items.get(hfs::kHFSRootFolderID);
    if (!root || !root->folder) {
        c.fault(Severity::Major, "Missing directory record (id = 2)");
        return;
    }
    // Items grouped by parent, each group in key order: the records' own order, unless the
    // keys were out of order.
    auto byParentId = [](const CatalogEntry &a, const CatalogEntry &b) { return a.parent < b.parent; };
    std::vector<CatalogEntry> sorted;
    if (!std::is_sorted(c.entries.begin(), c.entries.end(), byParentId)) {
        sorted = c.entries;
        std::stable_sort(sorted.begin(), sorted.end(), byParentId);
    }
    const std::vector<CatalogEntry> &byParent = sorted.empty() ? c.entries : sorted;
    std::unordered_map<uint32_t, std::pair<size_t, size_t>> children; // parent -> [begin, end) in byParent
    for (size_t i = 0; i < byParent.size();) {
        size_t j = i;
        while (j < byParent.size() && byParent[j].parent == byParent[i].parent)
            ++j;
        children.emplace(byParent[i].parent, std::make_pair(i, j));
        i = j;
    }

    auto threadMatches = [&](uint32_t cnid, const CatalogItem &item) {
        const CatalogThread *th = c.threads.get(cnid);
        if (!th)
            return;
        if (th->folderThread != item.folder || th->parent != item.parent ||
            c.name(th->name) != c.name(item.name))
            c.fault(Severity::Major,
                    "Thread record does not match its catalog record (id = " + std::to_string(cnid) + ")");
    };

    uint32_t filesReached = 0, foldersReached = 0;
    std::unordered_set<uint32_t> visited{hfs::kHFSRootFolderID};
    std::vector<uint32_t> stack{hfs::kHFSRootFolderID};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const CatalogItem &folder = *c.items.get(id);
        ++foldersReached;
        if (!c.threads.count(id))
            c.fault(Severity::Major, "Missing thread record (id = " + std::to_string(id) + ")");
        threadMatches(id, folder);

        uint32_t items = 0, subfolders = 0;
        std::vector<uint32_t> next;
        const auto range = children.find(id);
        if (range != children.end()) {
            for (size_t i = range->second.first; i < range->second.second; ++i) {
                const CatalogEntry &e = byParent[i];
                ++items;
                if (e.folder) {
                    ++subfolders;
                    const CatalogItem *sub = c.items.get(e.cnid);
                    if (visited.insert(e.cnid).second && sub && sub->folder)
                        next.push_back(e.cnid);
                    continue;
                }
                ++filesReached;
                const CatalogItem *file = c.items.get(e.cnid);
                if (file && !file->folder && file->parent == id)
                    threadMatches(e.cnid, *file);
            }
        }
        stack.insert(stack.end(), next.rbegin(), next.rend());

        if (folder.valence != items) {
            c.fault(Severity::Major, "Invalid directory item count");
            c.detail("(It should be " + std::to_string(items) + " instead of " +
                     std::to_string(folder.valence) + ")");
        }
        if (c.report.hfsx && !c.classic && !folder.hasFolderCount) {
            // HFSX folders keep their subfolder count, and say so in their flags.
            c.fault(Severity::Major, "HasFolderCount flag needs to be set (id = " + std::to_string(id) + ")");
            c.detail("(It should be " + hex(folder.flags | kHasFolderCountMask) + " instead of " +
                     hex(folder.flags) + ")");
        } else if (folder.hasFolderCount && folder.folderCountStored != subfolders) {
            c.fault(Severity::Major,
                    "Incorrect folder count in a directory (id = " + std::to_string(id) + ")");
            c.detail("(It should be " + std::to_string(subfolders) + " instead of " +
                     std::to_string(folder.folderCountStored) + ")");
        }
    }
    if (filesReached != c.fileCount) {
        c.fault(Severity::Major, "Invalid volume file count");
        c.detail("(It should be " + std::to_string(filesReached) + " instead of " +
                 std::to_string(c.fileCount) + ")");
    }
    if (foldersReached != c.folderCount) {
        c.fault(Severity::Major, "Invalid volume directory count");
        c.detail("(It should be " + std::to_string(foldersReached - 1) + " instead of " +
                 std::to_string(c.folderCount ? c.folderCount - 1 : 0) + ")");
    }
}

} // namespace hfscheck::detail
