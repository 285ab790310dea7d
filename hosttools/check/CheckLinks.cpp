// Hard links: file links and their indirect nodes ("Checking multi-linked files."), directory links
// and directory inodes ("Checking multi-linked directories.").
//
// A file link is a file of type 'hlnk' and creator 'hfs+' whose BSD special field names its indirect
// node, "iNode<number>" in the file-link private folder. Old links count per indirect node against
// its link count. Chained links (flag 0x20) form a list from the indirect node's first link (its
// reserved1), through each link's next (its group field), each naming the one before it (its owner
// field); the list's length is the link count. Directory links ('fdrp', 'MACS') chain the same way
// from their directory inode "dir_<CNID>" in the directory-link private folder, whose first link is
// an inline attribute.
#include "CheckContext.h"

#include <algorithm>

namespace hfscheck::detail {

namespace {

constexpr uint32_t kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732B; // 'hfs+'
constexpr uint32_t kDirLinkType = 0x66647270;     // 'fdrp'
constexpr uint32_t kDirLinkCreator = 0x4D414353;  // 'MACS'
constexpr uint16_t kIsAliasMask = 0x8000;         // Finder flags
constexpr uint8_t kImmutableMask = 0x02;          // owner flags (UF_IMMUTABLE)
constexpr uint16_t kHasChildLinkMask = 0x0040;
constexpr uint16_t kStickyMode = 01000;

// The number after a prefix ("iNode123", "dir_45"), its leading digits; false when there are none.
bool numberAfter(std::u16string_view name, std::u16string_view prefix, uint32_t *number) {
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size())
        return false;
    uint64_t n = 0;
    size_t i = prefix.size();
    for (; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i)
        n = std::min<uint64_t>(n * 10 + uint32_t(name[i] - u'0'), UINT32_MAX + uint64_t(1));
    if (i == prefix.size() || n > UINT32_MAX)
        return false;
    *number = uint32_t(n);
    return true;
}

// Finds link records by CNID the way the verifier does, through their threads.
class ThreadLookup {
  public:
    explicit ThreadLookup(Context &c) : c(c) {}

    // The file or folder record of a CNID, or nullptr. A thread that leads to a record of another
    // CNID is a thread fault of its own.
    const CatalogItem *find(uint32_t cnid) {
        const CatalogThread *th = c.threads.get(cnid);
        if (!th)
            return nullptr;
        const CatalogItem *item = c.items.get(cnid);
        if (item && item->parent == th->parent && c.name(item->name) == c.name(th->name))
            return item;
        buildIndex();
        const auto found = index.find(keyOf(th->parent, c.name(th->name)));
        if (found == index.end())
            return nullptr;
        c.fault(Severity::Major, "Incorrect number of thread records");
        return nullptr;
    }

  private:
    static std::u16string keyOf(uint32_t parent, std::u16string_view name) {
        std::u16string key{char16_t(parent >> 16), char16_t(parent & 0xFFFF)};
        key.append(name);
        return key;
    }
    void buildIndex() {
        if (built)
            return;
        built = true;
        for (const CatalogEntry &e : c.entries)
            if (const CatalogItem *item = c.items.get(e.cnid))
                index.emplace(keyOf(e.parent, c.name(item->name)), e.cnid);
    }

