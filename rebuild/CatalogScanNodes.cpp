// The scan of the old catalog, extents overflow and attributes files: node by node over every
// extent of the fork, records taken from each sound node's offset table, and probed for in
// damaged ones.
//
// Reads: the forks and node maps VolumeLoad.cpp found. Builds: the record store (one fixed-size
// entry per record in d.records; folder and file records' names and data in d.recordBytes, thread
// names in d.threadNames), d.extRecords, d.attrRecords and their bytes. A node's records are
// parsed straight into the store; a node whose records are not taken is cut back out of it.
// Frees: nothing.
#include "BTreeImage.h"
#include "ClassicEngine.h"
#include "EngineContext.h"
#include "ProcessState.h"

#include <algorithm>
#include <cstring>

using hfs::be16;
using hfs::be32;

namespace catalogengine {

namespace {

bool saneFork(const uint8_t *raw, const Context &d) {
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

// The records of a node with a sound offset table are taken when it is a leaf (kind -1, height 1),
// and when its descriptor is damaged (another kind or height, a header's or a map's kind too) but
// every record reads as a leaf record (index records, which end in a child node number, never
// do; a header's or a map's records don't either).
bool takeLeafRecords(const uint8_t *node, const std::vector<uint16_t> &offs, size_t parsed) {
    const int8_t kind = int8_t(node[8]);
    if (kind == hfs::kBTLeafNode && node[9] == 1)
        return true;
    return parsed > 0 && parsed + 1 == offs.size();
}

// Reads a tree's nodes in runs and hands each node to `visit` with its number.
template <typename Visit> void forEachNode(const VolumeIO &io, const ForkMap &fork, quint32 n, Visit visit) {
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

quint64 nodeSectorOf(const ForkMap &fork, quint32 node, quint32 n, const VolumeGeometry &geo) {
    quint64 vol = 0, run = 0;
    if (!fork.volumePos(quint64(node) * n, &vol, &run))
        return 0;
    return geo.startSector + vol / geo.sectorSize;
}

// Without a node map, the leaves that the tree still links: a leaf whose neighbours link back to
// it, or that a sound index node points to. A leaf freed and left behind is linked by neither.
std::vector<bool> linkedLeaves(const VolumeIO &io, const ForkMap &fork, quint32 n, bool classic = false) {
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

// ---- catalog records ----

// One catalog leaf record at `off`, ending at or before `end`: its entry in r, its name (and a
// folder's or file's data) appended to the store. Gives the bytes it takes.
bool parseCatalogRecord(const uint8_t *node, quint32 off, quint32 end, bool strict, Context &d,
                        _CatalogAttributeInfo &r, quint32 *taken) {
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
    const uint8_t *name = nullptr;
    quint32 nameLen = 0;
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
        name = node + off + 8;
        nameLen = keyNameLen;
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
        name = data + 10;
        nameLen = tNameLen;
    } else {
        return false;
    }
    const bool thread = type > hfs::kHFSPlusFileRecord;
    r.recordType = quint8(type);
    r.recordOffset = quint16(off);
    r.nameLength = quint16(nameLen * 2);
    r.dataLength = quint16(thread ? 0 : dataLen);
    ByteStore &store = thread ? d.threadNames : d.recordBytes;
    char *p = store.append(r.nameLength + r.dataLength, &r.at);
    auto *units = reinterpret_cast<char16_t *>(p);
    for (quint32 i = 0; i < nameLen; ++i)
        units[i] = char16_t(be16(name + 2 * i));
    if (!thread)
        std::memcpy(p + r.nameLength, data, dataLen);
    *taken = 2 + kl + dataLen;
    return true;
}

// How often neighbouring records of a sound leaf are out of order under each of the two key
// orders an HFSX catalog may use (records [from, to) of the scan).
void countKeyOrder(Context &d, size_t from, size_t to) {
    auto key = [&](const _CatalogAttributeInfo &r) {
        const bool thread = r.recordType > hfs::kHFSPlusFileRecord;
        return std::make_pair(thread ? r.cnid : r.parentID, thread ? std::u16string_view() : d.nameOf(r));
    };
    for (size_t i = from + 1; i < to; ++i) {
        const auto a = key(d.records[i - 1]), b = key(d.records[i]);
        for (bool binary : {true, false}) {
            const int c = hfs::compareCatalogKeys(
                a.first, reinterpret_cast<const uint16_t *>(a.second.data()), a.second.size(), b.first,
                reinterpret_cast<const uint16_t *>(b.second.data()), b.second.size(), binary);
            if (c >= 0)
                ++(binary ? d.binaryOrderFaults : d.foldedOrderFaults);
        }
    }
}

// ---- extents records ----

bool parseExtentRecord(const uint8_t *node, quint32 off, quint32 end, const Context &d, _ExtentAttributeInfo &r) {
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

// ---- attributes records ----

constexpr quint32 kAttrInlineData = 0x10;
constexpr quint32 kAttrForkData = 0x20;
constexpr quint32 kAttrExtents = 0x30;

// One attributes leaf record at `off`, ending at or before `end`: its entry in r, the whole record
// appended to the attributes store (its key's reserved field cleared). Gives the bytes it takes.
bool parseAttributeRecord(const uint8_t *node, quint32 off, quint32 end, bool strict, quint32 nodeSize, Context &d,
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
    r.nameUnits = quint8(nameLen);
    r.length = quint16(2 + kl + dataLen);
    char *p = d.attrBytes.append(r.length, &r.at);
    std::memcpy(p, node + off, r.length);
    hfs::put16(p + 2, 0);
    *taken = 2 + kl + dataLen;
    return true;
}

} // namespace

bool validChildId(quint32 cnid, quint32 parent) {
    if (cnid == hfs::kHFSRootFolderID)
        return parent == hfs::kHFSRootParentID;
    return cnid >= hfs::kHFSFirstUserCatalogNodeID && parent != cnid &&
           (parent == hfs::kHFSRootFolderID || parent >= hfs::kHFSFirstUserCatalogNodeID);
}

void scanExtentRecords(Context &d, const VolumeGeometry &geo, const std::vector<bool> &inUse) {
    // Plain HFS keeps three extents in a 20-byte extents record, HFS Plus eight in 76 bytes.
    const auto parseExtent = d.classic ? classicengine::parseExtentRecord : parseExtentRecord;
    const quint32 extentRecordSize = d.classic ? 20 : 76;
    const quint32 n2 = d.extNodeSize;
    std::vector<_ExtentAttributeInfo> found;
    forEachNode(d.io, d.extFork, n2, [&](quint32 idx, const uint8_t *node) {
        if (idx == 0 || (!inUse.empty() && (idx >= inUse.size() || !inUse[idx])))
            return;
        const quint8 trust = inUse.empty() ? 2 : 3;
        std::vector<uint16_t> offs;
        if (btree::nodeOffsets(node, n2, &offs)) {
            found.clear();
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                _ExtentAttributeInfo r;
                if (parseExtent(node, offs[i], offs[i + 1], d, r))
                    found.push_back(r);
            }
            if (!takeLeafRecords(node, offs, found.size()))
                return;
            for (auto &r : found) {
                r.trust = trust;
                r.nodeSector = nodeSectorOf(d.extFork, idx, n2, geo);
                d.extRecords.push_back(r);
            }
        } else if (int8_t(node[8]) == hfs::kBTLeafNode || int8_t(node[8]) == 0 || node[8] == 0) {
            for (quint32 off = 14; off + extentRecordSize <= n2 - 2; off += extentRecordSize) {
                _ExtentAttributeInfo r;
                if (parseExtent(node, off, n2, d, r)) {
                    r.trust = 1;
                    r.nodeSector = nodeSectorOf(d.extFork, idx, n2, geo);
                    d.extRecords.push_back(r);
                }
            }
        }
    });
}

void scanCatalog(Context &d, const std::function<void(size_t)> &onRecord,
                 const std::function<void()> &onRun) {
    d.binaryOrderFaults = d.foldedOrderFaults = 0;
    const quint32 n = d.catNodeSize;
    const std::vector<bool> &inUse = d.catInUse;
    const std::vector<bool> linked =
        inUse.empty() ? linkedLeaves(d.io, d.catFork, n, d.classic) : std::vector<bool>();
    const auto parseRecord = d.classic ? classicengine::parseCatalogRecord : parseCatalogRecord;
    const bool hfsx = d.vh.signature == hfs::kHFSXSigWord;
    quint32 lastRunStart = UINT32_MAX;
    std::vector<uint16_t> offs;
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
        _CatalogAttributeInfo r;
        r.nodeIndex = idx;
        if (btree::nodeOffsets(node, n, &offs)) {
            // Every record of the offset table goes into the store; the node's records stay only
            // when it is taken as a leaf.
            const size_t first = d.records.size();
            const auto recordMark = d.recordBytes.mark(), threadMark = d.threadNames.mark();
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                quint32 taken = 0;
                if (parseRecord(node, offs[i], offs[i + 1], false, d, r, &taken))
                    d.records.push_back(r);
            }
            if (!takeLeafRecords(node, offs, d.records.size() - first)) {
                d.records.truncate(first);
                d.recordBytes.rollback(recordMark);
                d.threadNames.rollback(threadMark);
                return;
            }
            // Only an HFSX catalog's key order is in question.
            if (hfsx)
                countKeyOrder(d, first, d.records.size());
            size_t kept = first;
            for (size_t i = first; i < d.records.size(); ++i) {
                _CatalogAttributeInfo &x = d.records[i];
                if (x.cnid == x.parentID)
                    continue;
                x.trust = trust;
                d.records[kept++] = x;
                onRecord(kept);
            }
            d.records.truncate(kept);
            return;
        }
        // A damaged node: probe every even offset for a record that holds together.
        for (quint32 m = 14; m + 8 < n;) {
            quint32 taken = 0;
            if (parseRecord(node, m, n, true, d, r, &taken)) {
                if (r.cnid != r.parentID) {
                    r.trust = 1;
                    d.records.push_back(r);
                    onRecord(d.records.size());
                }
                m += (taken + 1) & ~1u;
            } else {
                m += 2;
            }
        }
    });
    // An HFSX catalog is ordered as its keys are, whatever its header says.
    if (hfsx && d.binaryOrderFaults != d.foldedOrderFaults) {
        d.caseSensitive = d.binaryOrderFaults < d.foldedOrderFaults;
        d.catCompareType = d.caseSensitive ? hfs::kHFSBinaryCompare : hfs::kHFSCaseFolding;
    }
}

