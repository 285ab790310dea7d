// The volume as the engine reads it before the scan: the header (HFS Plus, or a plain HFS master
// directory block through ClassicVolume.cpp), the extents overflow records (they complete the
// special files' forks, the catalog's own included), the catalog, allocation and attributes forks,
// the catalog's node size and node map (from the header node saved before the lost-data block was
// planted), and the old allocation bitmap with how far it can be believed.
//
// Reads: the volume. Builds: the context's forks and tree facts, extRecords and extIndex,
// oldBitmap. Frees: nothing.
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "EngineContext.h"
#include "BTreeImage.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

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
    catUnconfirmed.clear();
    savedHeaderNode.clear();
    catInUse.clear();
    attrInUse.clear();
    extRecords.clear();
    extIndex.clear();
    releaseWorkingSets();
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

void CatalogRebuild::Impl::releaseWorkingSets() {
    records.clear();
    recordBytes.clear();
    threadNames.clear();
    attrRecords.clear();
    attrBytes.clear();
    std::vector<Item>().swap(items);
    std::vector<quint32>().swap(storeOrder);
    std::vector<quint32>().swap(keyOrder);
    std::vector<quint32>().swap(leafOrder);
    std::vector<QByteArray>().swap(extLeafRecords);
    std::vector<quint32>().swap(attrLeafRecords);
    inodeLinkCount.clear();
    linkChains.clear();
    std::vector<quint32>().swap(attrOwners);
    std::vector<quint32>().swap(securityOwners);
}