    Context &c;
    bool built = false;
    std::unordered_map<std::u16string, uint32_t> index;
};

// A chain from an inode's first link: each link a file with the chain flag that names the inode and,
// as its previous link, the one before it; each met once; as many as the link count. The (inode,
// link) pairs met are added to `pairs`.
bool chainSound(Context &c, ThreadLookup &lookup, uint32_t first, uint32_t reference, uint32_t linkCount,
                bool directory, std::vector<std::pair<uint32_t, uint32_t>> &pairs) {
    if (first < hfs::kHFSFirstUserCatalogNodeID)
        return false;
    std::unordered_set<uint32_t> seen;
    uint32_t prev = 0, count = 0;
    for (uint32_t id = first; id != 0;) {
        if (!seen.insert(id).second)
            return false;
        const CatalogItem *link = lookup.find(id);
        if (!link || link->folder || !(link->flags & hfs::kHFSHasLinkChainMask) ||
            link->linkCount != reference || link->prevLink != prev)
            return false;
        const bool finderInfo = directory
                                    ? link->fdType == kDirLinkType && link->fdCreator == kDirLinkCreator
                                    : link->fdType == kHardLinkType && link->fdCreator == kHardLinkCreator;
        if (!finderInfo)
            c.fault(Severity::Major,
                    std::string(directory ? "Invalid finder info for directory hard link (id = "
                                          : "Invalid finder info for file hard link (id = ") +
                        std::to_string(id) + ")");
        pairs.push_back({reference, id});
        ++count;
        prev = id;
        id = link->nextLink;
    }
    return count == linkCount;
}

bool samePairs(std::vector<std::pair<uint32_t, uint32_t>> a, std::vector<std::pair<uint32_t, uint32_t>> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

} // namespace

// "Incorrect number of file hard links" is printed once a volume, whichever rule finds it.
void linkCountFault(Context &c) {
    if (c.links.messagePrinted) {
        c.silentFault(Severity::Major);
        return;
    }
    c.links.messagePrinted = true;
    c.fault(Severity::Major, "Incorrect number of file hard links");
}

void checkMultiLinkedFiles(Context &c) {
    LinkData &l = c.links;
    ThreadLookup lookup(c);
    std::unordered_map<uint32_t, uint32_t> oldLinks; // indirect node number -> links that name it
    std::vector<std::pair<uint32_t, uint32_t>> fromLinks, fromInodes;
    for (uint32_t cnid : l.linkFiles) {
        const CatalogItem *link = c.items.get(cnid);
        if (!link)
            continue;
        if (link->flags & hfs::kHFSHasLinkChainMask)
            fromLinks.push_back({link->linkRef, cnid});
        else if (!link->prevLink && !link->nextLink)
            ++oldLinks[link->linkRef];
    }
    std::unordered_map<uint32_t, uint32_t> oldInodes; // number -> link count
    if (l.privateFolder) {
        for (const CatalogEntry &e : c.entries) {
            const CatalogItem *inode = c.items.get(e.cnid);
            uint32_t number = 0;
            if (e.folder || e.parent != l.privateFolder || !inode || inode->parent != e.parent ||
                !numberAfter(c.name(inode->name), u"iNode", &number))
                continue;
            if (inode->linkCount == 0)
                linkCountFault(c);
            const bool chained = inode->flags & hfs::kHFSHasLinkChainMask;
            if (!chained && inode->firstLink == 0) {
                oldInodes[number] = inode->linkCount;
                continue;
            }
            if (!chained) {
                c.fault(Severity::Major,
                        "Incorrect flags for file inode (id = " + std::to_string(e.cnid) + ")");
                c.detail("(It should be " + hex0x(inode->flags | hfs::kHFSHasLinkChainMask) + " instead of " +
                         hex0x(inode->flags) + ")");
            }
            if (!chainSound(c, lookup, inode->firstLink, number, inode->linkCount, false, fromInodes))
                linkCountFault(c);
        }
    }
    bool oldSound = true;
    for (const auto &[number, links] : oldLinks) {
        const auto inode = oldInodes.find(number);
        oldSound = oldSound && links && inode != oldInodes.end() && inode->second == links;
    }
    for (const auto &[number, count] : oldInodes)
        oldSound = oldSound && count && oldLinks.count(number);
    if (!oldSound || !samePairs(fromLinks, fromInodes))
        linkCountFault(c);
}

bool directoryLinksSuspected(const Context &c) {
    return c.links.dirPrivateValence > 0 || !c.links.directoryLinks.empty() || c.links.folderWithChainFlag;
}

// Directory inodes in their private folder, named by their CNID, with their chains of links; every
// directory link an alias the Finder can't change, under folders that say they hold one; no folder
// reached again through a link. A fault that stops the check is raised when the pass has ended.
void checkMultiLinkedDirectories(Context &c) {
    const LinkData &l = c.links;
    ThreadLookup lookup(c);
    bool stop = false;
    if (!l.dirPrivateFolder) {
        c.fault(Severity::Fatal, "Missing private directory for directory hard links");
        stop = true;
    } else if (const CatalogItem *dir = c.items.get(l.dirPrivateFolder);
               dir && (!(dir->ownerFlags & kImmutableMask) || !(dir->mode & kStickyMode))) {
        c.fault(Severity::Major, "Incorrect permissions for private directory");
    }
    std::vector<std::pair<uint32_t, uint32_t>> fromInodes, fromLinks;
    bool countFault = false;
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *inode = c.items.get(e.cnid);
        if (!e.folder || !inode || inode->parent != e.parent ||
            !((inode->flags & hfs::kHFSHasLinkChainMask) ||
              (l.dirPrivateFolder && e.parent == l.dirPrivateFolder)))
            continue;
        const std::string id = std::to_string(e.cnid);
        if (l.dirPrivateFolder && e.parent != l.dirPrivateFolder) {
            c.fault(Severity::Fatal, "Invalid parent for directory inode (id = " + id + ")");
            c.shouldBe(l.dirPrivateFolder, e.parent);
            stop = true;
        }
        const std::string name = u16ToUtf8(c.name(inode->name));
        if (name != "dir_" + id) {
            c.fault(Severity::Fatal, "Invalid name for directory inode (id = " + id + ")");
            c.detail("(It should be dir_" + id + " instead of " + name + ")");
            stop = true;
        }
        uint32_t first = 0;
        const auto attr = l.firstLinkAttributes.find(e.cnid);
        const bool hasFirst =
            attr != l.firstLinkAttributes.end() &&
            numberAfter(std::u16string(attr->second.begin(), attr->second.end()), u"", &first);
        if (inode->linkCount == 0 || !hasFirst ||
            !chainSound(c, lookup, first, e.cnid, inode->linkCount, true, fromInodes))
            countFault = true;
        if (!(inode->flags & hfs::kHFSHasLinkChainMask)) {
            c.fault(Severity::Major, "Incorrect flags for directory inode (id = " + id + ")");
            c.detail("(It should be " + hex0x(inode->flags | hfs::kHFSHasLinkChainMask) + " instead of " +
                     hex0x(inode->flags) + ")");
        }
    }
    for (uint32_t cnid : l.directoryLinks) {
        const CatalogItem *link = c.items.get(cnid);
        if (!link || link->fdType != kDirLinkType || link->fdCreator != kDirLinkCreator)
            continue;
        fromLinks.push_back({link->linkCount, cnid});
        const std::string id = std::to_string(cnid);
        if (!(link->fdFlags & kIsAliasMask))
            c.fault(Severity::Major, "Invalid finder info for directory hard link (id = " + id + ")");
        if (!(link->ownerFlags & kImmutableMask)) {
            c.fault(Severity::Major, "Incorrect owner flags for directory hard link (id = " + id + ")");
            c.detail("(It should be " + hex0x(link->ownerFlags | kImmutableMask) + " instead of " +
                     hex0x(link->ownerFlags) + ")");
        }
        // Every folder above a directory link says it holds one.
        uint32_t depth = 0;
        for (uint32_t up = link->parent; up != hfs::kHFSRootFolderID && up != l.dirPrivateFolder; ++depth) {
            const CatalogItem *folder = lookup.find(up);
            if (!folder || !folder->folder || depth > c.entries.size()) {
                c.fault(Severity::Major, "Bad parent directory hierarchy (id = " + std::to_string(up) + ")");
                break;
            }
            if (!(folder->flags & kHasChildLinkMask)) {
                c.fault(Severity::Major,
                        "Incorrect flags for directory hard link ancestor (id = " + std::to_string(up) + ")");
                c.detail("(It should be " + hex0x(folder->flags | kHasChildLinkMask) + " instead of " +
                         hex0x(folder->flags) + ")");
            }
            up = folder->parent;
        }
    }
    if (countFault || !samePairs(fromLinks, fromInodes))
        c.fault(Severity::Major, "Incorrect number of directory hard links");

