// The new catalog and extents records of a plain HFS volume, and its master directory block after
// the write-back.
//
// Each folder and file that the clean-up kept is written back as the HFS record it was read from,
// with what the clean-up set: its parent (in the key), its folder valence, its forks when they
// were cut. A record the clean-up made (the root, the lost-data folder, a folder known only from
// its thread) gets a new one. Every folder gets its thread; a file gets one when its record says
// it has one. Keys carry one-byte lengths, padded so that the record data starts at an even
// offset, and are sorted by parent ID and then by the Mac Roman order of their names.
#include "ClassicEngine.h"

#include <algorithm>
#include <cstring>
#include <map>

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace classicengine {

namespace {

struct Record {
    quint32 parent;
    QByteArray name; // Mac Roman bytes
    QByteArray bytes;
};

QByteArray macName(const std::u16string &name) {
    QByteArray out;
    for (char16_t c : name)
        out.append(char(uint8_t(c)));
    return out.left(int(hfs::kHFSMaxNameLength));
}

QByteArray key(quint32 parent, const QByteArray &name) {
    // The key length counts the reserved byte, parent, name length and name, and is odd so that
    // the key with its length byte fills an even number of bytes.
    quint32 length = 6 + quint32(name.size());
    if (length % 2 == 0)
        ++length;
    QByteArray k(int(length + 1), '\0');
    k[0] = char(length);
    put32(k.data() + 2, parent);
    k[6] = char(name.size());
    memcpy(k.data() + 7, name.constData(), size_t(name.size()));
    return k;
}

// The three extents and sizes of one fork, from the engine's fork data (80 bytes).
void forkToHfs(const uint8_t *raw80, quint32 blockSize, uint8_t *record, int logicalAt, int physicalAt,
               int extentsAt) {
    const hfs::HFSPlusForkData f = catalogengine::forkFromRaw(raw80);
    put32(record + logicalAt, quint32(std::min<quint64>(f.logicalSize, 0xFFFFFFFFu)));
    put32(record + physicalAt, f.totalBlocks * blockSize);
    for (int i = 0; i < 3; ++i) {
        put16(record + extentsAt + 4 * i, uint16_t(f.extents[i].startBlock));
        put16(record + extentsAt + 4 * i + 2, uint16_t(f.extents[i].blockCount));
    }
}

// Folder flags the format keeps clear (locked, thread exists), and the root's name lock.
constexpr quint16 kFolderFlagsCleared = 0x0001 | 0x0002;
constexpr quint16 kNameLocked = 0x1000;
// The longest volume name the master directory block holds.
constexpr int kVolumeNameMax = 27;

QByteArray folderRecord(const CatalogRebuild::Impl::Item &it, quint32 valence) {
    const auto *plus = reinterpret_cast<const uint8_t *>(it.data.constData());
    QByteArray rec = it.data.size() >= 88 + int(hfs::kHFSFolderRecordSize)
                         ? it.data.mid(88, int(hfs::kHFSFolderRecordSize))
                         : QByteArray(int(hfs::kHFSFolderRecordSize), '\0');
    auto *p = reinterpret_cast<uint8_t *>(rec.data());
    if (it.data.size() < 88 + int(hfs::kHFSFolderRecordSize)) {
        // Made by the clean-up: the dates it gave the folder.
        put32(p + 10, be32(plus + 12));
        put32(p + 14, be32(plus + 16));
    }
    p[0] = hfs::kHFSFolderRecord;
    p[1] = 0;
    put16(p + 2, uint16_t(be16(p + 2) & ~kFolderFlagsCleared));
    put16(p + 4, uint16_t(std::min<quint32>(valence, 0xFFFF)));
    put32(p + 6, it.cnid);
    if (it.cnid == hfs::kHFSRootFolderID)
        put16(p + 30, uint16_t(be16(p + 30) & ~kNameLocked));
    return rec;
}

QByteArray fileRecord(const CatalogRebuild::Impl::Item &it, quint32 blockSize) {
    QByteArray rec = it.data.mid(248, int(hfs::kHFSFileRecordSize));
    rec.resize(int(hfs::kHFSFileRecordSize));
    auto *p = reinterpret_cast<uint8_t *>(rec.data());
    const auto *plus = reinterpret_cast<const uint8_t *>(it.data.constData());
    p[0] = hfs::kHFSFileRecord;
    p[1] = 0;
    put32(p + 20, it.cnid);
    forkToHfs(plus + 88, blockSize, p, 26, 30, 74);
    forkToHfs(plus + 168, blockSize, p, 36, 40, 86);
    // The first-block fields and the last reserved bytes are unused and must be zero.
    put16(p + 24, 0);
    put16(p + 34, 0);
    put32(p + 98, 0);
    return rec;
}

QByteArray threadRecord(quint8 type, quint32 parent, const QByteArray &name) {
    QByteArray rec(int(hfs::kHFSThreadRecordSize), '\0');
    rec[0] = char(type);
    put32(rec.data() + 10, parent);
    rec[14] = char(name.size());
    memcpy(rec.data() + 15, name.constData(), size_t(name.size()));
    return rec;
}

// Fields a plain HFS master directory block keeps zero: the embedded volume's signature and extent
// (no HFS Plus volume lies inside), and the start of an extent descriptor with no blocks.
void clearUnusedMdbFields(uint8_t *raw) {
    memset(raw + 124, 0, 6);
    for (int at : {134, 150})
        for (int i = 0; i < 3; ++i)
            if (be16(raw + at + 4 * i + 2) == 0)
                put16(raw + at + 4 * i, 0);
}

} // namespace

bool buildCatalogRecords(CatalogRebuild::Impl &d) {
    const auto &items = d.items;
    std::map<quint32, quint32> valence;
    quint32 files = 0, folders = 0, rootFiles = 0, rootFolders = 0, maxId = 0;
    for (const auto &it : items) {
        maxId = std::max(maxId, it.cnid);
        if (it.cnid == hfs::kHFSRootFolderID)
            continue;
        ++valence[it.parent];
        const bool folder = it.type == hfs::kHFSPlusFolderRecord;
        ++(folder ? folders : files);
        if (it.parent == hfs::kHFSRootFolderID)
            ++(folder ? rootFolders : rootFiles);
    }

    std::vector<Record> recs;
    recs.reserve(items.size() * 2);
    for (const auto &it : items) {
        QByteArray name = macName(it.name);
        if (it.cnid == hfs::kHFSRootFolderID) {
            name = name.left(kVolumeNameMax);
            g_rebuildResult.volumeName = name;
        }
        const bool folder = it.type == hfs::kHFSPlusFolderRecord;
        const QByteArray data = folder ? folderRecord(it, valence[it.cnid]) : fileRecord(it, d.blockSize);
        recs.push_back({it.parent, name, key(it.parent, name) + data});
        // Folders always have a thread; a file has one when its record says so.
        if (folder || (uint8_t(data.at(2)) & hfs::kHFSThreadExistsMask)) {
            const quint8 type = folder ? hfs::kHFSFolderThreadRecord : hfs::kHFSFileThreadRecord;
            recs.push_back(
                {it.cnid, QByteArray(), key(it.cnid, QByteArray()) + threadRecord(type, it.parent, name)});
        }
    }
    auto cmp = [](const Record &a, const Record &b) {
        return hfs::compareClassicCatalogKeys(
            a.parent, reinterpret_cast<const uint8_t *>(a.name.constData()), size_t(a.name.size()), b.parent,
            reinterpret_cast<const uint8_t *>(b.name.constData()), size_t(b.name.size()));
    };
    std::sort(recs.begin(), recs.end(), [&](const Record &a, const Record &b) { return cmp(a, b) < 0; });
    for (size_t i = 1; i < recs.size(); ++i) {
        if (cmp(recs[i - 1], recs[i]) >= 0) {
            g_rebuildResult.error = QStringLiteral("two catalog records have the same key");
            return false;
        }
    }
    d.leafRecords = btree::RecordBuffer();
    for (const Record &r : recs)
        d.leafRecords.append(r.bytes);

    fileCount = files;
    folderCount = folders;
    g_rebuildResult.fileCount = files;
    g_rebuildResult.folderCount = folders;
    g_rebuildResult.rootFileCount = rootFiles;
    g_rebuildResult.rootFolderCount = rootFolders;
    g_rebuildResult.nextCatalogID = catalogengine::newNextCatalogId(d, maxId);
    g_rebuildResult.classic = true;
    g_rebuildResult.allocationStart = d.allocStart;
    g_rebuildResult.bitmapStart = d.bitmapFork.base;
    return true;
}

QByteArray extentRecord(const _ExtentAttributeInfo &r) {
    QByteArray rec(20, '\0');
    rec[0] = char(hfs::kHFSExtentKeyMaximumLength);
    rec[1] = char(r.forkType);
    put32(rec.data() + 2, r.fileID);
    put16(rec.data() + 6, uint16_t(r.startBlock));
    for (int e = 0; e < 3; ++e) {
        put16(rec.data() + 8 + 4 * e, uint16_t(r.extents[e].startBlock));
        put16(rec.data() + 10 + 4 * e, uint16_t(r.extents[e].blockCount));
    }
    return rec;
}

ForkMap bitmapFork(const RebuildResult &res, quint32 totalBlocks) {
    ForkMap m;
    m.blockSize = 512;
    m.base = res.bitmapStart;
    m.extents = {{0, (totalBlocks + 4095) / 4096}};
    return m;
}

void updateMdb(uint8_t *raw, const RebuildResult &res, const uint8_t *alternate) {
    put16(raw + 12, uint16_t(std::min<quint32>(res.rootFileCount, 0xFFFF)));
    // The next CNID lies at most 4096 above the catalog's own (as the system checks it).
    const quint32 next = catalogengine::mergedNextCatalogId(be32(raw + 30), res.nextCatalogID, false);
    put32(raw + 30, next - res.nextCatalogID <= 4096 ? next : res.nextCatalogID);
    put16(raw + 34, uint16_t(std::min<quint32>(res.freeBlocks, 0xFFFF)));
    put16(raw + 82, uint16_t(std::min<quint32>(res.rootFolderCount, 0xFFFF)));
    put32(raw + 84, res.fileCount);
    put32(raw + 88, res.folderCount);
    if (!res.volumeName.isEmpty()) {
        memset(raw + 36, 0, 28);
        raw[36] = uint8_t(res.volumeName.size());
        memcpy(raw + 37, res.volumeName.constData(), size_t(res.volumeName.size()));
    }
    // Attribute bits 0-6 are the system's own while it has the volume in use.
    put16(raw + 10, uint16_t(be16(raw + 10) & ~0x7F));
    clearUnusedMdbFields(raw);
    const quint32 blockSize = be32(raw + 20), blocks = be16(raw + 18);
    if (blockSize == 0 || blockSize % 512 != 0)
        return;
    // The catalog's size is that of the extents the new catalog was written into (the primary's
    // own may have been damaged where the alternate's was taken).
    quint64 catalogBlocks = 0;
    for (const hfs::Extent &e : res.catalogFork)
        catalogBlocks += e.blockCount;
    if (catalogBlocks && catalogBlocks * blockSize <= 0xFFFFFFFFu)
        put32(raw + 146, quint32(catalogBlocks * blockSize));
    const quint64 quarter = quint64(blocks / 4) * blockSize;
    auto valid = [&](quint32 clump, bool zeroAllowed) {
        return (clump > 0 || zeroAllowed) && clump % blockSize == 0 && clump <= quarter;
    };
    auto settle = [&](int at, bool zeroAllowed, quint32 fallback) {
        const quint32 mine = be32(raw + at), theirs = alternate ? be32(alternate + at) : 0;
        if (!valid(mine, zeroAllowed))
            put32(raw + at, alternate && valid(theirs, zeroAllowed) ? theirs : fallback);
    };
    // The volume's clump: none above 1 MiB either (the system expects the block size there).
    settle(24, false, 4 * blockSize);
    if (be32(raw + 24) > (1u << 20))
        put32(raw + 24, blockSize);
    // The extents and catalog files': by default their first extent.
    for (const auto &[clumpAt, extentAt] : {std::pair<int, int>{74, 134}, {78, 150}}) {
        const quint32 first = quint32(be16(raw + extentAt + 2)) * blockSize;
        settle(clumpAt, true, valid(first, true) ? first : 0);
    }
}

} // namespace classicengine
