// The scan of the old catalog and extents overflow files: node by node over every extent of the
// fork, records taken from each sound node's offset table, and probed for in damaged ones.
#include "BTreeImage.h"
#include "CatalogEngineImpl.h"
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "ProcessState.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>
#include <functional>

using hfs::be16;
using hfs::be32;
using hfs::be64;

// ---- VolumeIO ----

bool VolumeIO::open(const VolumeGeometry &geo, bool writable) {
    if (!RawVolume::open(ResolveDevicePath(geo.devicePath.toLocal8Bit()).constData(), writable))
        return false;
    const quint32 ss = geo.sectorSize;
    setRange(geo.startSector * ss, geo.sectorCount * ss);
    setSectorSize(ss >= 512 && (ss & (ss - 1)) == 0 ? ss : 512);
    return true;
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
    catFork = extFork = allocFork = attrFork = ForkMap();
    savedHeaderNode.clear();
    catInUse.clear();
    attrInUse.clear();
    records.clear();
    extRecords.clear();
    extIndex.clear();
    items.clear();
    attrRecords.clear();
    leafRecords = btree::RecordBuffer();
    extLeafRecords.clear();
    attrLeafRecords.clear();
    oldBitmap.clear();
    newBitmap.clear();
    keptOverflow.clear();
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
bool soundHeaderNode(const uint8_t *node, quint32 avail, quint32 *nodeSize) {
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
        // Forks are judged by the clean-up, which keeps what is valid of them; a probed record
        // must look like one.
        if (type == hfs::kHFSPlusFileRecord && strict &&
            (be32(data + 4) != 0 || !saneFork(data + 88, d) || !saneFork(data + 168, d)))
            return false;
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

// The records of a node with a sound offset table are taken when it is a leaf (kind -1, height 1),
// and when its descriptor is damaged (another kind or height, a header's or a map's kind too) but
// every record reads as a leaf record (index records, which end in a child node number, never
// do; a header's or a map's records don't either).
static bool takeLeafRecords(const uint8_t *node, const std::vector<uint16_t> &offs, size_t parsed) {
    const int8_t kind = int8_t(node[8]);
    if (kind == hfs::kBTLeafNode && node[9] == 1)
        return true;
    return parsed > 0 && parsed + 1 == offs.size();
}

// The records of a node with a sound offset table that takeLeafRecords takes, each read by
// parse(offset, end, record).
template <typename Record, typename Parse>
static std::vector<Record> soundNodeRecords(const uint8_t *node, const std::vector<uint16_t> &offs,
                                            Parse parse) {
    std::vector<Record> found;
    found.reserve(offs.size());
    for (size_t i = 0; i + 1 < offs.size(); ++i) {
        Record r;
        if (parse(offs[i], offs[i + 1], r))
            found.push_back(std::move(r));
    }
    if (!takeLeafRecords(node, offs, found.size()))
        found.clear();
    return found;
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

// A special file's fork whose own extents are not all used can't continue in overflow records:
// a block count above their sum is wrong, not a sign of lost extents. It is set to the sum.
static void specialForkCounts(hfs::HFSPlusForkData &f, quint32 blockSize, int extentsPerRecord) {
    quint64 sum = 0;
    for (const auto &e : f.extents) {
        if (e.blockCount == 0)
            break;
        sum += e.blockCount;
    }
    if (f.extents[extentsPerRecord - 1].blockCount != 0 || sum >= f.totalBlocks)
        return;
    f.totalBlocks = quint32(sum);
    f.logicalSize = std::min<quint64>(f.logicalSize, sum * blockSize);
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
    specialForkCounts(d.vh.extentsFile, d.blockSize, d.classic ? 3 : 8);
    d.extFork.extents = forkChain(d, hfs::kHFSExtentsFileID, 0, d.vh.extentsFile, &complete);
    d.extNodeSize = d.classic ? hfs::kHFSNodeSize : 4096;
    // The special files must lie inside the volume before anything is read or written there.
    auto outside = [&](const ForkMap &fork) {
        for (const auto &e : fork.extents)
            if (quint64(e.startBlock) + e.blockCount > d.totalBlocks)
                return true;
        return false;
    };
    if (outside(d.extFork)) {
        *error = QStringLiteral("a special file's extent lies outside the volume");
        return false;
    }
    if (!d.extFork.extents.empty()) {
        // As much as the largest node size (the header node's own size is not known yet): the
        // header is judged only by the bytes read.
        QByteArray head(int(std::min<quint64>(32768, d.extFork.bytes())), '\0');
        d.extFork.read(d.io, 0, head.data(), quint64(head.size()));
        quint32 n = 0;
        std::vector<bool> inUse;
        if (soundHeaderNode(reinterpret_cast<const uint8_t *>(head.constData()), quint32(head.size()), &n)) {
            d.extNodeSize = n;
            const auto *h = reinterpret_cast<const uint8_t *>(head.constData());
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
                for (auto &r : soundNodeRecords<_ExtentAttributeInfo>(
                         node, offs, [&](quint32 off, quint32 end, _ExtentAttributeInfo &r) {
                             return parseExtent(node, off, end, d, r);
                         })) {
                    r.trust = trust;
                    r.nodeSector = nodeSector(d.extFork, idx, n2, geo);
                    d.extRecords.push_back(r);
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

    // The catalog, allocation and attributes forks, overflow extents included.
    for (hfs::HFSPlusForkData *f : {&d.vh.catalogFile, &d.vh.allocationFile, &d.vh.attributesFile})
        specialForkCounts(*f, d.blockSize, d.classic ? 3 : 8);
    bool catComplete = false;
    d.catFork.extents = forkChain(d, hfs::kHFSCatalogFileID, 0, d.vh.catalogFile, &catComplete);
    if (d.classic)
        classicengine::settleCatalogFork(d, &catComplete);
    d.allocFork.extents = forkChain(d, hfs::kHFSAllocationFileID, 0, d.vh.allocationFile, &complete);
    d.attrFork.blockSize = d.blockSize;
    d.attrFork.extents = forkChain(d, hfs::kHFSAttributesFileID, 0, d.vh.attributesFile, &complete);
    if (d.catFork.extents.empty()) {
        *error = QStringLiteral("the volume has no catalog extent");
        return false;
    }
    if (!d.attrFork.extents.empty() && !complete) {
        // The new attributes tree is written over the whole fork: every extent must be known.
        *error = QStringLiteral("not every extent of the attributes file was found");
        return false;
    }
    for (const ForkMap *fork : {&d.catFork, &d.allocFork, &d.attrFork}) {
        if (outside(*fork)) {
            *error = QStringLiteral("a special file's extent lies outside the volume");
            return false;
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
    d.oldBitmapMatchesHeader = false;
    if (!d.oldBitmap.isEmpty()) {
        quint64 used = 0;
        for (quint64 b = 0; b < d.totalBlocks / 8; ++b)
            used += quint64(__builtin_popcount(uint8_t(d.oldBitmap.at(int(b)))));
        for (quint64 b = d.totalBlocks / 8 * 8; b < d.totalBlocks; ++b)
            used += (uint8_t(d.oldBitmap.at(int(b / 8))) & (0x80 >> (b % 8))) ? 1 : 0;
        d.oldBitmapMatchesHeader = d.totalBlocks - used == d.vh.freeBlocks;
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
    if (!catComplete) {
        // The catalog goes on in overflow records that are lost: the new catalog is written into
        // the extents found, and the headers are given that size (a plain HFS volume's master
        // directory block keeps its own).
        const quint64 bytes = d.catFork.bytes();
        if (d.classic || bytes % d.catNodeSize != 0) {
            *error = QStringLiteral("not every extent of the catalog file was found");
            return false;
        }
        d.vh.catalogFile.totalBlocks = quint32(bytes / d.blockSize);
        d.vh.catalogFile.logicalSize = bytes;
    }
    m_dwCatalogFileNodeSize = d.catNodeSize;
    m_dwExtentFileNodeSize = d.extNodeSize;
    return true;
}

// Without a node map, the leaves that the tree still links: a leaf whose neighbours link back to
// it, or that a sound index node points to. A leaf freed and left behind is linked by neither.
static std::vector<bool> linkedLeaves(const VolumeIO &io, const ForkMap &fork, quint32 n,
                                      bool classic = false) {
    const quint64 count = fork.bytes() / n;
    std::vector<quint32> fwd(count, 0), back(count, 0);
    std::vector<bool> leaf(count, false), linked(count, false);
    std::vector<quint32> children;
    forEachNode(io, fork, n, [&](quint32 idx, const uint8_t *node) {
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
                const quint32 key = classic ? (node[offs[i]] + 2u) & ~1u : 2u + be16(node + offs[i]);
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

// How often neighbouring records of a sound leaf are out of order under each of the two key
// orders an HFSX catalog may use.
static void countKeyOrder(CatalogRebuild::Impl &d, const std::vector<_CatalogAttributeInfo> &recs) {
    static const std::u16string empty;
    auto key = [](const _CatalogAttributeInfo &r) {
        const bool thread = r.recordType > hfs::kHFSPlusFileRecord;
        return std::make_pair(thread ? r.cnid : r.parentID, thread ? &empty : &r.name);
    };
    for (size_t i = 1; i < recs.size(); ++i) {
        const auto a = key(recs[i - 1]), b = key(recs[i]);
        for (bool binary : {true, false}) {
            const int c = hfs::compareCatalogKeys(
                a.first, reinterpret_cast<const uint16_t *>(a.second->data()), a.second->size(), b.first,
                reinterpret_cast<const uint16_t *>(b.second->data()), b.second->size(), binary);
            if (c >= 0)
                ++(binary ? d.binaryOrderFaults : d.foldedOrderFaults);
        }
    }
}

void scanCatalog(CatalogRebuild::Impl &d, const VolumeGeometry &geo, const std::function<void()> &onRecord,
                 const std::function<void()> &onRun) {
    d.binaryOrderFaults = d.foldedOrderFaults = 0;
    const quint32 n = d.catNodeSize;
    const std::vector<bool> &inUse = d.catInUse;
    const std::vector<bool> linked =
        inUse.empty() ? linkedLeaves(d.io, d.catFork, n, d.classic) : std::vector<bool>();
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
            auto found = soundNodeRecords<_CatalogAttributeInfo>(
                node, offs, [&](quint32 off, quint32 end, _CatalogAttributeInfo &r) {
                    quint32 taken = 0;
                    return parseRecord(node, off, end, false, d, r, &taken);
                });
            // Only an HFSX catalog's key order is in question.
            if (d.vh.signature == hfs::kHFSXSigWord)
                countKeyOrder(d, found);
            for (auto &r : found)
                take(r, trust);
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
    // An HFSX catalog is ordered as its keys are, whatever its header says.
    if (d.vh.signature == hfs::kHFSXSigWord && d.binaryOrderFaults != d.foldedOrderFaults) {
        d.caseSensitive = d.binaryOrderFaults < d.foldedOrderFaults;
        d.catCompareType = d.caseSensitive ? hfs::kHFSBinaryCompare : hfs::kHFSCaseFolding;
    }
}

// ---- attributes records ----

constexpr quint32 kAttrInlineData = 0x10;
constexpr quint32 kAttrForkData = 0x20;
constexpr quint32 kAttrExtents = 0x30;

// One attributes leaf record at `off`, ending at or before `end`. Gives the bytes it takes.
static bool parseAttributeRecord(const uint8_t *node, quint32 off, quint32 end, bool strict, quint32 nodeSize,
                                 AttributeRecord &r, quint32 *taken) {
    if (off + 14 > end)
        return false;
    const quint32 kl = be16(node + off);
    const quint32 nameLen = be16(node + off + 12);
    if (nameLen < 1 || nameLen > 127 || kl != 12 + 2 * nameLen)
        return false;
    if (strict && be16(node + off + 2) != 0)
        return false;
    const quint32 fileID = be32(node + off + 4);
    if (fileID != hfs::kHFSRootFolderID && fileID < hfs::kHFSFirstUserCatalogNodeID)
        return false;
    const quint32 dataOff = off + 2 + kl;
    if (dataOff + 16 > end)
        return false;
    const quint32 type = be32(node + dataOff);
    const quint32 startBlock = be32(node + off + 8);
    quint32 dataLen = 0;
    if (type == kAttrInlineData) {
        const quint32 size = be32(node + dataOff + 12);
        if (size > nodeSize)
            return false;
        dataLen = 16 + size;
    } else if (type == kAttrForkData) {
        dataLen = 88;
    } else if (type == kAttrExtents) {
        dataLen = 72;
    } else {
        return false;
    }
    if ((type != kAttrExtents && startBlock != 0) || dataOff + dataLen > end)
        return false;
    dataLen += dataLen & 1; // records start at even offsets
    if (dataOff + dataLen > end)
        return false;
    r.fileID = fileID;
    r.startBlock = startBlock;
    r.type = type;
    r.name.assign(nameLen, u'\0');
    for (quint32 i = 0; i < nameLen; ++i)
        r.name[i] = char16_t(be16(node + off + 14 + 2 * i));
    r.bytes = QByteArray(reinterpret_cast<const char *>(node + off), int(2 + kl + dataLen));
    hfs::put16(r.bytes.data() + 2, 0);
    *taken = 2 + kl + dataLen;
    return true;
}

void scanAttributes(CatalogRebuild::Impl &d) {
    if (d.attrFork.extents.empty())
        return;
    QByteArray head(int(std::min<quint64>(32768, d.attrFork.bytes())), '\0');
    d.attrFork.read(d.io, 0, head.data(), quint64(head.size()));
    const auto *h = reinterpret_cast<const uint8_t *>(head.constData());
    quint32 n = 0;
    if (soundHeaderNode(h, quint32(head.size()), &n)) {
        d.attrNodeSize = n;
        d.attrBTreeType = h[50];
        d.attrCompareType = h[51];
        d.attrAttributes = be32(h + 52);
        d.attrClump = be32(h + 46);
        d.attrInUse = readNodeMap(d.io, d.attrFork, h, n);
    } else {
        // A lost header node: the size the nodes show, else the largest that divides the fork.
        quint32 fallback = 8192;
        while (fallback > 512 && d.attrFork.bytes() % fallback)
            fallback /= 2;
        d.attrNodeSize = probeNodeSize(d.io, d.attrFork, fallback);
        d.attrBTreeType = 0;
        d.attrCompareType = 0;
        d.attrAttributes = hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
        d.attrClump = d.vh.attributesFile.clumpSize;
    }
    n = d.attrNodeSize;
    const std::vector<bool> &inUse = d.attrInUse;
    if (!inUse.empty() && std::count(inUse.begin(), inUse.end(), true) == 1)
        return; // the header node alone: an empty tree

    const std::vector<bool> linked = inUse.empty() ? linkedLeaves(d.io, d.attrFork, n) : std::vector<bool>();
    forEachNode(d.io, d.attrFork, n, [&](quint32 idx, const uint8_t *node) {
        if (idx == 0 || (!inUse.empty() && (idx >= inUse.size() || !inUse[idx])))
            return;
        const quint8 trust = !inUse.empty() ? 3 : (idx < linked.size() && linked[idx]) ? 2 : 1;
        std::vector<uint16_t> offs;
        if (btree::nodeOffsets(node, n, &offs)) {
            for (auto &r : soundNodeRecords<AttributeRecord>(
                     node, offs, [&](quint32 off, quint32 end, AttributeRecord &r) {
                         quint32 taken = 0;
                         return parseAttributeRecord(node, off, end, false, n, r, &taken);
                     })) {
                r.trust = trust;
                d.attrRecords.push_back(std::move(r));
            }
            return;
        }
        for (quint32 m = 14; m + 14 < n;) {
            AttributeRecord r;
            quint32 taken = 0;
            if (parseAttributeRecord(node, m, n, true, n, r, &taken)) {
                r.trust = 1;
                d.attrRecords.push_back(std::move(r));
                m += taken;
            } else {
                m += 2;
            }
        }
    });
}

} // namespace catalogengine
