// The fields of the kept folder and file records that must agree with the rest of the catalog:
// BSD file types, link counts, hard-link groups and their chains, the attribute and folder-count
// flags, the folder flags the format keeps clear, and the text encodings the volume header must
// list.
//
// Hard links: a link is a file whose Finder type and creator are 'hlnk' and 'hfs+'; its BSD
// special field names the indirect node file "iNode<N>" in the HFS+ private data folder. The
// indirect node file's link count is the number of links found. A link holds no data: one whose
// indirect node file is gone holds nothing and is dropped, unless its data fork holds blocks (then
// it is a file whose Finder information was damaged, kept as a plain file); an indirect node file
// no link points at becomes a plain file in the lost-data folder. Within one group the link-chain
// flag is either on every record or on none, as most of them have it (the indirect node file
// decides a tie). A chained group is laid out again in CNID order: the indirect node file names
// the first link, each link its previous and next (BSD owner and group fields); a group without
// the flag has none of these fields set. A link's creation date is the private folder's (or the
// root's), as the system checks it.
#include "CatalogEngineImpl.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace catalogengine;
using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace {

using Impl = CatalogRebuild::Impl;

constexpr quint32 kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr quint32 kHardLinkCreator = 0x6866732B; // 'hfs+'
constexpr quint32 kSymLinkType = 0x736C6E6B;     // 'slnk'
constexpr quint32 kSymLinkCreator = 0x72686170;  // 'rhap'

// BSD file types (the upper four bits of the mode).
constexpr quint16 kTypeMask = 0170000;
constexpr quint16 kFifo = 0010000, kChar = 0020000, kDir = 0040000, kBlock = 0060000, kRegular = 0100000,
                  kSymLink = 0120000, kSocket = 0140000, kWhiteout = 0160000;

// Offsets in the data of a folder or file record.
constexpr int kFlags = 2, kFirstLink = 4, kCreateDate = 12, kPrevLink = 32, kNextLink = 36, kMode = 42,
              kSpecial = 44, kFileType = 48, kCreator = 52, kFolderFinderFlags = 56, kTextEncoding = 80,
              kDataFork = 88;
// Folder flags the format keeps clear (locked, thread exists), and the link-chain flag, which on a
// folder marks a directory hard link's inode (kept only with the directory links it serves).
constexpr quint16 kFolderFlagsCleared = 0x0001 | 0x0002 | hfs::kHFSHasLinkChainMask;
constexpr quint16 kNameLocked = 0x1000; // Finder flag of the root folder the system refuses

const std::u16string kPrivateFolderName = std::u16string(4, u'\0') + u"HFS+ Private Data";

bool isLink(const Impl::Item &it) {
    return it.type == hfs::kHFSPlusFileRecord && be32(it.data.constData() + kFileType) == kHardLinkType &&
           be32(it.data.constData() + kCreator) == kHardLinkCreator;
}

// The link reference of an indirect node file's name ("iNode123"), 0 when it is not one.
quint32 inodeNumber(const std::u16string &name) {
    static const std::u16string prefix = u"iNode";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.compare(0, 5, prefix) != 0)
        return 0;
    quint64 n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9')
            return 0;
        n = n * 10 + quint64(name[i] - u'0');
    }
    return n <= 0xFFFFFFFFu ? quint32(n) : 0;
}

// The HFS+ private data folder among the items (the one the scan found first), 0 when none.
quint32 privateFolderOf(const Impl &d) {
    quint32 id = 0;
    for (const auto &it : d.items) {
        if (it.type == hfs::kHFSPlusFolderRecord && it.parent == hfs::kHFSRootFolderID &&
            it.name == kPrivateFolderName && (!id || it.cnid == d.privateDataId))
            id = it.cnid;
    }
    return id;
}

bool dataForkHoldsBlocks(const Impl::Item &it) {
    return be32(it.data.constData() + kDataFork + 12) != 0;
}

