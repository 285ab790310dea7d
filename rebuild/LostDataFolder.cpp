// The lost-data folder planted in the old catalog before the scan, and its undo.
//
// A folder record and its thread, as one 512-byte block, go at byte 512 of the old catalog's
// header node (inside the header node whatever the sector size), after the header node itself is
// saved (".CatalogHeaderInfo"); the bytes the block replaced are kept so that Stop, Cancel or a
// failure puts them back, with any header copies the pass restored. A plain HFS catalog gets no
// block: its lost-data folder is made in the new catalog only.
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "EngineContext.h"
#include "HostRoot.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"

#include <QDir>
#include <QUuid>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using hfs::put16;
using hfs::put32;

namespace {

// Where the planted sector went, for the undo.
VolumeGeometry g_plantGeo;

// The planted sector alone.
bool restorePlanted() {
    if (g_rebuildResult.plantedSector < 0 || g_rebuildResult.plantedOriginal.size() != 512)
        return true;
    VolumeIO io;
    const bool ok =
        io.open(g_plantGeo, true) &&
        io.write(quint64(g_rebuildResult.plantedSector), g_rebuildResult.plantedOriginal.constData(), 512) &&
        io.sync();
    if (ok) {
        g_rebuildResult.plantedSector = -1;
        g_rebuildResult.plantedOriginal.clear();
    }
    return ok;
}

} // namespace

QByteArray CatalogRebuild::GetOrphanFolderName() {
    // "LostData-" and the first group of a new UUID's text form.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString group = uuid.section(QLatin1Char('-'), 0, 0);
    if (group.size() != 8)
        group = QStringLiteral("ffffffff");
    const QString name = QStringLiteral("LostData-") + group;
    QByteArray out(34, '\0');
    for (int i = 0; i < 17; ++i)
        put16(out.data() + 2 * i, name.at(i).unicode());
    return out;
}

void CatalogRebuild::GetCatalogNodeSize(quint32 startBlock, quint32 /*blockCount*/) {
    // Save the old header node once per run, before anything is written to the volume.
    VolumeIO io;
    if (!io.open(m_geo, false))
        return;
    const quint64 first = d->allocStart + quint64(startBlock) * m_geo.blockSize;
    QByteArray header(8192, '\0');
    io.read(first, header.data(), 8192);
    if (d->savedHeaderNode.isEmpty()) {
        // Up to the largest node size; the part past the first extent is read through the fork.
        d->savedHeaderNode = QByteArray(32768, '\0');
        io.read(first, d->savedHeaderNode.data(), 32768);
    }
    if (!CatalogHeaderInfo && !m_tempFolder.isEmpty()) {
        const QString path = QDir(m_tempFolder).filePath(QStringLiteral(".CatalogHeaderInfo"));
        const int fd = kplatform::openNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd >= 0) {
            const bool ok = ::write(fd, header.constData(), 8192) == 8192;
            ::close(fd);
            if (ok)
                CatalogHeaderInfo = true;
        }
    }
}

bool CatalogRebuild::OrphanFolder() {
    pullFromOwner();
    catalogengine::reconcileHeaders(m_geo);
    if (!First_Catalog_extent) {
        bNotRepairable = true;
        emit NotRepaired(true);
        return false;
    }
    d->reset();
    classicengine::detect(*d, m_geo);
    // A block a previous run left planted (its run neither written nor cancelled) goes back first;
    // the headers this pass restored stay.
    restorePlanted();
    GetCatalogNodeSize(First_Catalog_extent->startBlock, First_Catalog_extent->blockCount);

    // Folder record and its thread, as one 512-byte block.
    d->lostName = GetOrphanFolderName();
    QByteArray planted(512, '\0');
    char *p = planted.data();
    put16(p + 0, 40);
    put32(p + 2, hfs::kHFSRootFolderID);
    put16(p + 6, 17);
    memcpy(p + 8, d->lostName.constData(), 34);
    put16(p + 42, hfs::kHFSPlusFolderRecord);
    put32(p + 50, catalogengine::kPlantedId);
    put16(p + 130, 6);
    put32(p + 132, catalogengine::kPlantedId);
    put16(p + 138, hfs::kHFSPlusFolderThreadRecord);
    put32(p + 142, hfs::kHFSRootFolderID);
    put16(p + 146, 17);
    memcpy(p + 148, d->lostName.constData(), 34);

    if (!m_geo.bsdName.isEmpty()) {
        const QStringList args{QStringLiteral("unmount"), m_geo.bsdName};
        kplatform::echoCommandLine(QStringLiteral("diskutil"), args);
        kplatform::runTool(QStringLiteral("diskutil"), args, QString(), kplatform::CaptureMode::Discard);
    }
    // A plain HFS catalog's header node is one 512-byte node and the block after it a live node:
    // nothing is planted there, the lost-data folder is made in the new catalog only.
    if (d->classic)
        return true;

    // The block goes at byte 512 of the old header node (inside the header node whatever the
    // sector size), and the bytes it replaces are kept for the undo.
    VolumeIO io;
    if (!io.open(m_geo, true)) {
        g_rebuildResult.error = QStringLiteral("the volume can't be opened for writing");
        return false;
    }
    const quint64 pos = quint64(First_Catalog_extent->startBlock) * m_geo.blockSize + 512;
    QByteArray original(512, '\0');
    if (!io.read(pos, original.data(), 512)) {
        g_rebuildResult.error = QStringLiteral("the catalog's header node can't be read");
        return false;
    }
    g_plantGeo = m_geo;
    g_rebuildResult.plantedSector = qint64(pos);
    g_rebuildResult.plantedOriginal = original;
    if (!io.write(pos, planted.constData(), 512) || !io.sync()) {
        io.write(pos, original.constData(), 512);
        g_rebuildResult.plantedSector = -1;
        g_rebuildResult.error = QStringLiteral("the lost-data folder could not be written to the volume");
        return false;
    }
    m_orphanPlanted = true;
    return true;
}

bool CatalogRebuild::RestorePlantedSector() {
    bool ok = restorePlanted();
    auto &originals = g_rebuildResult.headerOriginals;
    if (!originals.empty()) {
        VolumeIO io;
        bool written = io.open(g_rebuildResult.headerGeometry, true);
        for (const auto &[at, bytes] : originals)
            written = written && bytes.size() == 512 && io.write(at, bytes.constData(), 512);
        written = written && io.sync();
        if (written)
            originals.clear();
        ok = ok && written;
    }
    return ok;
}
