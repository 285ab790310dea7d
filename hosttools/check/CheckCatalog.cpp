// Catalog file: key rules in the volume's order, the leaf records (folders, files, threads), the
// volume name from the root folder's thread, hard links, and the hierarchy built from the records.
//
// The record pass keeps one compact entry per folder, file and thread (100,000 files need a few
// tens of megabytes); the hierarchy pass then matches threads with records, parents with folders,
// and counts each folder's items.
#include "CheckContext.h"

#include <cstring>

namespace hfscheck::detail {

namespace {

constexpr uint16_t kMaxCatalogKey = 516;
constexpr size_t kFolderSize = 88;
constexpr size_t kFileSize = 248;
constexpr uint16_t kHasFolderCountMask = 0x0010;
constexpr uint32_t kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732B; // 'hfs+'

// Decodes the name of a catalog key whose lengths were already checked.
size_t keyName(const uint8_t *key, uint16_t *out) {
    const size_t n = hfs::be16(key + 6);
    for (size_t i = 0; i < n; ++i)
        out[i] = hfs::be16(key + 8 + 2 * i);
    return n;
}

std::u16string nameAt(const uint8_t *p, size_t n) {
    std::u16string s(n, u'\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char16_t(hfs::be16(p + 2 * i));
    return s;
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

    int compare(const uint8_t *a, const uint8_t *b) const override {
        uint16_t na[255], nb[255];
        const size_t la = keyName(a, na), lb = keyName(b, nb);
        return hfs::compareCatalogKeys(hfs::be32(a + 2), na, la, hfs::be32(b + 2), nb, lb, caseSensitive);
    }

    void leafRecord(Context &c, const uint8_t *rec, size_t ks, size_t recLen, uint32_t node) override {
        const uint8_t *d = rec + ks;
        const size_t dlen = recLen - ks;
        const uint32_t parent = hfs::be32(rec + 2);
        const size_t nameLength = hfs::be16(rec + 6);
        if (dlen < 2) {
            c.nodeFault(Severity::Major, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
            return;
        }
        const int16_t type = int16_t(hfs::be16(d));
        switch (type) {
        case hfs::kHFSPlusFolderRecord:
        case hfs::kHFSPlusFileRecord: {
            const bool folder = type == hfs::kHFSPlusFolderRecord;
            if (dlen < (folder ? kFolderSize : kFileSize)) {
                c.nodeFault(Severity::Major, "Invalid record length", hfs::kHFSCatalogFileID, node);
                return;
            }
            const uint32_t cnid = hfs::be32(d + 8);
            const bool rootFolder =
                folder && cnid == hfs::kHFSRootFolderID && parent == hfs::kHFSRootParentID;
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
            item.name = nameAt(rec + 8, nameLength);
            item.folder = folder;
            item.node = node;
            if (folder) {
                item.valence = hfs::be32(d + 4);
                item.hasFolderCount = hfs::be16(d + 2) & kHasFolderCountMask;
                item.folderCountStored = hfs::be32(d + 84);
            } else {
                if (hfs::be32(d + 48) == kHardLinkType && hfs::be32(d + 52) == kHardLinkCreator)
                    item.linkRef = hfs::be32(d + 44);
                item.linkCount = hfs::be32(d + 44);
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
                    c.forks.push_back(std::move(fork));
                }
            }
            if (!c.items.emplace(cnid, std::move(item)).second) {
                c.nodeFault(Severity::Major, "Duplicate catalog node ID", hfs::kHFSCatalogFileID, node);
                c.detail("(id = " + std::to_string(cnid) + ")");
                return;
            }
            if (cnid > c.maxCnid)
                c.maxCnid = cnid;
            if (folder)
                ++c.folderCount;
            else
                ++c.fileCount;
            break;
        }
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
            t.name = nameAt(d + 10, threadNameLength);
            t.folderThread = type == hfs::kHFSPlusFolderThreadRecord;
            t.node = node;
            if (!c.threads.emplace(parent, std::move(t)).second) {
                c.nodeFault(Severity::Major, "Duplicate catalog node ID", hfs::kHFSCatalogFileID, node);
                return;
            }
            break;
        }
        default:
            c.nodeFault(Severity::Major, "Invalid catalog record type", hfs::kHFSCatalogFileID, node);
            break;
        }
    }
};

const std::u16string kPrivateFolderName = std::u16string(4, u'\0') + u"HFS+ Private Data";

} // namespace

std::string u16ToUtf8(const std::u16string &s) {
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

void checkCatalogFile(Context &c) {
    CatalogRules rules;
    rules.caseSensitive = c.caseSensitive;
    c.items.reserve(c.catalog.header.leafRecords / 2 + 16);
    c.threads.reserve(c.catalog.header.leafRecords / 2 + 16);
    walkTree(c, c.catalog, rules);
    for (Fork &f : c.forks)
        completeFork(c, f);
    for (const Fork &f : c.forks) {
        const auto it = c.items.find(f.fileId);
        checkForkExtents(c, f, it == c.items.end() ? std::to_string(f.fileId) : u16ToUtf8(it->second.name));
    }
    checkOrphanedOverflow(c);
}

void checkMultiLinkedFiles(Context &c) {
    for (const auto &entry : c.items) {
        if (entry.second.folder && entry.second.parent == hfs::kHFSRootFolderID &&
            entry.second.name == kPrivateFolderName)
            c.privateFolder = entry.first;
    }
    std::unordered_map<uint32_t, uint32_t> linksTo; // indirect node number -> links found
    for (const auto &entry : c.items)
        if (!entry.second.folder && entry.second.linkRef)
            ++linksTo[entry.second.linkRef];
    if (linksTo.empty())
        return;
    if (!c.privateFolder) {
        c.fault(Severity::Major, "Missing private directory for hard links");
        return;
    }
    std::unordered_map<uint32_t, const CatalogItem *> inodes;
    for (const auto &entry : c.items) {
        const CatalogItem &it = entry.second;
        if (it.folder || it.parent != c.privateFolder || it.name.size() < 6 ||
            it.name.compare(0, 5, u"iNode") != 0)
            continue;
        uint32_t number = 0;
        bool digits = true;
        for (size_t i = 5; i < it.name.size(); ++i) {
            if (it.name[i] < u'0' || it.name[i] > u'9') {
                digits = false;
                break;
            }
            number = number * 10 + uint32_t(it.name[i] - u'0');
        }
        if (digits)
            inodes[number] = &it;
    }
    for (const auto &link : linksTo) {
        const auto it = inodes.find(link.first);
        if (it == inodes.end()) {
            c.fault(Severity::Major, "Missing file indirect node");
            c.detail("(id = " + std::to_string(link.first) + ")");
            continue;
        }
        if (it->second->linkCount != link.second) {
            c.fault(Severity::Major, "Incorrect number of file hard links");
            c.detail("(It should be " + std::to_string(link.second) + " instead of " +
                     std::to_string(it->second->linkCount) + ")");
        }
    }
}

void checkCatalogHierarchy(Context &c) {
    const auto root = c.items.find(hfs::kHFSRootFolderID);
    if (root == c.items.end() || !root->second.folder) {
        c.fault(Severity::Major, "Missing directory record (id = 2)");
        return;
    }
    // Threads against records, both ways.
    for (const auto &entry : c.items) {
        const CatalogItem &it = entry.second;
        const auto th = c.threads.find(entry.first);
        if (th == c.threads.end() && c.classic && !it.folder)
            continue; // HFS files need no thread
        if (th == c.threads.end()) {
            c.fault(Severity::Major, "Missing thread record (id = " + std::to_string(entry.first) + ")");
            continue;
        }
        if (th->second.folderThread != it.folder || th->second.parent != it.parent ||
            th->second.name != it.name)
            c.fault(Severity::Major, "Invalid thread record (id = " + std::to_string(entry.first) + ")");
    }
    for (const auto &entry : c.threads) {
        if (c.items.count(entry.first) == 0)
            c.fault(Severity::Major, std::string(entry.second.folderThread ? "Missing directory record"
                                                                           : "Missing file record") +
                                         " (id = " + std::to_string(entry.first) + ")");
    }
    // Parents, and the item count of each folder.
    for (auto &entry : c.items) {
        CatalogItem &it = entry.second;
        if (entry.first == hfs::kHFSRootFolderID)
            continue;
        const auto parent = c.items.find(it.parent);
        if (parent == c.items.end() || !parent->second.folder) {
            c.fault(Severity::Major, "Missing directory record (id = " + std::to_string(it.parent) + ")");
            continue;
        }
        ++parent->second.children;
        if (it.folder)
            ++parent->second.subfolders;
    }
    for (const auto &entry : c.items) {
        const CatalogItem &it = entry.second;
        if (it.folder && it.valence != it.children) {
            c.fault(Severity::Major, "Invalid directory item count");
            c.detail("(It should be " + std::to_string(it.children) + " instead of " +
                     std::to_string(it.valence) + ")");
        }
        if (it.folder && it.hasFolderCount && it.folderCountStored != it.subfolders) {
            c.fault(Severity::Major, "Invalid folder count");
            c.detail("(It should be " + std::to_string(it.subfolders) + " instead of " +
                     std::to_string(it.folderCountStored) + ")");
        }
    }
    // Every folder must lead up to the root; a loop of folders reaches nothing.
    std::unordered_map<uint32_t, uint8_t> state; // 1: on the current path, 2: reaches the root
    state[hfs::kHFSRootFolderID] = 2;
    std::vector<uint32_t> path;
    for (const auto &entry : c.items) {
        if (!entry.second.folder || state.count(entry.first))
            continue;
        path.clear();
        uint32_t id = entry.first;
        bool loop = false;
        for (;;) {
            const auto st = state.find(id);
            if (st != state.end()) {
                loop = st->second == 1;
                break;
            }
            const auto it = c.items.find(id);
            if (it == c.items.end() || !it->second.folder)
                break; // a missing parent is reported above
            state[id] = 1;
            path.push_back(id);
            id = it->second.parent;
        }
        for (uint32_t p : path)
            state[p] = 2;
        if (loop) {
            c.fault(Severity::Major, "Invalid parent directory");
            c.detail("(id = " + std::to_string(entry.first) + ")");
        }
    }
}

} // namespace hfscheck::detail
