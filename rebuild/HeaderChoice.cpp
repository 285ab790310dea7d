// Which volume header the rebuild goes by, where the primary and the alternate copy place the
// special files differently, and the special files' fork data the headers must be given after it.
//
// Reads: both header copies, the nodes and bitmap each places. Builds: vib and the extent lists
// (from the copy believed). Frees: nothing.
#include "EngineContext.h"
#include "HeaderCopies.h"

namespace catalogengine {

namespace {

// The special files' fork data of a volume header, by file ID.
std::vector<std::pair<quint32, hfs::HFSPlusForkData *>> specialForks(hfs::HFSPlusVolumeHeader &h) {
    return {{hfs::kHFSAllocationFileID, &h.allocationFile},
            {hfs::kHFSExtentsFileID, &h.extentsFile},
            {hfs::kHFSCatalogFileID, &h.catalogFile},
            {hfs::kHFSAttributesFileID, &h.attributesFile},
            {hfs::kHFSStartupFileID, &h.startupFile}};
}

bool sameExtents(const hfs::HFSPlusForkData &a, const hfs::HFSPlusForkData &b) {
    if (a.totalBlocks != b.totalBlocks)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.extents[i].startBlock != b.extents[i].startBlock ||
            a.extents[i].blockCount != b.extents[i].blockCount)
            return false;
    return true;
}

} // namespace

// Where the primary and the alternate header place the B-tree files or the allocation file
// differently, the one whose extents start with the nodes the volume holds (and whose bitmap marks
// the volume's structures) is believed (vib and the extent lists follow it),
// before anything is written into the catalog. The alternate must be as sound a layout as the
// primary is.
void reconcileHeaders(const VolumeGeometry &geo) {
    VolumeIO io;
    QByteArray raw(512, '\0');
    if (!io.open(geo, false) || io.volumeBytes() < 2048 || !io.read(io.volumeBytes() - 1024, raw.data(), 512))
        return;
    hfs::HFSPlusVolumeHeader alt = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(raw.constData()));
    if ((alt.signature != hfs::kHFSPlusSigWord && alt.signature != hfs::kHFSXSigWord) ||
        alt.blockSize != vib.blockSize || alt.totalBlocks != vib.totalBlocks || alt.blockSize < 512 ||
        !headercopies::plusLayoutSound(alt, io.volumeBytes()))
        return;
    const auto mine = specialForks(vib), theirs = specialForks(alt);
    // Of the extents both copies give a B-tree file, differently (an extent one copy lacks is the
    // file grown since the other was written), those that start with what the volume should hold
    // there: the file's header node for its first extent, a sound node for a later one.
    auto nodesAt = [&](const hfs::HFSPlusForkData &f, const hfs::HFSPlusForkData &other, bool *conflict) {
        const quint64 bs = alt.blockSize;
        const quint64 headBytes = std::min<quint64>(32768, quint64(f.extents[0].blockCount) * bs);
        QByteArray head(int(headBytes), '\0');
        quint32 nodeSize = 0;
        const bool headOk = headBytes >= 512 &&
                            quint64(f.extents[0].startBlock) + f.extents[0].blockCount <= alt.totalBlocks &&
                            io.read(quint64(f.extents[0].startBlock) * bs, head.data(), headBytes) &&
                            soundHeaderNode(reinterpret_cast<const uint8_t *>(head.constData()), quint32(headBytes),
                                            &nodeSize);
        int n = 0;
        for (int e = 0; e < 8; ++e) {
            const auto &x = f.extents[e], &y = other.extents[e];
            if (x.blockCount == 0 || y.blockCount == 0 || (x.startBlock == y.startBlock && x.blockCount == y.blockCount))
                continue;
            *conflict = true;
            if (e == 0) {
                n += headOk;
                continue;
            }
            if (!headOk || quint64(x.startBlock) + x.blockCount > alt.totalBlocks || x.blockCount * bs < nodeSize)
                continue;
            QByteArray node(int(nodeSize), '\0');
            n += io.read(quint64(x.startBlock) * bs, node.data(), nodeSize) &&
                 btree::nodeOffsets(reinterpret_cast<const uint8_t *>(node.constData()), nodeSize, nullptr);
        }
        return n;
    };
    // Where the copies give no B-tree file's extent differently, the primary stays.
    bool conflict = false;
    int primaryNodes = 0, alternateNodes = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        const quint32 id = mine[i].first;
        if (id != hfs::kHFSExtentsFileID && id != hfs::kHFSCatalogFileID && id != hfs::kHFSAttributesFileID)
            continue;
        primaryNodes += nodesAt(*mine[i].second, *theirs[i].second, &conflict);
        alternateNodes += nodesAt(*theirs[i].second, *mine[i].second, &conflict);
    }
    // The allocation file placed differently: a copy whose bitmap marks its own structures is
    // the real one. Data at a wrong place almost never does, and the write-back would write the
    // new bitmap there.
    bool allocationDiffers = false;
    for (int e = 0; e < 8; ++e)
        allocationDiffers = allocationDiffers ||
                            vib.allocationFile.extents[e].startBlock != alt.allocationFile.extents[e].startBlock ||
                            vib.allocationFile.extents[e].blockCount != alt.allocationFile.extents[e].blockCount;
    if (allocationDiffers) {
        auto bitmapSound = [&](const hfs::HFSPlusVolumeHeader &h) {
            ForkMap bitmap;
            bitmap.blockSize = h.blockSize;
            for (const auto &e : h.allocationFile.extents)
                if (e.blockCount)
                    bitmap.extents.push_back({e.startBlock, e.blockCount});
            return headercopies::bitmapMarks(headercopies::plusStructureBlocks(h, io.volumeBytes()),
                                             [&](quint64 first, quint64 count, uint8_t *out) {
                                                 return first + count <= bitmap.bytes() &&
                                                        bitmap.read(io, first, out, count);
                                             });
        };
        conflict = true;
        primaryNodes += bitmapSound(vib);
        alternateNodes += bitmapSound(alt);
    }
    if (!conflict || !headercopies::preferAlternate(primaryNodes, alternateNodes))
        return;
    for (size_t i = 0; i < mine.size(); ++i)
        *mine[i].second = *theirs[i].second;
    BuildExtentListsFromVib();
}

void headerForkChanges(Context &d) {
    // The special files as the headers must give them, where the primary on the volume gives
    // them otherwise.
    QByteArray raw(512, '\0');
    if (!d.classic && d.io.read(1024, raw.data(), 512)) {
        hfs::HFSPlusVolumeHeader onDisk = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(raw.constData()));
        const auto now = specialForks(d.vh), before = specialForks(onDisk);
        for (size_t i = 0; i < now.size(); ++i)
            if (!sameExtents(*now[i].second, *before[i].second))
                g_rebuildResult.headerForks[now[i].first] = *now[i].second;
    }
}

} // namespace catalogengine