namespace catalogengine {

void setExtentRecord(Context &d, const ExtentKey &key, qint64 rec) {
    auto it = std::lower_bound(d.extIndex.begin(), d.extIndex.end(), key,
                               [](const std::pair<ExtentKey, quint32> &x, const ExtentKey &k) { return x.first < k; });
    const bool there = it != d.extIndex.end() && it->first == key;
    if (rec < 0) {
        if (there)
            d.extIndex.erase(it);
    } else if (there) {
        it->second = quint32(rec);
    } else {
        d.extIndex.insert(it, {key, quint32(rec)});
    }
}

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

const _ExtentAttributeInfo *findExtentRecord(const Context &d, const ExtentKey &key) {
    const auto it = std::lower_bound(d.extIndex.begin(), d.extIndex.end(), key,
                                     [](const std::pair<ExtentKey, quint32> &x, const ExtentKey &k) { return x.first < k; });
    return it != d.extIndex.end() && it->first == key ? &d.extRecords[it->second] : nullptr;
}

void indexExtentRecords(Context &d) {
    // Per key, the first record of the highest trust in scan order.
    std::vector<std::pair<ExtentKey, quint32>> all;
    all.reserve(d.extRecords.size());
    for (size_t i = 0; i < d.extRecords.size(); ++i) {
        const auto &r = d.extRecords[i];
        all.push_back({ExtentKey(r.fileID, r.forkType, r.startBlock), quint32(i)});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    d.extIndex.clear();
    for (size_t i = 0; i < all.size();) {
        size_t j = i, best = i;
        for (; j < all.size() && all[j].first == all[i].first; ++j)
            if (d.extRecords[all[j].second].trust > d.extRecords[all[best].second].trust)
                best = j;
        d.extIndex.push_back(all[best]);
        i = j;
    }
}

std::vector<hfs::Extent> forkChain(const Context &d, quint32 fileID, quint8 forkType,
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
        const ExtentKey key(fileID, forkType, quint32(have));
        const _ExtentAttributeInfo *rec = findExtentRecord(d, key);
        if (!rec)
            break;
        if (usedKeys)
            usedKeys->push_back(key);
        quint64 added = 0;
        for (const auto &e : rec->extents) {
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
quint32 probeNodeSize(const VolumeIO &io, const ForkMap &fork, quint32 fallback) {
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
std::vector<bool> readNodeMap(const VolumeIO &io, const ForkMap &fork, const uint8_t *header,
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
static bool loadPlusHeader(Context &d, const VolumeGeometry &geo, QString *error) {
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
bool trimCatalogOverflow(Context &d, size_t own, quint32 nodeSize, bool *complete) {
    if (nodeSize == 0)
        return true;
    std::vector<uint8_t> node(nodeSize);
    // An extent holds a sound node (leaf, index or map), or is mostly erased nodes (a few bytes
    // of noise may have hit them); file data and free space holding old data are neither. The
    // nodes judged are those that overlap the extent, at their places in the fork.
    auto holdsNodes = [&](quint64 forkAt, const hfs::Extent &e, bool *erased) {
        *erased = false;
        if (quint64(e.startBlock) + e.blockCount > d.totalBlocks || e.blockCount == 0)
            return false;
        const quint64 end = forkAt + quint64(e.blockCount) * d.blockSize;
        quint64 nodes = 0, blank = 0;
        for (quint64 at = forkAt / nodeSize * nodeSize; at < end; at += nodeSize, ++nodes) {
            if (at + nodeSize > d.catFork.bytes() || !d.catFork.read(d.io, at, node.data(), nodeSize))
                return false;
            const int8_t kind = int8_t(node[8]);
            if ((kind == hfs::kBTLeafNode || kind == hfs::kBTIndexNode || kind == hfs::kBTMapNode) &&
                btree::nodeOffsets(node.data(), nodeSize, nullptr))
                return true;
            blank += quint64(std::count(node.begin(), node.end(), 0)) >= quint64(nodeSize) * 7 / 8;
        }
        *erased = nodes > 0 && blank * 2 >= nodes;
        return *erased;
    };
    d.catUnconfirmed.clear();
    quint64 forkAt = 0;
    for (size_t i = 0; i < d.catFork.extents.size(); ++i) {
        const hfs::Extent e = d.catFork.extents[i];
        bool erased = false;
        if (i >= own && !holdsNodes(forkAt, e, &erased)) {
            // Nodes further on would be lost with the cut.
            bool later = false;
            quint64 at = forkAt + quint64(e.blockCount) * d.blockSize;
            for (size_t j = i + 1; !later && j < d.catFork.extents.size(); ++j) {
                later = holdsNodes(at, d.catFork.extents[j], &erased) && !erased;
                at += quint64(d.catFork.extents[j].blockCount) * d.blockSize;
            }
            d.catFork.extents.resize(i);
            *complete = false;
            return !later;
        }
        if (erased)
            d.catUnconfirmed.push_back(e);
        forkAt += quint64(e.blockCount) * d.blockSize;
    }
    return true;
}

bool loadVolume(Context &d, const VolumeGeometry &geo, QString *error) {
    if (!(d.classic ? classicengine::loadHeader(d, geo, error) : loadPlusHeader(d, geo, error)))
        return false;
    const quint64 maxBlocks = d.io.volumeBytes() / d.blockSize;
    if (d.totalBlocks == 0 || d.totalBlocks > maxBlocks)
        d.totalBlocks = quint32(std::min<quint64>(maxBlocks, 0xFFFFFFFFu));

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
        scanExtentRecords(d, geo, inUse);
    }
    indexExtentRecords(d);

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
    const bool soundHeader = soundHeaderNode(h, quint32(header.size()), &n);
    d.catNodeSize = soundHeader ? n : probeNodeSize(d.io, d.catFork, d.classic ? hfs::kHFSNodeSize : 8192);
    if (!d.classic) {
        // The header's own extents were judged with it; the overflow records' extents must hold
        // catalog nodes (plain HFS settled them above).
        size_t own = 0;
        while (own < 8 && own < d.catFork.extents.size() && d.vh.catalogFile.extents[own].blockCount)
            ++own;
        if (!trimCatalogOverflow(d, own, d.catNodeSize, &catComplete)) {
            *error = QStringLiteral("an extents overflow record places the catalog file on blocks that hold no "
                                    "catalog nodes, before others that do");
            return false;
        }
    }
    if (soundHeader) {
        d.catInUse = readNodeMap(d.io, d.catFork, h, n);
        d.catAttributes = be32(h + 52);
        d.catClump = be32(h + 46);
        if (d.vh.signature == hfs::kHFSXSigWord)
            d.caseSensitive = h[51] == hfs::kHFSBinaryCompare;
    } else {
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

} // namespace catalogengine
