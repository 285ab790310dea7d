// Raw catalog, thread and extents overflow records, the journal info block and the header of an
// empty journal.
#include "CatalogRecords.h"

#include <cstring>

namespace hfswriter {

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;
using hfs::put64;

// Lays records out field by field at fixed byte offsets, big-endian except for the journal header.
// catalogRecord and threadRecord both start from catalogKey and append their data after it, while
// parseCatalogRecord takes apart what catalogRecord builds. Extent lists are written as eight
// descriptor slots, with unused ones left zero. The journal functions stand apart from the
// records, and the header depends on journalChecksum being run over its finished fields.
std::u16string privateDataFolderName() {
    return std::u16string(4, u'\0') + u"HFS+ Private Data";
}

QByteArray catalogKey(uint32_t parent, const std::u16string &name) {
    QByteArray k(int(8 + 2 * name.size()), '\0');
    auto *p = reinterpret_cast<uint8_t *>(k.data());
    // The stored key length leaves out its own two bytes: a three-unit name gives 6 + 6 = 12 in a
    // key of 14 bytes.
    put16(p, uint16_t(6 + 2 * name.size()));
    put32(p + 2, parent);
    put16(p + 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        put16(p + 8 + 2 * i, uint16_t(name[i]));
    return k;
}

QByteArray catalogRecord(const CatalogEntry &e) {
    QByteArray r = catalogKey(e.parent, e.name);
    const int keyBytes = r.size();
    r.resize(keyBytes + (e.folder ? 88 : 248));
    // The pointer is taken after the resize, which may move the buffer. The added bytes are then
    // cleared because resize doesn't initialise them.
    auto *d = reinterpret_cast<uint8_t *>(r.data()) + keyBytes;
    std::memset(d, 0, size_t(r.size() - keyBytes));
    put16(d, uint16_t(e.folder ? hfs::kHFSPlusFolderRecord : hfs::kHFSPlusFileRecord));
    put16(d + 2, e.flags);
    put32(d + 4, e.folder ? e.valence : 0);
    put32(d + 8, e.cnid);
    put32(d + 12, e.createDate);
    put32(d + 16, e.contentModDate);
    put32(d + 20, e.attributeModDate);
    put32(d + 24, e.accessDate);
    put32(d + 28, e.backupDate);
    put32(d + 32, e.owner);
    put32(d + 36, e.group);
    d[40] = e.adminFlags;
    d[41] = e.ownerFlags;
    put16(d + 42, e.mode);
    put32(d + 44, e.special);
    std::memcpy(d + 48, e.info, 32);
    put32(d + 80, e.textEncoding);
    if (e.folder) {
        // Without the flag the stored count is zero, whatever the entry holds.
        put32(d + 84, (e.flags & kHasFolderCountMask) ? e.folderCount : 0);
    } else {
        std::memcpy(d + 88, e.dataFork, 80);
        std::memcpy(d + 168, e.resourceFork, 80);
    }
    return r;
}

QByteArray threadRecord(const CatalogEntry &e) {
    // The name in the key is empty, so the item's CNID alone finds the thread; its data then gives
    // the parent and name that form the key of the folder or file record.
    QByteArray r = catalogKey(e.cnid, std::u16string());
    const int keyBytes = r.size();
    r.resize(keyBytes + 10 + int(2 * e.name.size()));
    auto *d = reinterpret_cast<uint8_t *>(r.data()) + keyBytes;
    put16(d, uint16_t(e.folder ? hfs::kHFSPlusFolderThreadRecord : hfs::kHFSPlusFileThreadRecord));
    put16(d + 2, 0);
    put32(d + 4, e.parent);
    put16(d + 8, uint16_t(e.name.size()));
    for (size_t i = 0; i < e.name.size(); ++i)
        put16(d + 10 + 2 * i, uint16_t(e.name[i]));
    return r;
}

bool parseCatalogRecord(const uint8_t *rec, size_t len, CatalogEntry *e) {
    // Eight bytes cover the key length, parent and name length read before any further check.
    if (len < 8)
        return false;
    const size_t keyLength = be16(rec);
    const size_t nameLength = be16(rec + 6);
    // The name must fit inside the key and the key inside the record, so the name loop stays in
    // bounds and the subtraction for `dlen` can't wrap. A key longer than its name needs is
    // accepted, which is why the data is located by key length.
    if (keyLength < 6 || nameLength > 255 || 6 + 2 * nameLength > keyLength || keyLength + 2 > len)
        return false;
    const uint8_t *d = rec + 2 + keyLength;
    const size_t dlen = len - 2 - keyLength;
    if (dlen < 2)
        return false;
    const int16_t type = int16_t(be16(d));
    // Thread records fail here, as do folder or file records with too little data; longer data
    // passes and its tail is ignored. Nothing has been stored in `*e` before this point.
    if (!(type == hfs::kHFSPlusFolderRecord && dlen >= 88) &&
        !(type == hfs::kHFSPlusFileRecord && dlen >= 248))
        return false;
    e->folder = type == hfs::kHFSPlusFolderRecord;
    e->parent = be32(rec + 2);
    e->name.resize(nameLength);
    for (size_t i = 0; i < nameLength; ++i)
        e->name[i] = char16_t(be16(rec + 8 + 2 * i));
    e->flags = be16(d + 2);
    e->valence = e->folder ? be32(d + 4) : 0;
    e->cnid = be32(d + 8);
    e->createDate = be32(d + 12);
    e->contentModDate = be32(d + 16);
    e->attributeModDate = be32(d + 20);
    e->accessDate = be32(d + 24);
    e->backupDate = be32(d + 28);
    e->owner = be32(d + 32);
    e->group = be32(d + 36);
    e->adminFlags = d[40];
    e->ownerFlags = d[41];
    e->mode = be16(d + 42);
    e->special = be32(d + 44);
    std::memcpy(e->info, d + 48, 32);
    e->textEncoding = be32(d + 80);
    if (e->folder) {
        e->folderCount = be32(d + 84);
        std::memset(e->dataFork, 0, 80);
        std::memset(e->resourceFork, 0, 80);
    } else {
        e->folderCount = 0;
        std::memcpy(e->dataFork, d + 88, 80);
        std::memcpy(e->resourceFork, d + 168, 80);
    }
    return true;
}

void putForkData(uint8_t *raw, uint64_t logicalSize, uint32_t clumpSize, uint32_t totalBlocks,
                 const hfs::Extent *extents, size_t count) {
    std::memset(raw, 0, 80);
    put64(raw, logicalSize);
    put32(raw + 8, clumpSize);
    put32(raw + 12, totalBlocks);
    // Extents past the eighth are dropped, while `totalBlocks` is written as the caller gave it.
    for (size_t i = 0; i < count && i < 8; ++i) {
        put32(raw + 16 + 8 * i, extents[i].startBlock);
        put32(raw + 20 + 8 * i, extents[i].blockCount);
    }
}

QByteArray extentRecord(uint32_t fileID, uint8_t forkType, uint32_t startBlock, const hfs::Extent *extents,
                        size_t count) {
    QByteArray r(12 + 64, '\0');
    auto *p = reinterpret_cast<uint8_t *>(r.data());
    // Ten bytes follow the length field: fork type, a zero pad byte, file ID and start block. The
    // descriptors therefore begin at offset 12.
    put16(p, 10);
    p[2] = forkType;
    put32(p + 4, fileID);
    put32(p + 8, startBlock);
    for (size_t i = 0; i < count && i < 8; ++i) {
        put32(p + 12 + 8 * i, extents[i].startBlock);
        put32(p + 16 + 8 * i, extents[i].blockCount);
    }
    return r;
}

uint32_t journalChecksum(const uint8_t *p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum = (sum << 8) ^ (sum + p[i]);
    return ~sum;
}

QByteArray emptyJournalHeader(uint64_t journalBytes, uint32_t sectorSize) {
    QByteArray h(int(sectorSize), '\0');
    auto *p = reinterpret_cast<uint8_t *>(h.data());
    // Stores the low byte first by shifting, so the result is the same on any host.
    auto le = [p](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            p[at + i] = uint8_t(v >> (8 * i));
    };
    le(0, 0x4a4e4c78, 4);  // magic
    le(4, 0x12345678, 4);  // endian
    le(8, sectorSize, 8);  // start: just after the header
    le(16, sectorSize, 8); // end = start: empty
    le(24, journalBytes, 8);
    le(32, 4096, 4); // block list header size
    le(40, sectorSize, 4);
    // Computed last, over the filled fields and with its own four bytes still zero; a covered
    // field changed afterwards would no longer match the sum.
    le(36, journalChecksum(p, sizeof(hfs::journal_header)), 4);
    return h;
}

QByteArray journalInfoBlock(uint64_t journalOffset, uint64_t journalBytes, uint32_t blockSize) {
    QByteArray b(int(blockSize), '\0');
    auto *p = reinterpret_cast<uint8_t *>(b.data());
    // These fields are big-endian, unlike the journal header's. Bytes 4 to 35 stay zero, and the
    // last field ends at byte 52, so the block must be at least that long.
    put32(p, kJournalInFSMask);
    put64(p + 36, journalOffset);
    put64(p + 44, journalBytes);
    return b;
}

} // namespace hfswriter
