// Clean-up, last pass before the records are written: the fields of the kept folder and file
// records that must agree with the rest of the catalog. BSD file types, link counts and hard-link
// chains (CleanupHardLinks.cpp laid the groups out), the attribute and security flags, the folder
// flags the format keeps clear, and the text encodings the volume header must list.
//
// Reads: d.items, d.inodeLinkCount, d.linkChains, d.attrOwners, d.securityOwners. Builds: the
// records' fields, patched in place in the record store; the encodings bitmap it returns.
// Frees: nothing.
#include "EngineContext.h"

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace catalogengine {

namespace {

constexpr quint32 kSymLinkType = 0x736C6E6B;    // 'slnk'
constexpr quint32 kSymLinkCreator = 0x72686170; // 'rhap'

// BSD file types (the upper four bits of the mode).
constexpr quint16 kTypeMask = 0170000;
constexpr quint16 kFifo = 0010000, kChar = 0020000, kDir = 0040000, kBlock = 0060000, kRegular = 0100000,
                  kSymLink = 0120000, kSocket = 0140000;

// Offsets in the data of a folder or file record.
constexpr int kFlags = 2, kFirstLink = 4, kCreateDate = 12, kPrevLink = 32, kNextLink = 36, kMode = 42,
              kSpecial = 44, kFileType = 48, kCreator = 52, kFolderFinderFlags = 56, kTextEncoding = 80;
// Folder flags the format keeps clear (locked, thread exists), and the link-chain flag, which on a
// folder marks a directory hard link's inode (kept only with the directory links it serves).
constexpr quint16 kFolderFlagsCleared = 0x0001 | 0x0002 | hfs::kHFSHasLinkChainMask;
constexpr quint16 kNameLocked = 0x1000; // Finder flag of the root folder the system refuses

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

quint64 fixRecordFields(Context &d) {
    const bool hfsx = d.vh.signature == hfs::kHFSXSigWord;
    // Creation dates a link may carry: the private folder's and the root's.
    const quint32 privateId = privateFolderOf(d);
    quint32 privateDate = 0, rootDate = 0;
    bool havePrivate = false;
    for (const auto &it : d.items) {
        if (it.cnid == privateId && it.type == hfs::kHFSPlusFolderRecord) {
            privateDate = be32(d.dataOf(it) + kCreateDate);
            havePrivate = true;
        } else if (it.cnid == hfs::kHFSRootFolderID) {
            rootDate = be32(d.dataOf(it) + kCreateDate);
        }
    }
    quint64 encodings = 0;
    d.forEachInStoreOrder([&](const quint32 i) {
        auto &it = d.items[i];
        char *data = d.dataOf(it);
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
            const Context::LinkChain *chain = sortedFind(d.linkChains, it.cnid);
            if (chain && chain->chained)
                flags |= hfs::kHFSHasLinkChainMask;
            else
                flags &= quint16(~hfs::kHFSHasLinkChainMask);
            const quint32 *inode = sortedFind(d.inodeLinkCount, it.cnid);
            const quint32 special = be32(data + kSpecial);
            if (inode) {
                put32(data + kSpecial, *inode);
                put32(data + kFirstLink, chain->first);
            } else if (chain) {
                put32(data + kPrevLink, chain->prev);
                put32(data + kNextLink, chain->next);
                const quint32 created = be32(data + kCreateDate);
                if (havePrivate && created != privateDate && created != rootDate)
                    put32(data + kCreateDate, privateDate);
            } else if (isLink(d, it) || type == kChar || type == kBlock) {
                // a link reference or a device number
            } else if (type == kRegular || special > 1) {
                put32(data + kSpecial, 1);
            }
        }
        put16(data + kMode, quint16((mode & ~kTypeMask) | type));
        flags = sortedHas(d.attrOwners, it.cnid) ? (flags | hfs::kHFSHasAttributesMask)
                                                 : (flags & ~hfs::kHFSHasAttributesMask);
        flags = sortedHas(d.securityOwners, it.cnid) ? (flags | hfs::kHFSHasSecurityMask)
                                                     : (flags & ~hfs::kHFSHasSecurityMask);
        put16(data + kFlags, flags);
        const int bit = hfs::encodingsBitmapBit(be32(data + kTextEncoding));
        if (bit >= 0)
            encodings |= quint64(1) << bit;
    });
    return encodings;
}

} // namespace catalogengine
