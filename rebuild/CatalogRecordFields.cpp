// The fields of the kept folder and file records that must agree with the rest of the catalog:
// BSD file types, link counts, hard-link groups and their link-chain flags, the attribute and
// folder-count flags, and the text encodings the volume header must list.
//
// Hard links: a link is a file whose Finder type and creator are 'hlnk' and 'hfs+'; its BSD
// special field names the indirect node file "iNode<N>" in the HFS+ private data folder. The
// indirect node file's link count is the number of links found. A link whose indirect node file
// is gone holds nothing and is dropped; an indirect node file no link points at becomes a plain
// file in the lost-data folder. Within one group the link-chain flag is either on every record or
// on none, as most of them have it (the indirect node file decides a tie).
#include "CatalogEngineImpl.h"

#include <algorithm>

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
constexpr int kFlags = 2, kMode = 42, kSpecial = 44, kFileType = 48, kCreator = 52, kTextEncoding = 80;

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

void checkHardLinks(Impl &d) {
    auto &items = d.items;
    d.inodeLinkCount.clear();
    d.linkChainFlag.clear();
    if (d.classic)
        return; // plain HFS has no hard links
    quint32 privateId = 0;
    for (const auto &it : items) {
        if (it.type == hfs::kHFSPlusFolderRecord && it.parent == hfs::kHFSRootFolderID &&
            it.name == kPrivateFolderName && (!privateId || it.cnid == d.privateDataId))
            privateId = it.cnid;
    }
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
        if (!inodes.count(ref))
            it.dropped = true; // a link to nothing
        else
            links[ref].push_back(i);
    }
    for (const auto &[ref, index] : inodes) {
        auto &inode = items[index];
        auto found = links.find(ref);
        if (found == links.end()) {
            // No link points at it any more: its content stays, as a plain file.
            inode.parent = d.lostItemId;
            inode.reparented = true;
            continue;
        }
        d.inodeLinkCount[inode.cnid] = quint32(found->second.size());
        const bool inodeChain = be16(inode.data.constData() + kFlags) & hfs::kHFSHasLinkChainMask;
        size_t with = inodeChain ? 1 : 0;
        for (size_t l : found->second)
            with += (be16(items[l].data.constData() + kFlags) & hfs::kHFSHasLinkChainMask) ? 1 : 0;
        const size_t members = found->second.size() + 1;
        const bool chain = 2 * with > members || (2 * with == members && inodeChain);
        d.linkChainFlag[inode.cnid] = chain;
        for (size_t l : found->second)
            d.linkChainFlag[items[l].cnid] = chain;
    }
}

quint64 fixRecordFields(Impl &d) {
    const bool hfsx = d.vh.signature == hfs::kHFSXSigWord;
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
            if (hfsx)
                flags |= hfs::kHFSHasFolderCountMask;
        } else {
            if (mode != 0)
                type = fileTypeFor(type, data);
            flags |= hfs::kHFSThreadExistsMask;
            const auto chain = d.linkChainFlag.find(it.cnid);
            if (chain != d.linkChainFlag.end() && chain->second)
                flags |= hfs::kHFSHasLinkChainMask;
            else
                flags &= quint16(~hfs::kHFSHasLinkChainMask);
            const auto inode = d.inodeLinkCount.find(it.cnid);
            const quint32 special = be32(data + kSpecial);
            if (inode != d.inodeLinkCount.end())
                put32(data + kSpecial, inode->second);
            else if (isLink(it) || type == kChar || type == kBlock)
                ; // a link reference or a device number
            else if (type == kRegular || special > 1)
                put32(data + kSpecial, 1);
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
