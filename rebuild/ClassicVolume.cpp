// Plain HFS volumes read into the catalog engine: the master directory block as the engine's
// header, and HFS catalog and extents records in the engine's HFS Plus record form.
//
// An HFS folder or file record becomes the HFS Plus record the clean-up knows (IDs, dates, flags,
// valence, forks with three extents), followed by the HFS record's own bytes, which the tree
// writer (ClassicTrees.cpp) takes back, patched with what the clean-up changed. Names stay Mac
// Roman bytes, one byte a UTF-16 unit, so that they come back unchanged.
#include "ClassicEngine.h"

#include "BTreeImage.h"
#include "DiskIO.h"
#include "HeaderCopies.h"

#include <algorithm>
#include <cstring>

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace classicengine {

namespace {

// Offsets in the master directory block (on-disk order).
constexpr int kAtrb = 10, kNmFls = 12, kVBMSt = 14, kNmAlBlks = 18, kAlBlkSiz = 20, kAlBlSt = 28,
              kNxtCNID = 30, kFreeBks = 34, kNmRtDirs = 82, kFilCnt = 84, kDirCnt = 88, kEmbedSig = 124,
              kXTFlSize = 130, kXTExtRec = 134, kCTFlSize = 146, kCTExtRec = 150;

// Offsets in an HFS file record.
constexpr int kFileFlags = 2, kFileID = 20, kDataLogical = 26, kDataPhysical = 30, kRsrcLogical = 36,
              kRsrcPhysical = 40, kFileCreate = 44, kFileModify = 48, kFileBackup = 52, kDataExtents = 74,
              kRsrcExtents = 86;

// The three extents of an HFS extent record, in use order; false when a used one follows an empty one
// or one leaves the volume.
bool readExtents(const uint8_t *p, quint32 totalBlocks, hfs::HFSPlusExtentDescriptor out[8], quint32 *sum) {
    bool ended = false;
    *sum = 0;
    for (int i = 0; i < 8; ++i)
        out[i] = {0, 0};
    for (int i = 0; i < 3; ++i) {
        const quint32 start = be16(p + 4 * i), count = be16(p + 4 * i + 2);
        if (count == 0) {
            ended = true;
            continue;
        }
        if (ended || start + count > totalBlocks)
            return false;
        out[i] = {start, count};
        *sum += count;
    }
    return true;
}

quint32 forkBlocks(const uint8_t *raw512, int sizeAt, quint32 blockSize) {
    return blockSize ? be32(raw512 + sizeAt) / blockSize : 0;
}

void forkFromMdb(const uint8_t *raw512, int sizeAt, int extentsAt, quint32 blockSize, hfs::HFSPlusForkData &f) {
    f = {};
    f.logicalSize = be32(raw512 + sizeAt);
    f.totalBlocks = forkBlocks(raw512, sizeAt, blockSize);
    for (int i = 0; i < 3; ++i) {
        f.extents[i].startBlock = be16(raw512 + extentsAt + 4 * i);
        f.extents[i].blockCount = be16(raw512 + extentsAt + 4 * i + 2);
    }
}

// One HFS fork (logical size, physical size, three extents) as HFS Plus fork data (80 bytes).
bool forkToPlus(const uint8_t *hfsRecord, int logicalAt, int physicalAt, int extentsAt,
                const CatalogRebuild::Impl &d, uint8_t *raw80) {
    const quint32 logical = be32(hfsRecord + logicalAt), physical = be32(hfsRecord + physicalAt);
    if (logical > physical || physical % d.blockSize)
        return false;
    hfs::HFSPlusForkData f{};
    quint32 sum = 0;
    if (!readExtents(hfsRecord + extentsAt, d.totalBlocks, f.extents, &sum))
        return false;
    f.logicalSize = logical;
    f.totalBlocks = physical / d.blockSize;
    if (sum > f.totalBlocks || f.totalBlocks > d.totalBlocks)
        return false;
    catalogengine::forkToRaw(f, raw80);
    return true;
}

} // namespace

bool isPlainHfsMdb(const uint8_t *raw) {
    // A wrapper's embed signature may be damaged: an embedded extent marks one too.
    return raw[0] == 'B' && raw[1] == 'D' && be16(raw + kEmbedSig) != hfs::kHFSPlusSigWord &&
           be16(raw + kEmbedSig) != hfs::kHFSXSigWord && be16(raw + kEmbedSig + 4) == 0;
}

bool mdbIsSound(const uint8_t *raw, quint64 volumeBytes) {
    if (!isPlainHfsMdb(raw))
        return false;
    const quint32 bs = be32(raw + kAlBlkSiz), blocks = be16(raw + kNmAlBlks);
    const quint64 allocStart = quint64(be16(raw + kAlBlSt)) * 512;
    const quint64 bitmapSectors = (quint64(blocks) + 4095) / 4096;
    if (bs < 512 || bs % 512 || blocks == 0 || be16(raw + kFreeBks) > blocks)
        return false;
    // The bitmap lies between the master directory block and the allocation blocks, and the
    // allocation blocks end before the alternate master directory block.
    if (be16(raw + kVBMSt) < 3 || quint64(be16(raw + kVBMSt)) + bitmapSectors > allocStart / 512)
        return false;
    if (volumeBytes < 1024 || allocStart + quint64(blocks) * bs > volumeBytes - 1024)
        return false;
    for (int file : {0, 1}) {
        const int sizeAt = file ? kCTFlSize : kXTFlSize, extentsAt = file ? kCTExtRec : kXTExtRec;
        const quint32 size = be32(raw + sizeAt);
        hfs::HFSPlusExtentDescriptor e[8];
        quint32 sum = 0;
        if (size == 0 || size % bs || !readExtents(raw + extentsAt, blocks, e, &sum) || sum == 0)
            return false;
        // The catalog may continue in the extents overflow file; the extents file may not.
        if (file ? quint64(sum) * bs > size : quint64(sum) * bs != size)
            return false;
    }
    // Neither file may overlap the other, the bitmap or the two master directory blocks.
    return headercopies::mdbLayoutSound(raw, volumeBytes);
}

hfs::HFSPlusVolumeHeader headerFromMdb(const uint8_t *raw) {
    hfs::HFSPlusVolumeHeader h{};
    h.signature = hfs::kHFSSigWord;
    h.attributes = be16(raw + kAtrb);
    h.fileCount = be32(raw + kFilCnt);
    h.folderCount = be32(raw + kDirCnt);
    h.blockSize = be32(raw + kAlBlkSiz);
    h.totalBlocks = be16(raw + kNmAlBlks);
    h.freeBlocks = be16(raw + kFreeBks);
    h.nextCatalogID = be32(raw + kNxtCNID);
    forkFromMdb(raw, kXTFlSize, kXTExtRec, h.blockSize, h.extentsFile);
    forkFromMdb(raw, kCTFlSize, kCTExtRec, h.blockSize, h.catalogFile);
    return h;
}

void detect(CatalogRebuild::Impl &d, const VolumeGeometry &geo) {
    d.classic = false;
    d.allocStart = 0;
    VolumeIO io;
    uint8_t raw[512];
    if (!io.open(geo, false) || !io.read(1024, raw, sizeof raw) || !isPlainHfsMdb(raw))
        return;
    d.classic = true;
    d.allocStart = quint64(be16(raw + kAlBlSt)) * 512;
}

bool loadHeader(CatalogRebuild::Impl &d, const VolumeGeometry &geo, QString *error) {
    if (!d.io.isOpen() && !d.io.open(geo, false)) {
        *error = QStringLiteral("the volume can't be opened");
        return false;
    }
    uint8_t raw[512];
    if (!d.io.read(1024, raw, sizeof raw) || !mdbIsSound(raw, d.io.volumeBytes())) {
        *error = QStringLiteral("the volume has no usable master directory block");
        return false;
    }
    d.vh = headerFromMdb(raw);
    d.blockSize = d.vh.blockSize;
    d.totalBlocks = d.vh.totalBlocks;
    d.allocStart = quint64(be16(raw + kAlBlSt)) * 512;
    d.bitmapFork = ForkMap();
    d.bitmapFork.blockSize = 512;
    d.bitmapFork.base = quint64(be16(raw + kVBMSt)) * 512;
    d.bitmapFork.extents = {{0, (d.totalBlocks + 4095) / 4096}};
    return true;
}

namespace {

void trimClassicCatalogOverflow(CatalogRebuild::Impl &d, bool *complete) {
    // The master directory block's extents were judged with the block.
    size_t own = 0;
    while (own < 3 && own < d.catFork.extents.size() && d.vh.catalogFile.extents[own].blockCount)
        ++own;
    catalogengine::trimCatalogOverflow(d, own, hfs::kHFSNodeSize, complete);
}

// The alternate master directory block's catalog size, where it differs from the primary's with
// the same first extents and the extents found hold exactly it.
bool takeAlternateCatalogSize(CatalogRebuild::Impl &d) {
    uint8_t alt[512];
    if (d.io.volumeBytes() < 2048 || !d.io.read(d.io.volumeBytes() - 1024, alt, sizeof alt) ||
        !mdbIsSound(alt, d.io.volumeBytes()))
        return false;
    const hfs::HFSPlusForkData theirs = headerFromMdb(alt).catalogFile;
    if (theirs.logicalSize == d.vh.catalogFile.logicalSize ||
        std::memcmp(theirs.extents, d.vh.catalogFile.extents, sizeof theirs.extents) != 0)
        return false;
    bool whole = false;
    const hfs::HFSPlusForkData ours = d.vh.catalogFile;
    const std::vector<hfs::Extent> found = d.catFork.extents, unconfirmed = d.catUnconfirmed;
    d.vh.catalogFile = theirs;
    d.catFork.extents = catalogengine::forkChain(d, hfs::kHFSCatalogFileID, 0, theirs, &whole);
    if (whole)
        trimClassicCatalogOverflow(d, &whole);
    if (!whole) {
        d.vh.catalogFile = ours;
        d.catFork.extents = found;
        d.catUnconfirmed = unconfirmed;
    }
    return whole;
}

// The catalog's overflow chain with one damaged record mended: a record keyed at another block
// taken where the chain breaks, or a record whose blocks run past the next record's start with
// the one extent that, shortened by the excess, still has blocks. A mend never adds blocks to
// an extent. Taken only when exactly one mend makes the chain hold the catalog's size and its
// extents hold catalog nodes; the new extents file then gets the mended record.
bool mendCatalogChain(CatalogRebuild::Impl &d) {
    const hfs::HFSPlusForkData &fork = d.vh.catalogFile;
    if (fork.extents[2].blockCount == 0)
        return false;
    const quint64 first = quint64(fork.extents[0].blockCount) + fork.extents[1].blockCount + fork.extents[2].blockCount;
    std::vector<std::pair<ExtentKey, const _ExtentAttributeInfo *>> own; // the catalog's records
    for (const auto &[k, r] : d.extIndex)
        if (std::get<0>(k) == hfs::kHFSCatalogFileID && std::get<1>(k) == hfs::kHFSDataForkType)
            own.push_back({k, &d.extRecords[r]});
    if (own.empty() || own.size() > 256)
        return false;
    struct Mend {
        size_t rec = 0;
        quint32 at = 0;  // the fork block the record continues at
        int extent = -1; // the shortened extent (-1: the key is mended)
        quint32 count = 0;
    };
    auto blocksOf = [&](size_t i, const Mend *m) {
        quint64 n = 0;
        for (int e = 0; e < 3; ++e) {
            const quint32 c = m && m->rec == i && m->extent == e ? m->count : own[i].second->extents[e].blockCount;
            if (c == 0)
                break;
            n += c;
        }
        return n;
    };
    // Follows the chain (with the mend): where it ends, and whether that is the catalog's size.
    auto follow = [&](const Mend *m, quint64 *end) {
        std::vector<bool> used(own.size());
        quint64 have = first;
        while (have < fork.totalBlocks) {
            size_t next = own.size();
            for (size_t j = 0; j < own.size(); ++j) {
                const bool moved = m && m->rec == j && m->extent < 0;
                if ((moved ? m->at : std::get<2>(own[j].first)) == have)
                    next = j;
            }
            if (next == own.size() || used[next] || blocksOf(next, m) == 0)
                break;
            used[next] = true;
            have += blocksOf(next, m);
        }
        *end = have;
        return have == fork.totalBlocks;
    };
    quint64 broken = 0;
    if (follow(nullptr, &broken))
        return false;
    std::vector<Mend> mends;
    for (size_t i = 0; i < own.size(); ++i) {
        if (std::get<2>(own[i].first) != broken)
            mends.push_back({i, quint32(broken), -1, 0});
        // Where the next record starts (or the catalog ends), the record must end.
        const quint64 at = std::get<2>(own[i].first);
        quint64 next = fork.totalBlocks;
        for (const auto &o : own)
            if (std::get<2>(o.first) > at)
                next = std::min<quint64>(next, std::get<2>(o.first));
        const quint64 have = blocksOf(i, nullptr);
        const auto *ext = own[i].second->extents;
        for (int e = 0; e < 3 && at + have > next; ++e) {
            const quint64 excess = at + have - next;
            // An extent may lose all its blocks where it is the last, with no start: a count given
            // to an empty descriptor.
            const bool last = e == 2 || ext[e + 1].blockCount == 0;
            if (ext[e].blockCount > excess || (ext[e].blockCount == excess && last && ext[e].startBlock == 0))
                mends.push_back({i, quint32(at), e, quint32(ext[e].blockCount - excess)});
        }
    }
    const Mend *taken = nullptr;
    for (const Mend &m : mends) {
        quint64 end = 0;
        if (follow(&m, &end)) {
            if (taken)
                return false; // two mends fit: neither can be told right
            taken = &m;
        }
    }
    if (!taken)
        return false;
    // The record itself is mended, and keyed where it continues the chain.
    const auto rec = std::find_if(d.extRecords.begin(), d.extRecords.end(),
                             [&](const _ExtentAttributeInfo &r) { return &r == own[taken->rec].second; });
    if (rec == d.extRecords.end())
        return false;
    const _ExtentAttributeInfo was = *rec;
    const ExtentKey from = own[taken->rec].first, to(hfs::kHFSCatalogFileID, hfs::kHFSDataForkType, taken->at);
    if (taken->extent >= 0)
        rec->extents[taken->extent].blockCount = taken->count;
    rec->startBlock = taken->at;
    const quint32 recIndex = quint32(rec - d.extRecords.begin());
    catalogengine::setExtentRecord(d, from, -1);
    catalogengine::setExtentRecord(d, to, qint64(recIndex));
    bool whole = false;
    const std::vector<hfs::Extent> found = d.catFork.extents, unconfirmed = d.catUnconfirmed;
    d.catFork.extents = catalogengine::forkChain(d, hfs::kHFSCatalogFileID, 0, fork, &whole);
    if (whole)
        trimClassicCatalogOverflow(d, &whole);
    if (!whole) {
        *rec = was;
        catalogengine::setExtentRecord(d, to, -1);
        catalogengine::setExtentRecord(d, from, qint64(recIndex));
        d.catFork.extents = found;
        d.catUnconfirmed = unconfirmed;
    }
    return whole;
}

} // namespace

void settleCatalogFork(CatalogRebuild::Impl &d, bool *complete) {
    trimClassicCatalogOverflow(d, complete);
    if (!*complete)
        *complete = takeAlternateCatalogSize(d) || mendCatalogChain(d);
}

bool parseCatalogRecord(const uint8_t *node, quint32 off, quint32 end, bool strict, CatalogRebuild::Impl &d,
                        _CatalogAttributeInfo &r, quint32 *taken) {
    if (off + 8 > end)
        return false;
    // Key: length (one byte), reserved byte, parent ID, name (length byte, Mac Roman bytes); the
    // data starts at the next even offset.
    const quint32 kl = node[off];
    const quint32 keyParent = be32(node + off + 2);
    const quint32 nameLen = node[off + 6];
    if (kl < 6 || kl > hfs::kHFSCatalogKeyMaximumLength || nameLen > hfs::kHFSMaxNameLength || 6 + nameLen > kl)
        return false;
    if (strict && (node[off + 1] != 0 || kl > 7 + nameLen))
        return false;
    const quint32 dataOff = off + ((kl + 2) & ~1u);
    if (dataOff + 2 > end)
        return false;
    const uint8_t *data = node + dataOff;
    const quint8 type = data[0];
    if (strict && data[1] != 0)
        return false;
    quint32 dataLen = 0;
    // The HFS Plus form the clean-up reads, then the HFS record's own bytes.
    uint8_t plus[248 + hfs::kHFSFileRecordSize];
    quint32 plusLen = 0;
    const uint8_t *name = nullptr;
    quint32 units = 0;
    if (type == hfs::kHFSFolderRecord || type == hfs::kHFSFileRecord) {
        const bool folder = type == hfs::kHFSFolderRecord;
        dataLen = folder ? hfs::kHFSFolderRecordSize : hfs::kHFSFileRecordSize;
        if (nameLen < 1 || dataOff + dataLen > end)
            return false;
        const quint32 cnid = be32(data + (folder ? 6 : kFileID));
        if (!catalogengine::validChildId(cnid, keyParent))
            return false;
        const quint32 plusSize = folder ? 88 : 248;
        std::memset(plus, 0, plusSize);
        uint8_t *p = plus;
        put16(p, folder ? hfs::kHFSPlusFolderRecord : hfs::kHFSPlusFileRecord);
        put32(p + 8, cnid);
        if (folder) {
            put16(p + 2, be16(data + 2));
            put32(p + 4, be16(data + 4)); // valence
            put32(p + 12, be32(data + 10));
            for (int at : {16, 20, 24})
                put32(p + at, be32(data + 14));
            put32(p + 28, be32(data + 18));
            memcpy(p + 48, data + 22, 32); // Finder information
        } else {
            put16(p + 2, data[kFileFlags]);
            put32(p + 12, be32(data + kFileCreate));
            for (int at : {16, 20, 24})
                put32(p + at, be32(data + kFileModify));
            put32(p + 28, be32(data + kFileBackup));
            memcpy(p + 48, data + 4, 16);  // FInfo
            memcpy(p + 64, data + 56, 16); // FXInfo
            if (!forkToPlus(data, kDataLogical, kDataPhysical, kDataExtents, d, p + 88) ||
                !forkToPlus(data, kRsrcLogical, kRsrcPhysical, kRsrcExtents, d, p + 168))
                return false;
        }
        memcpy(p + plusSize, data, dataLen);
        plusLen = plusSize + dataLen;
        r.parentID = keyParent;
        r.cnid = cnid;
        name = node + off + 7;
        units = nameLen;
    } else if (type == hfs::kHFSFolderThreadRecord || type == hfs::kHFSFileThreadRecord) {
        dataLen = hfs::kHFSThreadRecordSize;
        if (nameLen != 0 || dataOff + dataLen > end)
            return false;
        const quint32 tParent = be32(data + 10);
        const quint32 tNameLen = data[14];
        if (tNameLen < 1 || tNameLen > hfs::kHFSMaxNameLength || !catalogengine::validChildId(keyParent, tParent))
            return false;
        r.parentID = tParent;
        r.cnid = keyParent;
        name = data + 15;
        units = tNameLen;
    } else {
        return false;
    }
    // Names stay Mac Roman bytes, one a unit.
    const bool thread = type > hfs::kHFSFileRecord;
    r.recordType = type; // 1 to 4, as in HFS Plus
    r.recordOffset = quint16(off);
    r.nameLength = quint16(units * 2);
    r.dataLength = quint16(plusLen);
    char *out = (thread ? d.threadNames : d.recordBytes).append(r.nameLength + plusLen, &r.at);
    auto *u = reinterpret_cast<char16_t *>(out);
    for (quint32 i = 0; i < units; ++i)
        u[i] = char16_t(name[i]);
    if (plusLen)
        memcpy(out + r.nameLength, plus, plusLen);
    *taken = (dataOff - off) + dataLen;
    return true;
}

bool parseExtentRecord(const uint8_t *node, quint32 off, quint32 end, const CatalogRebuild::Impl &d,
                       _ExtentAttributeInfo &r) {
    // Key: length 7, fork type, file ID, start block (16 bits); then three extents.
    if (off + 20 > end || node[off] != hfs::kHFSExtentKeyMaximumLength)
        return false;
    const uint8_t fork = node[off + 1];
    if (fork != hfs::kHFSDataForkType && fork != hfs::kHFSResourceForkType)
        return false;
    r.forkType = fork;
    r.fileID = be32(node + off + 2);
    r.startBlock = be16(node + off + 6);
    quint32 sum = 0;
    // The catalog's own records are read whole: its fork is settled before use, where an extent
    // that leaves the volume may be mended.
    const quint32 limit = r.fileID == hfs::kHFSCatalogFileID ? 0x20000 : d.totalBlocks;
    if (r.fileID == 0 || !readExtents(node + off + 8, limit, r.extents, &sum) || r.extents[0].blockCount == 0)
        return false;
    r.recordOffset = off;
    return true;
}

} // namespace classicengine