quint16 fileTypeFor(quint16 type, const char *data) {
    switch (type) {
    case kFifo:
    case kChar:
    case kBlock:
    case kRegular:
    case kSymLink:
    case kSocket:
        return type;
    default:
        // No such type for a file: a symbolic link by its Finder information, else a regular file.
        return be32(data + kFileType) == kSymLinkType && be32(data + kCreator) == kSymLinkCreator ? kSymLink
                                                                                                  : kRegular;
    }
}

} // namespace

namespace catalogengine {

void emptyHardLinkForks(Impl &d) {
    if (d.classic)
        return;
    const quint32 privateId = privateFolderOf(d);
    std::set<quint32> refs;
    for (const auto &it : d.items)
        if (privateId && it.type == hfs::kHFSPlusFileRecord && it.parent == privateId && inodeNumber(it.name))
            refs.insert(inodeNumber(it.name));
    for (auto &it : d.items) {
        if (!isLink(it) || !refs.count(be32(it.data.constData() + kSpecial)))
            continue;
        static const char zeros[80] = {};
        if (std::memcmp(it.data.constData() + kDataFork, zeros, sizeof zeros) != 0)
            std::memcpy(it.data.data() + kDataFork, zeros, sizeof zeros);
    }
}

void checkHardLinks(Impl &d) {
    auto &items = d.items;
    d.inodeLinkCount.clear();
    d.linkChains.clear();
    if (d.classic)
        return; // plain HFS has no hard links
    const quint32 privateId = privateFolderOf(d);
    std::map<quint32, size_t> inodes; // link reference -> item
    if (privateId) {
        for (size_t i = 0; i < items.size(); ++i) {
            const auto &it = items[i];
            const quint32 ref =
                it.type == hfs::kHFSPlusFileRecord && it.parent == privateId ? inodeNumber(it.name) : 0;
            if (ref && !inodes.count(ref))
                inodes[ref] = i;
        }
    }
    std::map<quint32, std::vector<size_t>> links; // link reference -> links
    for (size_t i = 0; i < items.size(); ++i) {
        auto &it = items[i];
        if (!isLink(it))
            continue;
        const quint32 ref = be32(it.data.constData() + kSpecial);
        if (inodes.count(ref)) {
            links[ref].push_back(i);
        } else if (dataForkHoldsBlocks(it)) {
            // Data of its own: a file whose Finder information says link, kept as a plain file.
            put32(it.data.data() + kFileType, 0);
            put32(it.data.data() + kCreator, 0);
        } else {
            it.dropped = true; // a link to nothing
        }
    }
    // Files in the private folder named like indirect node files that serve no group (a second
    // file of one number, an unreadable number) are plain files: the system would count them.
    std::set<size_t> serving;
    for (const auto &[ref, index] : inodes)
        if (links.count(ref))
            serving.insert(index);
    for (size_t i = 0; i < items.size(); ++i) {
        auto &it = items[i];
        if (privateId && it.type == hfs::kHFSPlusFileRecord && it.parent == privateId && !serving.count(i) &&
            it.name.compare(0, 5, u"iNode") == 0) {
            it.parent = d.lostItemId;
            it.reparented = true;
        }
    }
    for (const auto &[ref, index] : inodes) {
        auto found = links.find(ref);
        if (found == links.end())
            continue;
        auto &inode = items[index];
        std::vector<size_t> &group = found->second;
        std::sort(group.begin(), group.end(), [&](size_t a, size_t b) { return items[a].cnid < items[b].cnid; });
        d.inodeLinkCount[inode.cnid] = quint32(group.size());
        const bool inodeChain = be16(inode.data.constData() + kFlags) & hfs::kHFSHasLinkChainMask;
        size_t with = inodeChain ? 1 : 0;
        for (size_t l : group)
            with += (be16(items[l].data.constData() + kFlags) & hfs::kHFSHasLinkChainMask) ? 1 : 0;
        const size_t members = group.size() + 1;
        const bool chain = 2 * with > members || (2 * with == members && inodeChain);
        d.linkChains[inode.cnid] = {chain, chain ? items[group.front()].cnid : 0, 0, 0};
        for (size_t k = 0; k < group.size(); ++k) {
            Impl::LinkChain c;
            c.chained = chain;
            if (chain) {
                c.prev = k > 0 ? items[group[k - 1]].cnid : 0;
                c.next = k + 1 < group.size() ? items[group[k + 1]].cnid : 0;
            }
            d.linkChains[items[group[k]].cnid] = c;
        }
    }
}

quint64 fixRecordFields(Impl &d) {
    const bool hfsx = d.vh.signature == hfs::kHFSXSigWord;
    // Creation dates a link may carry: the private folder's and the root's.
    const quint32 privateId = privateFolderOf(d);
    quint32 privateDate = 0, rootDate = 0;
    bool havePrivate = false;
    for (const auto &it : d.items) {
        if (it.cnid == privateId && it.type == hfs::kHFSPlusFolderRecord) {
            privateDate = be32(it.data.constData() + kCreateDate);
            havePrivate = true;
        } else if (it.cnid == hfs::kHFSRootFolderID) {
            rootDate = be32(it.data.constData() + kCreateDate);
        }
    }
    quint64 encodings = 0;
    for (auto &it : d.items) {
        char *data = it.data.data();
        quint16 flags = be16(data + kFlags);
        const quint16 mode = be16(data + kMode);
        quint16 type = mode & kTypeMask;
        // A mode of 0 means permissions were never set (the system uses its defaults); any other
        // mode must carry a type that fits the record kind.
        if (it.type == hfs::kHFSPlusFolderRecord) {
            if (mode != 0)
                type = kDir;
            flags &= quint16(~kFolderFlagsCleared);
            if (hfsx)
                flags |= hfs::kHFSHasFolderCountMask;
            if (it.cnid == hfs::kHFSRootFolderID && (be16(data + kFolderFinderFlags) & kNameLocked))
                put16(data + kFolderFinderFlags, quint16(be16(data + kFolderFinderFlags) & ~kNameLocked));
        } else {
            if (mode != 0)
                type = fileTypeFor(type, data);
            flags |= hfs::kHFSThreadExistsMask;
            const auto chain = d.linkChains.find(it.cnid);
            const bool member = chain != d.linkChains.end();
            if (member && chain->second.chained)
                flags |= hfs::kHFSHasLinkChainMask;
            else
                flags &= quint16(~hfs::kHFSHasLinkChainMask);
            const auto inode = d.inodeLinkCount.find(it.cnid);
            const quint32 special = be32(data + kSpecial);
            if (inode != d.inodeLinkCount.end()) {
                put32(data + kSpecial, inode->second);
                put32(data + kFirstLink, chain->second.first);
            } else if (member) {
                put32(data + kPrevLink, chain->second.prev);
                put32(data + kNextLink, chain->second.next);
                const quint32 created = be32(data + kCreateDate);
                if (havePrivate && created != privateDate && created != rootDate)
                    put32(data + kCreateDate, privateDate);
            } else if (isLink(it) || type == kChar || type == kBlock) {
                // a link reference or a device number
            } else if (type == kRegular || special > 1) {
                put32(data + kSpecial, 1);
            }
        }
        put16(data + kMode, quint16((mode & ~kTypeMask) | type));
        flags = d.attrOwners.count(it.cnid) ? (flags | hfs::kHFSHasAttributesMask)
                                            : (flags & ~hfs::kHFSHasAttributesMask);
        flags = d.securityOwners.count(it.cnid) ? (flags | hfs::kHFSHasSecurityMask)
                                                : (flags & ~hfs::kHFSHasSecurityMask);
        put16(data + kFlags, flags);
        const int bit = hfs::encodingsBitmapBit(be32(data + kTextEncoding));
        if (bit >= 0)
            encodings |= quint64(1) << bit;
    }
    return encodings;
}

} // namespace catalogengine
