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

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace classicengine {

namespace {

using Item = CatalogRebuild::Impl::Item;

// The longest volume name the master directory block holds.
constexpr size_t kVolumeNameMax = 27;

// An item's key name: its Mac Roman bytes, at most 31 (the root's at most 27, as the volume name).
size_t keyName(const CatalogRebuild::Impl &d, const Item &it, uint8_t *out) {
    const std::u16string_view name = d.nameOf(it);
    const size_t n = std::min(name.size(), it.cnid == hfs::kHFSRootFolderID ? kVolumeNameMax : size_t(hfs::kHFSMaxNameLength));
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(name[i]);
    return n;
}

// A key: the key length counts the reserved byte, parent, name length and name, and is odd so
// that the key with its length byte fills an even number of bytes. Gives the bytes written.
size_t key(quint32 parent, const uint8_t *name, size_t n, char *out) {
    quint32 length = 6 + quint32(n);
    if (length % 2 == 0)
        ++length;
    std::memset(out, 0, length + 1);
    out[0] = char(length);
    put32(out + 2, parent);
    out[6] = char(n);
    if (n)
        memcpy(out + 7, name, n);
    return length + 1;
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

// The HFS record an item is written as (the valence in the engine's form, set by the
// clean-up); gives the bytes written.
size_t folderRecord(const CatalogRebuild::Impl &d, const Item &it, uint8_t *p) {
    const auto *plus = reinterpret_cast<const uint8_t *>(d.dataOf(it));
    const bool own = it.dataLength >= 88 + hfs::kHFSFolderRecordSize;
    if (own) {
        memcpy(p, plus + 88, hfs::kHFSFolderRecordSize);
    } else {
        // Made by the clean-up: the dates it gave the folder.
        std::memset(p, 0, hfs::kHFSFolderRecordSize);
        put32(p + 10, be32(plus + 12));
        put32(p + 14, be32(plus + 16));
    }
    p[0] = hfs::kHFSFolderRecord;
    p[1] = 0;
    put16(p + 2, uint16_t(be16(p + 2) & ~kFolderFlagsCleared));
    put16(p + 4, uint16_t(std::min<quint32>(be32(plus + 4), 0xFFFF)));
    put32(p + 6, it.cnid);
    if (it.cnid == hfs::kHFSRootFolderID)
        put16(p + 30, uint16_t(be16(p + 30) & ~kNameLocked));
    return hfs::kHFSFolderRecordSize;
}

size_t fileRecord(const CatalogRebuild::Impl &d, const Item &it, uint8_t *p) {
    const auto *plus = reinterpret_cast<const uint8_t *>(d.dataOf(it));
    std::memset(p, 0, hfs::kHFSFileRecordSize);
    if (it.dataLength > 248)
        memcpy(p, plus + 248, std::min<size_t>(hfs::kHFSFileRecordSize, it.dataLength - 248));
    p[0] = hfs::kHFSFileRecord;
    p[1] = 0;
    put32(p + 20, it.cnid);
    forkToHfs(plus + 88, d.blockSize, p, 26, 30, 74);
    forkToHfs(plus + 168, d.blockSize, p, 36, 40, 86);
    // The first-block fields and the last reserved bytes are unused and must be zero.
    put16(p + 24, 0);
    put16(p + 34, 0);
    put32(p + 98, 0);
    return hfs::kHFSFileRecordSize;
}

// Folders always have a thread; a file has one when its record says so.
bool hasThread(const CatalogRebuild::Impl &d, const Item &it) {
    if (it.type == hfs::kHFSPlusFolderRecord)
        return true;
    // The HFS file record's flags byte (kept from the record read).
    return it.dataLength > 248 + 2 && (uint8_t(d.dataOf(it)[248 + 2]) & hfs::kHFSThreadExistsMask);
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

size_t leafRecord(const CatalogRebuild::Impl &d, quint32 k, char *out) {
    const Item &it = d.items[k / 2];
    uint8_t name[hfs::kHFSMaxNameLength];
    const size_t n = keyName(d, it, name);
    const bool folder = it.type == hfs::kHFSPlusFolderRecord;
    if (k % 2 == 0) {
        const size_t at = key(it.parent, name, n, out);
        auto *p = reinterpret_cast<uint8_t *>(out + at);
        return at + (folder ? folderRecord(d, it, p) : fileRecord(d, it, p));
    }
    const size_t at = key(it.cnid, nullptr, 0, out);
    char *rec = out + at;
    std::memset(rec, 0, hfs::kHFSThreadRecordSize);
    rec[0] = char(folder ? hfs::kHFSFolderThreadRecord : hfs::kHFSFileThreadRecord);
    put32(rec + 10, it.parent);
    rec[14] = char(n);
    memcpy(rec + 15, name, n);
    return at + hfs::kHFSThreadRecordSize;
}

bool buildCatalogRecords(CatalogRebuild::Impl &d) {
    const auto &items = d.items;
    quint32 files = 0, folders = 0, rootFiles = 0, rootFolders = 0, maxId = 0;
    for (const auto &it : items) {
        maxId = std::max(maxId, it.cnid);
        if (it.cnid == hfs::kHFSRootFolderID)
            continue;
        const bool folder = it.type == hfs::kHFSPlusFolderRecord;
        ++(folder ? folders : files);
        if (it.parent == hfs::kHFSRootFolderID)
            ++(folder ? rootFolders : rootFiles);
    }
    // The folders' valences, into their records (the engine's form).
    quint32 unusedFiles = 0, unusedFolders = 0, unusedMax = 0;
    catalogengine::countValences(d, &unusedFiles, &unusedFolders, &unusedMax);

    // Each key: its parent and name bytes; 2i is item i's record, 2i + 1 its thread.
    struct Key {
        quint32 parent;
        uint8_t length;
        uint8_t name[hfs::kHFSMaxNameLength];
    };
    std::vector<Key> keys(items.size() * 2);
    std::vector<quint32> order;
    order.reserve(items.size() * 2);
    for (size_t i = 0; i < items.size(); ++i) {
        const Item &it = items[i];
        Key &rec = keys[2 * i];
        rec.parent = it.parent;
        rec.length = uint8_t(keyName(d, it, rec.name));
        if (it.cnid == hfs::kHFSRootFolderID)
            g_rebuildResult.volumeName = QByteArray(reinterpret_cast<const char *>(rec.name), rec.length);
        order.push_back(quint32(2 * i));
        if (hasThread(d, it)) {
            keys[2 * i + 1].parent = it.cnid;
            keys[2 * i + 1].length = 0;
            order.push_back(quint32(2 * i + 1));
        }
    }
    auto cmp = [&](quint32 a, quint32 b) {
        const Key &x = keys[a], &y = keys[b];
        return hfs::compareClassicCatalogKeys(x.parent, x.name, x.length, y.parent, y.name, y.length);
    };
    std::sort(order.begin(), order.end(), [&](quint32 a, quint32 b) { return cmp(a, b) < 0; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (cmp(order[i - 1], order[i]) >= 0) {
            g_rebuildResult.error = QStringLiteral("two catalog records have the same key");
            return false;
        }
    }
    std::vector<Key>().swap(keys);
    d.leafOrder = std::move(order);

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