    // Folders and directory links from the root: no folder may be met again on its own path.
    std::unordered_map<uint32_t, std::vector<uint32_t>> below; // folder -> folders and linked inodes in it
    for (const CatalogEntry &e : c.entries) {
        const CatalogItem *item = c.items.get(e.cnid);
        if (e.folder)
            below[e.parent].push_back(e.cnid);
        else if (item && (item->flags & hfs::kHFSHasLinkChainMask) && item->fdType == kDirLinkType &&
                 item->fdCreator == kDirLinkCreator)
            below[e.parent].push_back(item->linkCount);
    }
    std::unordered_map<uint32_t, uint8_t> state; // 1: on the path, 2: done
    std::vector<std::pair<uint32_t, size_t>> path{{hfs::kHFSRootFolderID, 0}};
    state[hfs::kHFSRootFolderID] = 1;
    while (!path.empty() && !stop) {
        auto &[folder, next] = path.back();
        const auto it = below.find(folder);
        if (it == below.end() || next >= it->second.size()) {
            state[folder] = 2;
            path.pop_back();
            continue;
        }
        const uint32_t child = it->second[next++];
        uint8_t &s = state[child];
        if (s == 1) {
            c.fault(Severity::Fatal, "Loop in directory hierarchy");
            stop = true;
        } else if (s == 0) {
            s = 1;
            path.push_back({child, 0});
        }
    }
    if (stop)
        c.stop();
}

} // namespace hfscheck::detail
