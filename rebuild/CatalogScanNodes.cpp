// The scan of the old catalog and extents overflow files: node by node over every extent of the
// fork, records taken from each sound node's offset table, and probed for in damaged ones.
#include "BTreeImage.h"
#include "CatalogEngineImpl.h"
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "ProcessState.h"

#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using hfs::be16;
using hfs::be32;
using hfs::be64;

// ---- VolumeIO ----

bool VolumeIO::open(const VolumeGeometry &geo, bool writable) {
    close();
    const QByteArray path = ResolveDevicePath(geo.devicePath.toLocal8Bit());
    m_fd = ::open(path.constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    m_base = geo.startSector * geo.sectorSize;
    m_bytes = geo.sectorCount * geo.sectorSize;
    return m_fd >= 0;
}

void VolumeIO::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool VolumeIO::read(quint64 pos, void *buf, quint64 len) const {
    memset(buf, 0, len);
    if (m_fd < 0 || pos > m_bytes || len > m_bytes - pos)
        return false;
    auto *p = static_cast<char *>(buf);
    quint64 done = 0;
    while (done < len) {
        const ssize_t n = ::pread(m_fd, p + done, len - done, off_t(m_base + pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += quint64(n);
    }
    return true;
}

static std::atomic<int> g_writeFault{0};

void SetVolumeWriteFault(int n) {
    g_writeFault = n;
}

bool VolumeIO::write(quint64 pos, const void *buf, quint64 len) const {
    if (m_fd < 0 || pos > m_bytes || len > m_bytes - pos)
        return false;
    if (g_writeFault > 0 && --g_writeFault == 0)
        return false;
    const auto *p = static_cast<const char *>(buf);
    quint64 done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(m_fd, p + done, len - done, off_t(m_base + pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += quint64(n);
    }
    return true;
}

bool VolumeIO::sync() const {
    return m_fd >= 0 && ::fsync(m_fd) == 0;
}

// ---- ForkMap ----

quint64 ForkMap::bytes() const {
    quint64 b = 0;
    for (const auto &e : extents)
        b += quint64(e.blockCount) * blockSize;
    return b;
}

bool ForkMap::volumePos(quint64 forkPos, quint64 *volPos, quint64 *contiguous) const {
    quint64 at = 0;
    for (const auto &e : extents) {
        const quint64 len = quint64(e.blockCount) * blockSize;
        if (forkPos < at + len) {
            *volPos = base + quint64(e.startBlock) * blockSize + (forkPos - at);
            *contiguous = at + len - forkPos;
            return true;
        }
        at += len;
    }
    return false;
}

bool ForkMap::read(const VolumeIO &io, quint64 forkPos, void *buf, quint64 len) const {
    auto *p = static_cast<char *>(buf);
    bool ok = true;
    while (len > 0) {
        quint64 vol = 0, run = 0;
        if (!volumePos(forkPos, &vol, &run)) {
            memset(p, 0, len);
            return false;
        }
        const quint64 n = std::min(run, len);
        ok = io.read(vol, p, n) && ok;
        p += n;
        forkPos += n;
        len -= n;
    }
    return ok;
}

void CatalogRebuild::Impl::reset() {
    io.close();
    catFork = extFork = allocFork = ForkMap();
    catForkComplete = false;
    savedHeaderNode.clear();
    catInUse.clear();
    records.clear();
    extRecords.clear();
    extIndex.clear();
    items.clear();
    leafRecords.clear();
    extLeafRecords.clear();
    oldBitmap.clear();
    keptExtentKeys.clear();
    lostItemId = 0;
    privateDataId = 0;
    scannedCount = 0;
    classic = false;
    allocStart = 0;
    bitmapFork = ForkMap();
}

namespace catalogengine {

hfs::HFSPlusForkData forkFromRaw(const uint8_t *raw) {
    hfs::HFSPlusForkData f{};
    f.logicalSize = be64(raw);
    f.clumpSize = be32(raw + 8);
    f.totalBlocks = be32(raw + 12);
    for (int i = 0; i < 8; ++i) {
        f.extents[i].startBlock = be32(raw + 16 + 8 * i);
        f.extents[i].blockCount = be32(raw + 20 + 8 * i);
    }
    return f;
}

void forkToRaw(const hfs::HFSPlusForkData &f, uint8_t *raw) {
    hfs::put64(raw, f.logicalSize);
    hfs::put32(raw + 8, f.clumpSize);
    hfs::put32(raw + 12, f.totalBlocks);
    for (int i = 0; i < 8; ++i) {
        hfs::put32(raw + 16 + 8 * i, f.extents[i].startBlock);
        hfs::put32(raw + 20 + 8 * i, f.extents[i].blockCount);
    }
}

quint32 hfsNow() {
    // Seconds since 1904-01-01 00:00 (local time in HFS Plus; UTC is close enough for new records).
    return quint32(QDateTime::currentSecsSinceEpoch() + 2082844800LL);
}

std::vector<hfs::Extent> forkChain(const CatalogRebuild::Impl &d, quint32 fileID, quint8 forkType,
                                   const hfs::HFSPlusForkData &fork, bool *complete,
                                   std::vector<ExtentKey> *usedKeys) {
    std::vector<hfs::Extent> out;
    quint64 have = 0;
    for (const auto &e : fork.extents) {
        if (e.blockCount == 0)
            break;
        out.push_back({e.startBlock, e.blockCount});
        have += e.blockCount;
    }
    // Each overflow record starts at the fork block where the previous extents end.
    int guard = 0;
    while (have < fork.totalBlocks && guard++ < 1000000) {
        auto it = d.extIndex.find(ExtentKey(fileID, forkType, quint32(have)));
        if (it == d.extIndex.end())
            break;
        if (usedKeys)
            usedKeys->push_back(it->first);
        quint64 added = 0;
        for (const auto &e : it->second->extents) {
            if (e.blockCount == 0)
                break;
            out.push_back({e.startBlock, e.blockCount});
            added += e.blockCount;
        }
        if (added == 0)
            break;
        have += added;
    }
    if (complete)
        *complete = (have == fork.totalBlocks);
    return out;
}

// ---- node sizes and maps ----

static bool isNodeSize(quint32 n) {
    return n >= 512 && n <= 32768 && (n & (n - 1)) == 0;
}

// A sound header node: kind 1, three records at 14, 120 and 248, a plausible node size.
static bool soundHeaderNode(const uint8_t *node, quint32 avail, quint32 *nodeSize) {
    if (avail < 512 || int8_t(node[8]) != hfs::kBTHeaderNode || node[9] != 0 || be16(node + 10) != 3)
        return false;
    const quint32 n = be16(node + 32);
    if (!isNodeSize(n) || n > avail)
        return false;
    std::vector<uint16_t> offs;
    if (!btree::nodeOffsets(node, n, &offs) || offs[1] != 120 || offs[2] != 248)
        return false;
    *nodeSize = n;
    return true;
}

// Node size by the node structures found: the size under which most of the fork's first nodes
// are sound nodes.
static quint32 probeNodeSize(const VolumeIO &io, const ForkMap &fork, quint32 fallback) {
    const quint64 bytes = std::min<quint64>(fork.bytes(), 4u << 20);
    QByteArray buf(int(bytes), '\0');
    fork.read(io, 0, buf.data(), bytes);
    const auto *b = reinterpret_cast<const uint8_t *>(buf.constData());
    quint32 best = 0, bestCount = 0;
    for (quint32 n : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
        quint32 count = 0;
        for (quint64 off = n; off + n <= bytes; off += n) {
            if (btree::nodeOffsets(b + off, n, nullptr))
                ++count;
        }
        if (count > bestCount || (count == bestCount && count > 0 && n > best)) {
            best = n;
            bestCount = count;
        }
    }
    return bestCount ? best : fallback;
}

// The node map of a tree from its header node and map nodes; empty when it can't be trusted.
static std::vector<bool> readNodeMap(const VolumeIO &io, const ForkMap &fork, const uint8_t *header,
                                     quint32 n) {
    std::vector<bool> map;
    const quint32 totalNodes = be32(header + 36);
    // A map is only believed when the header's figures agree with the fork and with the map.
    if (totalNodes == 0 || quint64(totalNodes) * n != fork.bytes())
        return map;
    map.assign(totalNodes, false);
    quint32 node = 0;
    auto take = [&](const uint8_t *bits, quint32 nbits) {
        for (quint32 i = 0; i < nbits && node < totalNodes; ++i, ++node)
            map[node] = bits[i / 8] & (0x80 >> (i % 8));
    };
    take(header + 248, (n - 256) * 8);
    quint32 next = be32(header);
    QByteArray buf(int(n), '\0');
    int guard = 0;
    while (node < totalNodes && next != 0 && next < totalNodes && guard++ < 100000) {
        fork.read(io, quint64(next) * n, buf.data(), n);
        const auto *b = reinterpret_cast<const uint8_t *>(buf.constData());
        std::vector<uint16_t> offs;
        if (int8_t(b[8]) != hfs::kBTMapNode || !btree::nodeOffsets(b, n, &offs))
            return {};
        take(b + offs[0], (offs[1] - offs[0]) * 8);
        next = be32(b);
    }
    if (node < totalNodes)
        return {};
    if (!map[0])
        return {};
    quint32 used = 0;
    for (bool b : map)
        used += b ? 1 : 0;
    if (used != totalNodes - std::min(totalNodes, be32(header + 40)))
        return {};
    return map;
}

// ---- catalog records ----

static bool saneFork(const uint8_t *raw, const CatalogRebuild::Impl &d) {
    const hfs::HFSPlusForkData f = forkFromRaw(raw);
    if (f.logicalSize > quint64(f.totalBlocks) * d.blockSize)
        return false;
    quint64 sum = 0;
    bool ended = false;
    for (const auto &e : f.extents) {
        if (e.blockCount == 0) {
            ended = true;
            continue;
        }
        if (ended)
            return false;
        if (quint64(e.startBlock) + e.blockCount > d.totalBlocks)
            return false;
        sum += e.blockCount;
    }
    return sum <= f.totalBlocks && f.totalBlocks <= d.totalBlocks;
}

bool validChildId(quint32 cnid, quint32 parent) {
    if (cnid == hfs::kHFSRootFolderID)
        return parent == hfs::kHFSRootParentID;
    return cnid >= hfs::kHFSFirstUserCatalogNodeID && parent != cnid &&
           (parent == hfs::kHFSRootFolderID || parent >= hfs::kHFSFirstUserCatalogNodeID);
}

// One catalog leaf record at `off`, ending at or before `end`. Gives the bytes it takes.
static bool parseCatalogRecord(const uint8_t *node, quint32 off, quint32 end, bool strict,
                               const CatalogRebuild::Impl &d, _CatalogAttributeInfo &r, quint32 *taken) {
    if (off + 8 > end)
        return false;
    const quint32 kl = be16(node + off);
    const quint32 keyParent = be32(node + off + 2);
    const quint32 keyNameLen = be16(node + off + 6);
    if (kl < 6 || kl > 516 || kl != 6 + 2 * keyNameLen)
        return false;
    const quint32 dataOff = off + 2 + kl;
    if (dataOff + 2 > end)
        return false;
    const uint8_t *data = node + dataOff;
    const quint16 type = be16(data);
    quint32 dataLen = 0;
    if (type == hfs::kHFSPlusFolderRecord || type == hfs::kHFSPlusFileRecord) {
        dataLen = type == hfs::kHFSPlusFolderRecord ? 88 : 248;
        if (keyNameLen < 1 || keyNameLen > 255 || dataOff + dataLen > end)
            return false;
        const quint32 cnid = be32(data + 8);
        if (!validChildId(cnid, keyParent))
            return false;
        if (type == hfs::kHFSPlusFileRecord) {
            if (be32(data + 4) != 0 && strict)
                return false;
            if (!saneFork(data + 88, d) || !saneFork(data + 168, d))
                return false;
        }
        r.parentID = keyParent;
        r.cnid = cnid;
        r.name.assign(keyNameLen, u'\0');
        for (quint32 i = 0; i < keyNameLen; ++i)
            r.name[i] = char16_t(be16(node + off + 8 + 2 * i));
    } else if (type == hfs::kHFSPlusFolderThreadRecord || type == hfs::kHFSPlusFileThreadRecord) {
        if (kl != 6 || dataOff + 10 > end)
            return false;
        const quint32 tParent = be32(data + 4);
        const quint32 tNameLen = be16(data + 8);
        dataLen = 10 + 2 * tNameLen;
        if (tNameLen < 1 || tNameLen > 255 || dataOff + dataLen > end)
            return false;
        if (strict && be16(data + 2) != 0)
            return false;
        if (!validChildId(keyParent, tParent))
            return false;
        r.parentID = tParent;
        r.cnid = keyParent;
        r.name.assign(tNameLen, u'\0');
        for (quint32 i = 0; i < tNameLen; ++i)
            r.name[i] = char16_t(be16(data + 10 + 2 * i));
    } else {
        return false;
    }
    r.recordType = type;
    r.recordOffset = off;
    r.nameLength = quint32(r.name.size() * 2);
    r.data = QByteArray(reinterpret_cast<const char *>(data), int(dataLen));
    *taken = 2 + kl + dataLen;
    return true;
}

// ---- extents records ----

static bool parseExtentRecord(const uint8_t *node, quint32 off, quint32 end, const CatalogRebuild::Impl &d,
                              _ExtentAttributeInfo &r) {
    if (off + 76 > end || be16(node + off) != 10)
        return false;
    const uint8_t fork = node[off + 2];
    if (fork != hfs::kHFSDataForkType && fork != hfs::kHFSResourceForkType)
        return false;
    r.forkType = fork;
    r.fileID = be32(node + off + 4);
    r.startBlock = be32(node + off + 8);
    if (r.fileID == 0)
        return false;
    bool ended = false;
    for (int i = 0; i < 8; ++i) {
        r.extents[i].startBlock = be32(node + off + 12 + 8 * i);
        r.extents[i].blockCount = be32(node + off + 16 + 8 * i);
        if (r.extents[i].blockCount == 0) {
            ended = true;
            continue;
        }
        if (ended || quint64(r.extents[i].startBlock) + r.extents[i].blockCount > d.totalBlocks)
            return false;
    }
    if (r.extents[0].blockCount == 0)
        return false;
    r.recordOffset = off;
    return true;
}

// Reads a tree's nodes in runs and hands each node to `visit` with its number.
template <typename Visit>
static void forEachNode(const VolumeIO &io, const ForkMap &fork, quint32 n, Visit visit) {
    const quint64 nodes = fork.bytes() / n;
    const quint32 run = std::max<quint32>(1, (1u << 20) / n);
    QByteArray buf(int(run * n), '\0');
    for (quint64 first = 0; first < nodes && !bStopFlag; first += run) {
        const quint64 count = std::min<quint64>(run, nodes - first);
        fork.read(io, first * n, buf.data(), count * n);
        for (quint64 k = 0; k < count; ++k)
            visit(quint32(first + k), reinterpret_cast<const uint8_t *>(buf.constData()) + k * n);
    }
}

static quint64 nodeSector(const ForkMap &fork, quint32 node, quint32 n, const VolumeGeometry &geo) {
    quint64 vol = 0, run = 0;
    if (!fork.volumePos(quint64(node) * n, &vol, &run))
        return 0;
    return geo.startSector + vol / geo.sectorSize;
}

// The HFS Plus volume header as the engine's header; the volume opened.
static bool loadPlusHeader(CatalogRebuild::Impl &d, const VolumeGeometry &geo, QString *error) {
    d.vh = vib;
    d.blockSize = d.vh.blockSize ? d.vh.blockSize : geo.blockSize;
    d.totalBlocks = d.vh.totalBlocks;
    if (d.blockSize < 512 || (d.blockSize & (d.blockSize - 1))) {
        *error = QStringLiteral("the volume header's block size is not usable");
        return false;
    }
    // The signature may be kept as stored ("H+" in memory) or in host order.
    const quint16 sig = d.vh.signature == 0x2B48   ? hfs::kHFSPlusSigWord
                        : d.vh.signature == 0x5848 ? hfs::kHFSXSigWord
                                                   : d.vh.signature;
    d.vh.signature = sig;
    if (sig != hfs::kHFSPlusSigWord && sig != hfs::kHFSXSigWord) {
        *error = QStringLiteral("the volume has no HFS Plus volume header");
        return false;
    }
    if (!d.io.isOpen() && !d.io.open(geo, false)) {
        *error = QStringLiteral("the volume can't be opened");
        return false;
    }
    return true;
}

bool loadVolume(CatalogRebuild::Impl &d, const VolumeGeometry &geo, QString *error) {
    if (!(d.classic ? classicengine::loadHeader(d, geo, error) : loadPlusHeader(d, geo, error)))
        return false;
    const quint64 maxBlocks = d.io.volumeBytes() / d.blockSize;
    if (d.totalBlocks == 0 || d.totalBlocks > maxBlocks)
        d.totalBlocks = quint32(std::min<quint64>(maxBlocks, 0xFFFFFFFFu));
    // Plain HFS keeps three extents in a 20-byte extents record, HFS Plus eight in 76 bytes.
    const auto parseExtent = d.classic ? classicengine::parseExtentRecord : parseExtentRecord;
    const quint32 extentRecordSize = d.classic ? 20 : 76;

    // Extents overflow file: its own extents are the whole fork.
    d.extFork.blockSize = d.catFork.blockSize = d.allocFork.blockSize = d.blockSize;
    d.extFork.base = d.catFork.base = d.allocStart;
    bool complete = false;
    d.extFork.extents = forkChain(d, hfs::kHFSExtentsFileID, 0, d.vh.extentsFile, &complete);
    d.extNodeSize = d.classic ? hfs::kHFSNodeSize : 4096;
    if (!d.extFork.extents.empty()) {
        QByteArray head(4096, '\0');
        d.extFork.read(d.io, 0, head.data(), std::min<quint64>(4096, d.extFork.bytes()));
        quint32 n = 0;
        std::vector<bool> inUse;
        if (soundHeaderNode(reinterpret_cast<const uint8_t *>(head.constData()), quint32(d.extFork.bytes()),
                            &n)) {
            d.extNodeSize = n;
            QByteArray node(int(n), '\0');
            d.extFork.read(d.io, 0, node.data(), n);
            const auto *h = reinterpret_cast<const uint8_t *>(node.constData());
            d.extCompareType = h[51];
            d.extAttributes = be32(h + 52);
            d.extClump = be32(h + 46);
            inUse = readNodeMap(d.io, d.extFork, h, n);
        } else {
            d.extNodeSize = probeNodeSize(d.io, d.extFork, d.extNodeSize);
            d.extCompareType = 0;
            d.extAttributes = d.classic ? 0 : hfs::kBTBigKeysMask;
            d.extClump = d.vh.extentsFile.clumpSize;
        }
        const quint32 n2 = d.extNodeSize;
        forEachNode(d.io, d.extFork, n2, [&](quint32 idx, const uint8_t *node) {
            if (idx == 0 || (!inUse.empty() && (idx >= inUse.size() || !inUse[idx])))
                return;
            const quint8 trust = inUse.empty() ? 2 : 3;
            std::vector<uint16_t> offs;
            if (btree::nodeOffsets(node, n2, &offs)) {
                if (int8_t(node[8]) != hfs::kBTLeafNode || node[9] != 1)
                    return;
                for (size_t i = 0; i + 1 < offs.size(); ++i) {
                    _ExtentAttributeInfo r;
                    if (parseExtent(node, offs[i], offs[i + 1], d, r)) {
                        r.trust = trust;
                        r.nodeSector = nodeSector(d.extFork, idx, n2, geo);
                        d.extRecords.push_back(r);
                    }
                }
            } else if (int8_t(node[8]) == hfs::kBTLeafNode || int8_t(node[8]) == 0 || node[8] == 0) {
                for (quint32 off = 14; off + extentRecordSize <= n2 - 2; off += extentRecordSize) {
                    _ExtentAttributeInfo r;
                    if (parseExtent(node, off, n2, d, r)) {
                        r.trust = 1;
                        r.nodeSector = nodeSector(d.extFork, idx, n2, geo);
                        d.extRecords.push_back(r);
                    }
                }
            }
        });
        for (const auto &r : d.extRecords) {
            const ExtentKey k(r.fileID, r.forkType, r.startBlock);
            auto it = d.extIndex.find(k);
            if (it == d.extIndex.end() || it->second->trust < r.trust)
                d.extIndex[k] = &r;
        }
    }

    // The catalog and allocation forks, overflow extents included.
    d.catFork.extents = forkChain(d, hfs::kHFSCatalogFileID, 0, d.vh.catalogFile, &d.catForkComplete);
    d.allocFork.extents = forkChain(d, hfs::kHFSAllocationFileID, 0, d.vh.allocationFile, &complete);
    if (d.catFork.extents.empty()) {
        *error = QStringLiteral("the volume has no catalog extent");
        return false;
    }
    // The special files must lie inside the volume before anything is read or written there.
    for (const ForkMap *fork : {&d.catFork, &d.extFork, &d.allocFork}) {
        for (const auto &e : fork->extents) {
            if (quint64(e.startBlock) + e.blockCount > d.totalBlocks) {
                *error = QStringLiteral("a special file's extent lies outside the volume");
                return false;
            }
        }
    }

    // The old allocation bitmap (plain HFS: the volume bitmap's sectors).
    const ForkMap &bitmapFork = d.classic ? d.bitmapFork : d.allocFork;
    const quint64 bitmapBytes = (quint64(d.totalBlocks) + 7) / 8;
    d.oldBitmap = QByteArray(int(bitmapBytes), '\0');
    if (bitmapFork.bytes() < bitmapBytes || !bitmapFork.read(d.io, 0, d.oldBitmap.data(), bitmapBytes))
        d.oldBitmap.clear();
    // A bitmap that doesn't mark the volume's own structures (the header's block, the special
    // files) is damaged: it can't tell a live file from a stale copy, and judging the records of
    // nodes of unknown state by it would drop every one of them. It is then not used.
    if (!d.oldBitmap.isEmpty()) {
        auto marked = [&](quint64 b) {
            return b < d.totalBlocks && (uint8_t(d.oldBitmap.at(int(b / 8))) & (0x80 >> (b % 8)));
        };
        bool sound = d.classic || marked(1024 / d.blockSize); // plain HFS: the header is not in a block
        for (const ForkMap *fork : {&d.catFork, &d.extFork, &d.allocFork}) {
            for (const auto &e : fork->extents)
                for (quint64 b = e.startBlock; sound && b < quint64(e.startBlock) + e.blockCount; ++b)
                    sound = marked(b);
        }
        if (!sound)
            d.oldBitmap.clear();
    }

    // Catalog node size and map, from the header node as it was before the lost-data sector.
    QByteArray header = d.savedHeaderNode;
    if (header.isEmpty()) {
        header = QByteArray(int(std::min<quint64>(32768, d.catFork.bytes())), '\0');
        d.catFork.read(d.io, 0, header.data(), quint64(header.size()));
    }
    quint32 n = 0;
    const auto *h = reinterpret_cast<const uint8_t *>(header.constData());
    d.caseSensitive = d.vh.signature == hfs::kHFSXSigWord;
    if (soundHeaderNode(h, quint32(header.size()), &n)) {
        d.catNodeSize = n;
        d.catInUse = readNodeMap(d.io, d.catFork, h, n);
        d.catAttributes = be32(h + 52);
        d.catClump = be32(h + 46);
        if (d.vh.signature == hfs::kHFSXSigWord)
            d.caseSensitive = h[51] == hfs::kHFSBinaryCompare;
    } else {
        d.catNodeSize = probeNodeSize(d.io, d.catFork, d.classic ? hfs::kHFSNodeSize : 8192);
        d.catAttributes = d.classic ? 0 : hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
        d.catClump = d.vh.catalogFile.clumpSize;
    }
    d.catCompareType = d.classic ? 0 : d.caseSensitive ? hfs::kHFSBinaryCompare : hfs::kHFSCaseFolding;
    m_dwCatalogFileNodeSize = d.catNodeSize;
    m_dwExtentFileNodeSize = d.extNodeSize;
    return true;
}

// Without a node map, the leaves that the tree still links: a leaf whose neighbours link back to
// it, or that a sound index node points to. A leaf freed and left behind is linked by neither.
static std::vector<bool> linkedLeaves(const CatalogRebuild::Impl &d) {
    const quint32 n = d.catNodeSize;
    const quint64 count = d.catFork.bytes() / n;
    std::vector<quint32> fwd(count, 0), back(count, 0);
    std::vector<bool> leaf(count, false), linked(count, false);
    std::vector<quint32> children;
    forEachNode(d.io, d.catFork, n, [&](quint32 idx, const uint8_t *node) {
        std::vector<uint16_t> offs;
        if (idx == 0 || !btree::nodeOffsets(node, n, &offs))
            return;
        if (int8_t(node[8]) == hfs::kBTLeafNode && node[9] == 1) {
            leaf[idx] = true;
            fwd[idx] = be32(node);
            back[idx] = be32(node + 4);
        } else if (int8_t(node[8]) == hfs::kBTIndexNode) {
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                // The key with its length field (plain HFS: one byte, the key padded to even).
                const quint32 key = d.classic ? (node[offs[i]] + 2u) & ~1u : 2u + be16(node + offs[i]);
                if (offs[i] + key + 4 <= offs[i + 1])
                    children.push_back(be32(node + offs[i] + key));
            }
        }
    });
    for (quint64 i = 1; i < count; ++i) {
        if (!leaf[i])
            continue;
        const quint32 f = fwd[i], b = back[i];
        const bool fOk = f == 0 || (f < count && leaf[f] && back[f] == i);
        const bool bOk = b == 0 || (b < count && leaf[b] && fwd[b] == i);
        linked[i] = fOk && bOk;
    }
    for (quint32 c : children)
        if (c < count && leaf[c])
            linked[c] = true;
    return linked;
}

void scanCatalog(CatalogRebuild::Impl &d, const VolumeGeometry &geo, const std::function<void()> &onRecord,
                 const std::function<void()> &onRun) {
    const quint32 n = d.catNodeSize;
    const std::vector<bool> &inUse = d.catInUse;
    const std::vector<bool> linked = inUse.empty() ? linkedLeaves(d) : std::vector<bool>();
    const auto parseRecord = d.classic ? classicengine::parseCatalogRecord : parseCatalogRecord;
    quint32 lastRunStart = UINT32_MAX;
    forEachNode(d.io, d.catFork, n, [&](quint32 idx, const uint8_t *node) {
        const quint32 runStart = idx - idx % std::max<quint32>(1, (1u << 20) / n);
        if (runStart != lastRunStart) {
            lastRunStart = runStart;
            onRun();
        }
        if (idx == 0 || (!inUse.empty() && (idx >= inUse.size() || !inUse[idx])) || bStopFlag)
            return;
        // 3: a node the map says is in use; 2: a leaf the tree still links (no map); 1: a leaf
        // of unknown state, or a record probed out of a damaged node.
        const quint8 trust = !inUse.empty() ? 3 : (idx < linked.size() && linked[idx]) ? 2 : 1;
        auto take = [&](_CatalogAttributeInfo &r, quint8 t) {
            r.trust = t;
            r.nodeIndex = idx;
            r.nodeSector = nodeSector(d.catFork, idx, n, geo);
            if (r.cnid == r.parentID)
                return;
            d.records.push_back(std::move(r));
            if (d.records.size() > 1)
                d.records[d.records.size() - 2].next = &d.records.back();
            onRecord();
        };
        std::vector<uint16_t> offs;
        if (btree::nodeOffsets(node, n, &offs)) {
            if (int8_t(node[8]) != hfs::kBTLeafNode || node[9] != 1)
                return; // a sound index, header or map node
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                _CatalogAttributeInfo r;
                quint32 taken = 0;
                if (parseRecord(node, offs[i], offs[i + 1], false, d, r, &taken))
                    take(r, trust);
            }
            return;
        }
        // A damaged node: probe every even offset for a record that holds together.
        for (quint32 m = 14; m + 8 < n;) {
            _CatalogAttributeInfo r;
            quint32 taken = 0;
            if (parseRecord(node, m, n, true, d, r, &taken)) {
                take(r, 1);
                m += (taken + 1) & ~1u;
            } else {
                m += 2;
            }
        }
    });
}

} // namespace catalogengine