void scanAttributes(Context &d) {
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
    std::vector<uint16_t> offs;
    forEachNode(d.io, d.attrFork, n, [&](quint32 idx, const uint8_t *node) {
        if (idx == 0 || (!inUse.empty() && (idx >= inUse.size() || !inUse[idx])))
            return;
        const quint8 trust = !inUse.empty() ? 3 : (idx < linked.size() && linked[idx]) ? 2 : 1;
        AttributeRecord r;
        if (btree::nodeOffsets(node, n, &offs)) {
            const size_t first = d.attrRecords.size();
            const auto mark = d.attrBytes.mark();
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                quint32 taken = 0;
                if (parseAttributeRecord(node, offs[i], offs[i + 1], false, n, d, r, &taken)) {
                    r.trust = trust;
                    d.attrRecords.push_back(r);
                }
            }
            if (!takeLeafRecords(node, offs, d.attrRecords.size() - first)) {
                d.attrRecords.truncate(first);
                d.attrBytes.rollback(mark);
            }
            return;
        }
        for (quint32 m = 14; m + 14 < n;) {
            quint32 taken = 0;
            if (parseAttributeRecord(node, m, n, true, n, d, r, &taken)) {
                r.trust = 1;
                d.attrRecords.push_back(r);
                m += taken;
            } else {
                m += 2;
            }
        }
    });
}

} // namespace catalogengine
