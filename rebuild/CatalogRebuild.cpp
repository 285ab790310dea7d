// The catalog engine: lost-data folder, scan, clean-up and the new catalog, extents and
// attributes images.
//
// The passes, in order, over one context (Impl):
//  0. reconcileHeaders: where the two volume headers place the special files differently, the
//     one whose catalog starts with a header node is believed (before the lost-data block is
//     planted into that catalog).
//  1. loadVolume: header, the extents overflow records (they complete the catalog's own fork),
//     the catalog fork, its node size and node map (from the header node saved before the
//     lost-data block was planted), the old allocation bitmap.
//  2. scanCatalog, scanAttributes: every record of every node in use; sound nodes through their
//     offset tables, damaged ones probed.
//  3. Clean-up: one record per CNID (a copy from a node in use beats one of unknown state, a copy
//     that agrees with its thread beats one that doesn't), folders made again from surviving
//     threads, forks checked against the volume and each other (CatalogForks.cpp: the new
//     bitmap, cut files into the lost-data folder; a journaled volume's journal files made again
//     where lost), what can't be reached from the root moved into the lost-data folder (a record
//     whose parent is gone back to the folder its thread names), hard-link groups made whole,
//     names the system refuses renamed (CatalogNames.cpp) and names made unique, the attributes
//     of what is kept.
//  4. The new catalog: record fields (CatalogRecordFields.cpp), valences and counts of what is
//     written, a thread for every folder and file, records sorted in the volume's key order, the
//     tree image (BTreeImage).
//  5. The new extents tree: the overflow records that continue a kept fork.
//  6. The new attributes tree (AttributesRebuild.cpp).
// The stop request is looked at between passes and inside the scan.
#include "CatalogRebuild.h"

#include "BTreeImage.h"
#include "CatalogEngineImpl.h"
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "DriveInfo.h"
#include "FinderOrder.h"
#include "HeaderCopies.h"
#include "HostRoot.h"
#include "PhaseTimes.h"
#include "ProcessState.h"
#include "ProgressGate.h"
#include "RebuildThread.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"

#include <QDir>
#include <QFile>
#include <QMultiMap>
#include <QUuid>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <set>
#include <unistd.h>
#include <unordered_map>

using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;
using namespace catalogengine;

RebuildResult g_rebuildResult;
quint32 LostItem_Id = 0;
quint32 dwGlobalHFSID = 0;

namespace {

// Where the planted sector went, for the undo.
VolumeGeometry g_plantGeo;

constexpr quint32 kPlantedId = 0x7FFFFFFF;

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

std::u16string fromBe(const QByteArray &be) {
    std::u16string s(size_t(be.size() / 2), u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = char16_t(be16(be.constData() + 2 * i));
    return s;
}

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

bool writeFile(const QString &path, const char *bytes, qint64 size) {
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool ok = f.write(bytes, size) == size && f.flush();
    f.close();
    return ok && f.error() == QFileDevice::NoError;
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    return writeFile(path, bytes.constData(), bytes.size());
}

// The leaf nodes of a tree image (they follow the header node).
bool writeLeaves(const QString &path, const QByteArray &image, quint32 nodeSize, quint32 leafNodes) {
    const qint64 from = std::min<qint64>(nodeSize, image.size());
    return writeFile(path, image.constData() + from,
                     std::min<qint64>(qint64(leafNodes) * nodeSize, image.size() - from));
}

} // namespace

namespace catalogengine {

void SortKeys::reserve(size_t keys, size_t units) {
    m_prefix.reserve(keys);
    m_offset.reserve(keys + 1);
    m_units.reserve(units);
}

void SortKeys::add(quint32 parent, const std::u16string &name) {
    if (m_offset.empty())
        m_offset.push_back(0);
    for (char16_t ch : name) {
        const char16_t u = m_caseSensitive ? ch : char16_t(hfs::foldCase(uint16_t(ch)));
        if (u || m_caseSensitive)
            m_units.push_back(u);
    }
    const size_t begin = m_offset.back(), n = m_units.size() - begin;
    m_offset.push_back(quint32(m_units.size()));
    const quint64 u0 = n > 0 ? m_units[begin] : 0, u1 = n > 1 ? m_units[begin + 1] : 0;
    m_prefix.push_back(quint64(parent) << 32 | u0 << 16 | u1);
}

int SortKeys::compareRest(size_t a, size_t b) const {
    const char16_t *pa = m_units.data() + m_offset[a], *ea = m_units.data() + m_offset[a + 1];
    const char16_t *pb = m_units.data() + m_offset[b], *eb = m_units.data() + m_offset[b + 1];
    for (; pa != ea && pb != eb; ++pa, ++pb)
        if (*pa != *pb)
            return *pa < *pb ? -1 : 1;
    return pa == ea ? (pb == eb ? 0 : -1) : 1;
}

} // namespace catalogengine

CatalogRebuild::CatalogRebuild(RebuildThread *owner, QObject *parent)
    : QObject(parent), d(new Impl), m_owner(owner) {
    if (owner) {
        // Forwarded on the emitting (rebuild) thread; the windows' own connections queue them.
        connect(this, &CatalogRebuild::NotRepaired, owner, &RebuildThread::NotRepaired, Qt::DirectConnection);
        connect(this, &CatalogRebuild::ColorChangeG2, owner, &RebuildThread::ColorChangeG2,
                Qt::DirectConnection);
        connect(this, &CatalogRebuild::ColorChangeY, owner, &RebuildThread::ColorChangeY,
                Qt::DirectConnection);
        connect(this, &CatalogRebuild::ScanCatalogFile, owner, &RebuildThread::ScanCatalogFile,
                Qt::DirectConnection);
        connect(this, &CatalogRebuild::SetValue0, owner, &RebuildThread::SetValue0, Qt::DirectConnection);
        connect(this, &CatalogRebuild::SetValue, owner, &RebuildThread::SetValue, Qt::DirectConnection);
        connect(this, &CatalogRebuild::ShowIDLabel, owner, &RebuildThread::ShowIDLabel, Qt::DirectConnection);
        connect(this, &CatalogRebuild::ScanFileID, owner, &RebuildThread::ScanFileID, Qt::DirectConnection);
        connect(this, &CatalogRebuild::HideIDLabel, owner, &RebuildThread::HideIDLabel, Qt::DirectConnection);
        connect(this, &CatalogRebuild::ColorChangeG3, owner, &RebuildThread::ColorChangeG3,
                Qt::DirectConnection);
        connect(this, &CatalogRebuild::ColorChangeY2, owner, &RebuildThread::ColorChangeY2,
                Qt::DirectConnection);
        connect(this, &CatalogRebuild::OnMaxCreateCatalogProgressBar, owner,
                &RebuildThread::OnMaxCreateCatalogProgressBar, Qt::DirectConnection);
        connect(this, &CatalogRebuild::SetValue1, owner, &RebuildThread::SetValue1, Qt::DirectConnection);
    }
}

CatalogRebuild::~CatalogRebuild() {
    delete d;
}

void CatalogRebuild::SetVolume(const VolumeGeometry &geometry) {
    m_geo = geometry;
}

void CatalogRebuild::SetFolders(const QString &tempFolder, const QString &workFolder) {
    m_tempFolder = tempFolder;
    m_workFolder = workFolder;
}

void CatalogRebuild::pullFromOwner() {
    if (!m_owner)
        return;
    m_geo.devicePath = m_MySelectedDriveName;
    m_geo.startSector = m_owner->m_llStartSector;
    m_geo.sectorCount = m_owner->m_llSectorCount;
    m_geo.sectorSize = SECTSIZE;
    m_geo.blockSize = m_owner->BlockSize();
    m_geo.bsdName = m_pSelectedDrive ? DriveBsdName(m_pSelectedDrive) : QString();
    m_tempFolder =
        m_owner->m_strDestinationPath.isEmpty() ? strDestinationPath : m_owner->m_strDestinationPath;
    m_workFolder = kplatform::hostPath(QStringLiteral("/var/folders/"));
}

void CatalogRebuild::CleanList() {
    d->reset();
    m_orphanPlanted = false;
    // A new pass: the last pass's images are no longer the ones to write.
    g_rebuildResult.imagesReady = false;
    g_rebuildResult.error.clear();
}

quint32 CatalogRebuild::LostItemId() const {
    return d->lostItemId;
}

int CatalogRebuild::RecordCount() const {
    return d->records.empty() ? d->scannedCount : int(d->records.size());
}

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

// ---- the lost-data folder in the old catalog ----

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
    reconcileHeaders(m_geo);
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
    put32(p + 50, kPlantedId);
    put16(p + 130, 6);
    put32(p + 132, kPlantedId);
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

// ---- scan and clean-up ----

void CatalogRebuild::CatalogScan() {
    pullFromOwner();
    const qint64 plantedSector = g_rebuildResult.plantedSector;
    const QByteArray plantedOriginal = g_rebuildResult.plantedOriginal;
    const auto headerOriginals = g_rebuildResult.headerOriginals;
    const VolumeGeometry headerGeometry = g_rebuildResult.headerGeometry;
    g_rebuildResult = RebuildResult();
    g_rebuildResult.plantedSector = plantedSector;
    g_rebuildResult.plantedOriginal = plantedOriginal;
    g_rebuildResult.headerOriginals = headerOriginals;
    g_rebuildResult.headerGeometry = headerGeometry;
    fileCount = folderCount = 0;

    if (!First_Catalog_extent) {
        bNotRepairable = true;
        emit NotRepaired(true);
        return;
    }
    if (!m_orphanPlanted) {
        reconcileHeaders(m_geo);
        const QByteArray saved = d->savedHeaderNode;
        d->reset();
        classicengine::detect(*d, m_geo);
        d->savedHeaderNode = saved;
        if (saved.isEmpty())
            GetCatalogNodeSize(First_Catalog_extent->startBlock, First_Catalog_extent->blockCount);
        d->lostName = GetOrphanFolderName();
    }

    QString error;
    phasetimes::mark("load");
    bool ok = loadVolume(*d, m_geo, &error);
    if (ok) {
        // The special files as the headers must give them, where the primary on the volume
        // gives them otherwise.
        QByteArray raw(512, '\0');
        if (!d->classic && d->io.read(1024, raw.data(), 512)) {
            hfs::HFSPlusVolumeHeader onDisk =
                hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(raw.constData()));
            const auto now = specialForks(d->vh), before = specialForks(onDisk);
            for (size_t i = 0; i < now.size(); ++i)
                if (!sameExtents(*now[i].second, *before[i].second))
                    g_rebuildResult.headerForks[now[i].first] = *now[i].second;
        }
        phasetimes::mark("scan");
        const double expected = double(vib.fileCount) + double(vib.folderCount);
        ProgressGate scanned;
        bool errorsShown = false;
        catalogengine::scanCatalog(
            *d, m_geo,
            [&] {
                const int n = int(d->records.size()) - 1;
                const double percent = expected > 0 ? std::min(100.0, n * 100.0 / (expected * 2)) : 50.0;
                if (!scanned.Pass(percent))
                    return;
                if (scanned.IsFirst()) {
                    emit ScanCatalogFile();
                    emit SetValue0(100.0);
                }
                emit SetValue(percent);
            },
            [&] {
                if (errorsShown)
                    return;
                errorsShown = true;
                emit ColorChangeG2();
                emit ColorChangeY();
            });
        d->scannedCount = int(d->records.size());
        if (!bStopFlag)
            scanAttributes(*d);
        if (bStopFlag) {
            RestorePlantedSector();
            return;
        }
        phasetimes::mark("clean-up");
        WriteOrphanFolderIDInHeaderNode();
        SkipSystemFileAndRemoveFromList();
        VerifyAndRemoveRecordIfThreadMissing();
        Check_UpdateOrphanItems();
        // The kept items hold what they need of the records found: those go before the new
        // catalog is put together.
        std::deque<_CatalogAttributeInfo>().swap(d->records);
#ifdef __GLIBC__
        malloc_trim(0); // give the records' pages back before the new catalog is built
#endif
        if (!bStopFlag && g_rebuildResult.error.isEmpty()) {
            phasetimes::mark("leaf-records");
            RebuildCatalogDirectory();
        }
        if (!bStopFlag && g_rebuildResult.error.isEmpty()) {
            phasetimes::mark("extents-tree");
            ExtentScan();
            if (d->extRecords.empty())
                WriteBlankExtentHeader();
            else
                RepairExtents();
        }
        if (!bStopFlag && g_rebuildResult.error.isEmpty())
            writeAttributesImage();
        ok = !bStopFlag && g_rebuildResult.error.isEmpty();
        if (ok)
            g_rebuildResult.imagesReady = true;
    } else {
        g_rebuildResult.error = error;
    }
    d->io.close();
    if (!g_rebuildResult.imagesReady)
        RestorePlantedSector();
}

// The IDs of the new catalog. A folder or file record whose CNID noise has made implausible (at
// or above 2^31, or far above every other ID and the header's next CNID) takes the ID its thread
// names under the same parent and name, or else a fresh one; a thread keyed by such a CNID is
// dropped. New IDs (the lost-data folder's first) are the lowest unused at or above the header's
// next CNID, so that no ID below it is used again (unless the volume says IDs were reused).
void CatalogRebuild::WriteOrphanFolderIDInHeaderNode() {
    const bool reused = !d->classic && (d->vh.attributes & hfs::kHFSCatalogNodeIDsReusedMask);
    std::set<quint32> ids;
    for (const auto &r : d->records)
        if (r.cnid != kPlantedId && r.parentID != kPlantedId)
            ids.insert(r.cnid);
    quint32 next = d->vh.nextCatalogID;
    quint32 limit = 0xFFFFFFFFu;
    if (!reused) {
        // The IDs in use run densely from 16; one far above the run and the header's next CNID is noise.
        constexpr quint32 kGap = 65536;
        quint64 end = hfs::kHFSFirstUserCatalogNodeID;
        for (quint32 id : ids) {
            if (id >= 0x80000000u || id > end + kGap)
                break;
            end = std::max<quint64>(end, quint64(id) + 1);
        }
        if (next >= 0x80000000u)
            next = 0; // damaged
        limit = quint32(std::max<quint64>(end, next));
    }
    if (next < hfs::kHFSFirstUserCatalogNodeID)
        next = hfs::kHFSFirstUserCatalogNodeID;
    auto implausible = [&](quint32 id) { return id != hfs::kHFSRootFolderID && id >= limit; };
    for (auto it = ids.begin(); it != ids.end();)
        it = implausible(*it) ? ids.erase(it) : std::next(it);
    quint32 cursor = next;
    auto fresh = [&]() {
        while (ids.count(cursor) || cursor == kPlantedId)
            cursor = cursor == 0xFFFFFFFFu ? hfs::kHFSFirstUserCatalogNodeID : cursor + 1;
        ids.insert(cursor);
        return cursor;
    };

    std::map<std::tuple<quint32, quint16, std::u16string>, quint32> threads; // (parent, type, name) -> ID
    for (const auto &r : d->records)
        if (r.recordType > hfs::kHFSPlusFileRecord && r.cnid != kPlantedId && !implausible(r.cnid))
            threads.emplace(std::make_tuple(r.parentID, quint16(r.recordType - 2), r.name), r.cnid);
    std::map<quint32, quint32> renumbered;
    for (auto &r : d->records) {
        if (r.cnid == kPlantedId || r.parentID == kPlantedId || !implausible(r.cnid))
            continue;
        if (r.recordType > hfs::kHFSPlusFileRecord) {
            r.cnid = kPlantedId; // ignored from here on
            continue;
        }
        const auto t = threads.find(std::make_tuple(r.parentID, r.recordType, r.name));
        const quint32 was = r.cnid;
        if (t != threads.end()) {
            r.cnid = t->second;
        } else {
            auto known = renumbered.find(was);
            r.cnid = known != renumbered.end() ? known->second : fresh();
            renumbered[was] = r.cnid;
        }
        if (r.data.size() >= 12)
            put32(r.data.data() + 8, r.cnid);
    }
    // Overflow records of a file that got a fresh ID follow it.
    if (!renumbered.empty()) {
        for (auto &x : d->extRecords) {
            const auto to = renumbered.find(x.fileID);
            if (to != renumbered.end())
                x.fileID = to->second;
        }
        std::map<ExtentKey, const _ExtentAttributeInfo *> index;
        for (const auto &[key, rec] : d->extIndex)
            index[ExtentKey(rec->fileID, std::get<1>(key), std::get<2>(key))] = rec;
        d->extIndex = std::move(index);
    }
    d->lostItemId = fresh();
    d->nextIdFloor = cursor == 0xFFFFFFFFu ? cursor : cursor + 1;
    LostItem_Id = d->lostItemId;
}

quint32 catalogengine::newNextCatalogId(const CatalogRebuild::Impl &d, quint32 maxKeptId) {
    return std::max<quint32>(d.nextIdFloor, maxKeptId == 0xFFFFFFFFu ? maxKeptId : maxKeptId + 1);
}

quint32 catalogengine::mergedNextCatalogId(quint32 header, quint32 rebuilt, bool idsReused) {
    if (!idsReused && header >= 0x80000000u)
        return rebuilt;
    return std::max(header, rebuilt);
}

void CatalogRebuild::SkipSystemFileAndRemoveFromList() {
    static const std::u16string privateName = std::u16string(4, u'\0') + u"HFS+ Private Data";
    d->privateDataId = 0;
    for (const auto &r : d->records) {
        if (r.parentID == hfs::kHFSRootFolderID && r.recordType == hfs::kHFSPlusFolderRecord &&
            r.name == privateName)
            d->privateDataId = r.cnid;
    }
    dwGlobalHFSID = d->privateDataId;
}

// One folder or file record for every CNID: the best-placed copy wins, and a stale copy never
// replaces it. Folders whose record was lost but whose thread survived are made again.
void CatalogRebuild::VerifyAndRemoveRecordIfThreadMissing() {
    using Item = Impl::Item;
    using Rec = const _CatalogAttributeInfo *;
    d->items.clear();
    // Folder and file records, and threads, grouped by CNID: sorted arrays, in scan order within
    // a CNID.
    std::vector<std::pair<quint32, Rec>> byId, threadsById;
    byId.reserve(d->records.size() / 2 + 1);
    threadsById.reserve(d->records.size() / 2 + 1);
    for (const auto &r : d->records) {
        if (r.cnid == kPlantedId || r.parentID == kPlantedId)
            continue;
        (r.recordType <= hfs::kHFSPlusFileRecord ? byId : threadsById).push_back({r.cnid, &r});
    }
    auto byCnid = [](const std::pair<quint32, Rec> &a, const std::pair<quint32, Rec> &b) {
        return a.first < b.first;
    };
    std::stable_sort(byId.begin(), byId.end(), byCnid);
    std::stable_sort(threadsById.begin(), threadsById.end(), byCnid);
    auto threadsOf = [&](quint32 cnid) {
        return std::equal_range(threadsById.begin(), threadsById.end(), std::make_pair(cnid, Rec(nullptr)),
                                byCnid);
    };
    // The threads of the CNID at hand: [threadsBegin, threadsEnd) of threadsById, which the walk
    // over byId (in the same order) moves along.
    size_t threadsBegin = 0, threadsEnd = 0;
    auto threadMatches = [&](Rec r) {
        for (size_t t = threadsBegin; t < threadsEnd; ++t) {
            const Rec th = threadsById[t].second;
            if (th->recordType == r->recordType + 2 && th->parentID == r->parentID && th->name == r->name)
                return true;
        }
        return false;
    };
    auto modDate = [](Rec r) {
        return std::max(be32(r->data.constData() + 16), be32(r->data.constData() + 20));
    };
    // The best copy of each CNID: [begin, end) of its group in byId, and the one chosen.
    struct Group {
        size_t begin, end;
        Rec best;
    };
    std::vector<Group> groups;
    d->items.reserve(byId.size() + 16);
    for (size_t i = 0; i < byId.size();) {
        size_t j = i;
        while (j < byId.size() && byId[j].first == byId[i].first)
            ++j;
        while (threadsBegin < threadsById.size() && threadsById[threadsBegin].first < byId[i].first)
            ++threadsBegin;
        threadsEnd = threadsBegin;
        while (threadsEnd < threadsById.size() && threadsById[threadsEnd].first == byId[i].first)
            ++threadsEnd;
        Rec best = byId[i].second;
        bool bestMatches = threadMatches(best);
        for (size_t k = i + 1; k < j; ++k) {
            const Rec r = byId[k].second;
            const bool matches = threadMatches(r);
            if (std::make_tuple(r->trust, matches ? 1 : 0, modDate(r)) >
                std::make_tuple(best->trust, bestMatches ? 1 : 0, modDate(best))) {
                best = r;
                bestMatches = matches;
            }
        }
        Item it;
        it.cnid = byId[i].first;
        it.parent = best->parentID;
        it.type = best->recordType;
        it.name = best->name;
        it.data = best->data;
        it.trust = best->trust;
        it.threadMatch = bestMatches;
        // A thread of the same kind and name that places it elsewhere: where the record goes back
        // to if its own parent is gone (its key's parent the likelier damaged).
        for (size_t t = threadsBegin; t < threadsEnd && !bestMatches; ++t) {
            const Rec th = threadsById[t].second;
            if (th->recordType == best->recordType + 2 && th->name == best->name &&
                (!it.threadParent || th->trust > 1))
                it.threadParent = th->parentID;
        }
        d->items.push_back(std::move(it));
        groups.push_back({i, j, best});
        i = j;
    }
    const size_t recordItems = d->items.size(); // in ascending CNID order

    // Two live records with one CNID: the one that lost is another item whose ID was damaged,
    // when a thread names it under an ID no record has.
    std::map<std::tuple<quint32, quint16, std::u16string>, quint32> freeThreads; // (parent, type, name) -> ID
    for (size_t t = 0, r = 0; t < threadsById.size(); ++t) {
        const quint32 cnid = threadsById[t].first;
        while (r < byId.size() && byId[r].first < cnid)
            ++r;
        if (r == byId.size() || byId[r].first != cnid) {
            const Rec th = threadsById[t].second;
            freeThreads.emplace(std::make_tuple(th->parentID, quint16(th->recordType - 2), th->name), cnid);
        }
    }
    for (const Group &g : groups) {
        if (freeThreads.empty())
            break;
        for (size_t k = g.begin; k < g.end; ++k) {
            const Rec r = byId[k].second;
            if (r->trust < 2 || (r->parentID == g.best->parentID && r->name == g.best->name))
                continue;
            auto th = freeThreads.find(std::make_tuple(r->parentID, r->recordType, r->name));
            if (th == freeThreads.end())
                continue;
            Item it;
            it.cnid = th->second;
            it.parent = r->parentID;
            it.type = r->recordType;
            it.name = r->name;
            it.data = r->data;
            put32(it.data.data() + 8, it.cnid);
            it.trust = r->trust;
            it.threadMatch = true;
            d->items.push_back(std::move(it));
            freeThreads.erase(th);
        }
    }

    // Folders known only by their thread record.
    std::set<quint32> added; // CNIDs of the items made after the first recordItems
    for (size_t i = recordItems; i < d->items.size(); ++i)
        added.insert(d->items[i].cnid);
    auto known = [&](quint32 id) {
        const auto end = d->items.begin() + std::ptrdiff_t(recordItems);
        const auto f =
            std::lower_bound(d->items.begin(), end, id, [](const Item &x, quint32 v) { return x.cnid < v; });
        return (f != end && f->cnid == id) || added.count(id) > 0;
    };
    std::vector<quint32> queue;
    queue.reserve(d->items.size());
    for (const auto &it : d->items)
        queue.push_back(it.parent);
    std::sort(queue.begin(), queue.end());
    queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
    for (const auto &[cnid, t] : threadsById)
        if (t->recordType == hfs::kHFSPlusFolderThreadRecord && t->trust >= 2)
            queue.push_back(cnid);
    while (!queue.empty()) {
        const quint32 id = queue.back();
        queue.pop_back();
        if (id < hfs::kHFSRootFolderID || known(id))
            continue;
        const auto range = threadsOf(id);
        Rec best = nullptr;
        for (auto t = range.first; t != range.second; ++t) {
            if (t->second->recordType == hfs::kHFSPlusFolderThreadRecord &&
                (!best || t->second->trust > best->trust))
                best = t->second;
        }
        if (!best)
            continue;
        Item it;
        it.cnid = id;
        it.parent = best->parentID;
        it.type = hfs::kHFSPlusFolderRecord;
        it.name = best->name;
        it.data = QByteArray(88, '\0');
        put16(it.data.data(), hfs::kHFSPlusFolderRecord);
        put32(it.data.data() + 8, id);
        const quint32 now = hfsNow();
        put32(it.data.data() + 12, now);
        put32(it.data.data() + 16, now);
        put32(it.data.data() + 20, now);
        it.trust = best->trust;
        it.threadMatch = true;
        added.insert(id);
        d->items.push_back(std::move(it));
        queue.push_back(best->parentID);
    }

    // The root folder: as found, from its thread, or made up as "Untitled 1".
    if (!known(hfs::kHFSRootFolderID)) {
        Item root;
        root.cnid = hfs::kHFSRootFolderID;
        root.parent = hfs::kHFSRootParentID;
        root.type = hfs::kHFSPlusFolderRecord;
        root.name = u"Untitled 1";
        root.data = QByteArray(88, '\0');
        put16(root.data.data(), hfs::kHFSPlusFolderRecord);
        put32(root.data.data() + 8, hfs::kHFSRootFolderID);
        d->items.push_back(std::move(root));
    }
}

void CatalogRebuild::Check_UpdateOrphanItems() {
    using Item = Impl::Item;
    auto &items = d->items;

    // The lost-data folder, in the root.
    Item lost;
    lost.cnid = d->lostItemId;
    lost.parent = hfs::kHFSRootFolderID;
    lost.type = hfs::kHFSPlusFolderRecord;
    lost.name = fromBe(d->lostName);
    lost.data = QByteArray(88, '\0');
    put16(lost.data.data(), hfs::kHFSPlusFolderRecord);
    put32(lost.data.data() + 8, lost.cnid);
    lost.trust = 3;
    items.push_back(std::move(lost));

    // Forks: every block inside the volume and used once; what can't be kept whole is cut and
    // its file goes into the lost-data folder (CatalogForks.cpp). Hard links hold no data; the
    // journal's files are there.
    keepJournalFiles(*d);
    emptyHardLinkForks(*d);
    claimSpecialFiles(*d);
    checkFileForks(*d);
    items.erase(std::remove_if(items.begin(), items.end(), [](const Item &x) { return x.dropped; }),
                items.end());

    // Everything reachable from the root; what isn't goes into the lost-data folder. Items by
    // CNID, and each folder's children, are sorted arrays.
    std::vector<std::pair<quint32, size_t>> index; // (CNID, item)
    index.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        index.push_back({items[i].cnid, i});
    std::stable_sort(index.begin(), index.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    auto find = [&](quint32 id) -> const Item * {
        // The last item of a CNID, as a map filled in order would keep it.
        auto f = std::upper_bound(index.begin(), index.end(), id,
                                  [](quint32 v, const std::pair<quint32, size_t> &x) { return v < x.first; });
        return f != index.begin() && (f - 1)->first == id ? &items[(f - 1)->second] : nullptr;
    };
    auto isFolder = [&](quint32 id) {
        const Item *f = find(id);
        return f && f->type == hfs::kHFSPlusFolderRecord;
    };
    quint32 lastParent = 0;
    bool lastIsFolder = false;
    for (auto &it : items) {
        // Neighbouring items mostly share their folder.
        if (it.parent != lastParent || lastParent == 0) {
            lastParent = it.parent;
            lastIsFolder = isFolder(it.parent);
        }
        if (it.cnid != hfs::kHFSRootFolderID && !lastIsFolder) {
            const bool threadFolder = it.threadParent && isFolder(it.threadParent) &&
                                      validChildId(it.cnid, it.threadParent);
            it.parent = threadFolder ? it.threadParent : d->lostItemId;
            it.reparented = !threadFolder;
        }
    }
    const Item *root = find(hfs::kHFSRootFolderID);
    const size_t rootAt = root ? size_t(root - items.data()) : 0;
    std::vector<std::pair<quint32, size_t>> children; // (parent, item), by parent
    std::vector<bool> seen;
    std::vector<quint32> stack;
    for (int round = 0; round < 1000000; ++round) {
        children.clear();
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].cnid != hfs::kHFSRootFolderID)
                children.push_back({items[i].parent, i});
        std::sort(children.begin(), children.end());
        seen.assign(items.size(), false);
        stack.assign(1, hfs::kHFSRootFolderID);
        seen[rootAt] = true;
        while (!stack.empty()) {
            const quint32 id = stack.back();
            stack.pop_back();
            auto c = std::lower_bound(children.begin(), children.end(), std::make_pair(id, size_t(0)));
            for (; c != children.end() && c->first == id; ++c) {
                if (!seen[c->second]) {
                    seen[c->second] = true;
                    stack.push_back(items[c->second].cnid);
                }
            }
        }
        size_t lost = items.size();
        for (size_t i = 0; i < items.size(); ++i) {
            if (!seen[i] && (lost == items.size() || items[i].cnid < items[lost].cnid))
                lost = i;
        }
        if (lost == items.size())
            break;
        items[lost].parent = d->lostItemId;
        items[lost].reparented = true;
    }

    // Hard links whose other half is gone (CatalogRecordFields.cpp).
    checkHardLinks(*d);
    items.erase(std::remove_if(items.begin(), items.end(), [](const Item &x) { return x.dropped; }),
                items.end());

    fixIllegalNames(*d);
    RemoveDupFilenameIfAvail();

    // The extended attributes of what is kept, their forks after the files' (AttributesRebuild.cpp).
    keepAttributes(*d);
    finishBitmap(*d);
}

// Keys must be unique: a second child whose name equals another's in the volume's order keeps
// its record under a name made unique with its CNID, instead of being dropped.
void CatalogRebuild::RemoveDupFilenameIfAvail() {
    auto &items = d->items;
    const bool cs = d->caseSensitive;
    const bool classic = d->classic;
    // Plain HFS names are Mac Roman bytes (one a unit) of at most 31.
    const size_t maxName = classic ? hfs::kHFSMaxNameLength : 255;
    auto macBytes = [](const std::u16string &n) {
        std::string b;
        for (char16_t c : n)
            b.push_back(char(uint8_t(c)));
        return b;
    };
    auto cmp = [&](const Impl::Item &a, const Impl::Item &b) {
        if (classic) {
            const std::string na = macBytes(a.name), nb = macBytes(b.name);
            return hfs::compareClassicCatalogKeys(a.parent, reinterpret_cast<const uint8_t *>(na.data()),
                                                  na.size(), b.parent,
                                                  reinterpret_cast<const uint8_t *>(nb.data()), nb.size());
        }
        return hfs::compareCatalogKeys(a.parent, reinterpret_cast<const uint16_t *>(a.name.data()),
                                       a.name.size(), b.parent,
                                       reinterpret_cast<const uint16_t *>(b.name.data()), b.name.size(), cs);
    };
    for (int round = 0; round < 16; ++round) {
        // HFS+ keys are folded once for the round; plain HFS volumes are small.
        SortKeys keys(cs);
        if (!classic) {
            keys.reserve(items.size(), items.size() * 16);
            for (const auto &it : items)
                keys.add(it.parent, it.name);
        }
        auto cmpAt = [&](size_t a, size_t b) {
            return classic ? cmp(items[a], items[b]) : keys.compare(a, b);
        };
        auto tie = [&](size_t a, size_t b) {
            return std::make_tuple(items[a].reparented, -int(items[a].trust), items[a].cnid) <
                   std::make_tuple(items[b].reparented, -int(items[b].trust), items[b].cnid);
        };
        std::vector<quint32> order;
        if (classic) {
            order.resize(items.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = quint32(i);
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                const int c = cmpAt(a, b);
                return c != 0 ? c < 0 : tie(a, b);
            });
        } else {
            order = keys.sortedIndices(tie);
        }
        bool renamed = false, prevRenamed = false;
        for (size_t k = 1; k < order.size(); ++k) {
            // A neighbour renamed just now is compared by its new name.
            Impl::Item &cur = items[order[k]];
            const int c = prevRenamed ? cmp(items[order[k - 1]], cur) : cmpAt(order[k - 1], order[k]);
            prevRenamed = false;
            if (c != 0)
                continue;
            const std::u16string suffix = u" " + QString::number(cur.cnid).toStdU16String();
            std::u16string base = cur.name.substr(0, maxName - suffix.size());
            cur.name = base + suffix;
            renamed = prevRenamed = true;
        }
        if (!renamed)
            break;
    }
}

// ---- the new catalog ----

void CatalogRebuild::RebuildCatalogDirectory() {
    if (d->classic) {
        if (classicengine::buildCatalogRecords(*d)) {
            CreateCatalogBPlusTree();
            if (!bStopFlag)
                CreateCatalogRecordThreadFile();
        }
        return;
    }
    auto &items = d->items;
    const bool cs = d->caseSensitive;

    // Types, link counts and flags of the records; the encodings their names use.
    g_rebuildResult.encodingsBitmap = d->vh.encodingsBitmap | fixRecordFields(*d);

    // Valences and subfolder counts of what is written.
    // cnid -> (children, subfolders); neighbouring items mostly share their folder.
    std::unordered_map<quint32, std::pair<quint32, quint32>> counts;
    std::pair<quint32, quint32> *last = nullptr;
    quint32 lastParent = 0;
    for (const auto &it : items) {
        if (it.cnid == hfs::kHFSRootFolderID)
            continue;
        if (!last || it.parent != lastParent) {
            lastParent = it.parent;
            last = &counts[it.parent];
        }
        ++last->first;
        if (it.type == hfs::kHFSPlusFolderRecord)
            ++last->second;
    }
    quint32 files = 0, folders = 0, maxId = 0;
    for (auto &it : items) {
        maxId = std::max(maxId, it.cnid);
        char *data = it.data.data();
        if (it.type == hfs::kHFSPlusFolderRecord) {
            const auto c = counts[it.cnid];
            put32(data + 4, c.first);
            if (be16(data + 2) & hfs::kHFSHasFolderCountMask)
                put32(data + 84, c.second);
            if (it.cnid != hfs::kHFSRootFolderID)
                ++folders;
        } else {
            ++files;
        }
    }

    // Every folder and file gets its thread: key 2i is item i's record, 2i + 1 its thread (keyed by
    // its CNID, an empty name). The keys are sorted first; each record is made once, in place.
    std::vector<quint32> order;
    {
        static const std::u16string empty;
        SortKeys keys(cs);
        keys.reserve(items.size() * 2, items.size() * 16);
        for (const auto &it : items) {
            keys.add(it.parent, it.name);
            keys.add(it.cnid, empty);
        }
        // Equal keys are refused below; their order does not matter.
        order = keys.sortedIndices([](quint32 a, quint32 b) { return a < b; });
        for (size_t i = 1; i < order.size(); ++i) {
            if (keys.compare(order[i - 1], order[i]) >= 0) {
                g_rebuildResult.error = QStringLiteral("two catalog records have the same key");
                return;
            }
        }
    }

    size_t bytes = 0;
    for (const auto &it : items)
        bytes += 8 + 18 + 4 * it.name.size() + size_t(it.data.size());
    d->leafRecords = btree::RecordBuffer();
    d->leafRecords.reserve(order.size(), bytes);
    for (const quint32 k : order) {
        const Impl::Item &it = items[k / 2];
        const int units = int(it.name.size());
        char *p = nullptr;
        if (k % 2 == 0) {
            p = d->leafRecords.append(size_t(8 + 2 * units + it.data.size()));
            put16(p, uint16_t(6 + 2 * units));
            put32(p + 2, it.parent);
            put16(p + 6, uint16_t(units));
            p += 8;
        } else {
            p = d->leafRecords.append(size_t(18 + 2 * units));
            put16(p, 6);
            put32(p + 2, it.cnid);
            put16(p + 6, 0);
            put16(p + 8, uint16_t(it.type + 2));
            put16(p + 10, 0);
            put32(p + 12, it.parent);
            put16(p + 16, uint16_t(units));
            p += 18;
        }
        for (int u = 0; u < units; ++u, p += 2)
            put16(p, uint16_t(it.name[size_t(u)]));
        if (k % 2 == 0)
            std::memcpy(p, it.data.constData(), size_t(it.data.size()));
    }
    std::vector<quint32>().swap(order);
    // The records' bytes are in the leaf records now; the items keep their keys (the folders'
    // order is worked out from them).
    for (auto &it : items)
        it.data = QByteArray();
#ifdef __GLIBC__
    malloc_trim(0);
#endif

    fileCount = files;
    folderCount = folders;
    g_rebuildResult.fileCount = files;
    g_rebuildResult.folderCount = folders;
    // With IDs reused the header's next CNID may lie below kept ones: it only moves past new IDs.
    g_rebuildResult.nextCatalogID = (d->vh.attributes & hfs::kHFSCatalogNodeIDsReusedMask)
                                        ? d->nextIdFloor
                                        : newNextCatalogId(*d, maxId);

    phasetimes::mark("catalog-tree");
    CreateCatalogBPlusTree();
    if (!bStopFlag)
        CreateCatalogRecordThreadFile();
}

// Reports the folders in the order they are put together: each folder's subfolders in Finder
// order, parents before children.
void CatalogRebuild::CreateCatalogBPlusTree() {
    std::multimap<quint32, const Impl::Item *> folders;
    for (const auto &it : d->items)
        if (it.type == hfs::kHFSPlusFolderRecord && it.cnid != hfs::kHFSRootFolderID)
            folders.emplace(it.parent, &it);
    std::vector<quint32> queue{hfs::kHFSRootFolderID};
    ProgressGate ordered;
    const double total = double(folders.size() + 1);
    for (size_t next = 0; next < queue.size() && next <= d->items.size() && !bStopFlag; ++next) {
        const quint32 id = queue[next];
        if (ordered.Pass(100.0 * double(next) / total)) {
            if (ordered.IsFirst())
                emit ShowIDLabel();
            emit ScanFileID(id);
        }
        QStringList names;
        QMultiMap<QString, quint32> byName;
        auto range = folders.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            const QString n = QString::fromStdU16String(it->second->name);
            names << n;
            byName.insert(n, it->second->cnid);
        }
        for (const QString &n : SortedString_Using_UCASorting(names)) {
            auto f = byName.find(n);
            if (f != byName.end()) {
                queue.push_back(f.value());
                byName.erase(f);
            }
        }
    }
}

// The records in key order, packed into leaves with the progress of the leaf writing.
void CatalogRebuild::CreateCatalogRecordThreadFile() {
    emit HideIDLabel();
    emit ColorChangeG3();
    emit ColorChangeY2();
    emit OnMaxCreateCatalogProgressBar();
    const btree::RecordBuffer &bytes = d->leafRecords;
    const double expected = (double(vib.fileCount) + double(vib.folderCount)) * 2;
    const size_t step = std::max<size_t>(1, bytes.size() / 100);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % step == 0 || i + 1 == bytes.size()) {
            if (i == 0)
                emit SetValue(100.0);
            emit SetValue1(expected > 0 ? std::min(100.0, (i + 1) * 100.0 / expected) : 100.0);
        }
    }
    InitializeBTree();
}

// The catalog image over the leaf records, and the work files ".CatalogRebuild" (the leaves)
// and ".CatalogBTree" (the whole tree, node k at byte k x node size).
void CatalogRebuild::InitializeBTree() {
    const btree::RecordBuffer &bytes = d->leafRecords;
    // The catalog fork's size (as far as its extents were found) decides the node count.
    btree::TreeSpec spec;
    spec.nodeSize = d->catNodeSize;
    spec.totalNodes = quint32(d->catFork.bytes() / d->catNodeSize);
    spec.maxKeyLength = 516;
    spec.keyCompareType = d->catCompareType;
    spec.attributes = d->catAttributes | hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    spec.clumpSize = d->catClump;
    if (d->classic) {
        // Plain HFS: one-byte key lengths, fixed-size index keys, no header fields past the counts.
        spec.maxKeyLength = hfs::kHFSCatalogKeyMaximumLength;
        spec.keyCompareType = 0;
        spec.attributes = 0;
        spec.clumpSize = 0;
    }
    spec.fillLimit = btree::defaultFillLimit(spec.nodeSize);
    btree::TreeInfo info;
    QString err;
    QByteArray image = btree::buildPackedTree(bytes, spec, &info, &err);
    if (image.isEmpty()) {
        spec.fillLimit = 0; // pack the nodes full before giving up
        image = btree::buildPackedTree(bytes, spec, &info, &err);
    }
    if (image.isEmpty()) {
        g_rebuildResult.error = err;
        return;
    }

    // The records are in the image now.
    d->leafRecords = btree::RecordBuffer();

    // Work files: the leaves alone, and the whole image.
    QDir().mkpath(m_workFolder);
    const QString leafPath = QDir(m_workFolder).filePath(QStringLiteral(".CatalogRebuild"));
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".CatalogBTree"));
    if (!writeLeaves(leafPath, image, spec.nodeSize, info.leafNodes) || !writeFile(treePath, image)) {
        g_rebuildResult.error = QStringLiteral("the catalog work files can't be written");
        return;
    }

    g_rebuildResult.catalogImagePath = treePath;
    g_rebuildResult.catalogFork = d->catFork.extents;
    g_rebuildResult.allocationFork = d->allocFork.extents;
}

// ---- the extents overflow tree ----

void CatalogRebuild::ExtentScan() {
    // The extents overflow records were read with the volume (they complete the catalog fork).
    m_dwExtentFileNodeSize = d->extNodeSize;
}

// Keeps the records that continue a fork of a kept file or of a special file (the catalog's own
// included) and the bad-block records; records of vanished or cut files are left out.
void CatalogRebuild::RepairExtents() {
    ArrangeExtentsRecords();
    InitializeExtentTree();
}

// The kept records in the published key order: file ID, fork type, start block.
void CatalogRebuild::ArrangeExtentsRecords() {
    d->extLeafRecords.clear();
    for (const auto &[key, extents] : d->keptOverflow) {
        if (d->classic) {
            _ExtentAttributeInfo r;
            r.fileID = std::get<0>(key);
            r.forkType = std::get<1>(key);
            r.startBlock = std::get<2>(key);
            for (int e = 0; e < 8; ++e)
                r.extents[e] = {extents[size_t(e)].startBlock, extents[size_t(e)].blockCount};
            d->extLeafRecords.push_back(classicengine::extentRecord(r));
            continue;
        }
        QByteArray rec(76, '\0');
        put16(rec.data(), 10);
        rec[2] = char(std::get<1>(key));
        put32(rec.data() + 4, std::get<0>(key));
        put32(rec.data() + 8, std::get<2>(key));
        for (int e = 0; e < 8; ++e) {
            put32(rec.data() + 12 + 8 * e, extents[size_t(e)].startBlock);
            put32(rec.data() + 16 + 8 * e, extents[size_t(e)].blockCount);
        }
        d->extLeafRecords.push_back(rec);
    }
}

// An extents tree without records: the header node alone.
void CatalogRebuild::WriteBlankExtentHeader() {
    d->extLeafRecords.clear();
    InitializeExtentTree();
}

// The extents image, and the work files ".ExtentRebuild" (the leaves) and ".ExtentBTree".
void CatalogRebuild::InitializeExtentTree() {
    const std::vector<QByteArray> &recs = d->extLeafRecords;
    btree::TreeSpec spec;
    spec.nodeSize = d->extNodeSize;
    spec.totalNodes = quint32(d->extFork.bytes() / d->extNodeSize);
    spec.maxKeyLength = 10;
    spec.keyCompareType = d->extCompareType;
    spec.attributes = d->extAttributes | hfs::kBTBigKeysMask;
    spec.clumpSize = d->extClump;
    if (d->classic) {
        spec.maxKeyLength = hfs::kHFSExtentKeyMaximumLength;
        spec.keyCompareType = 0;
        spec.attributes = 0;
        spec.clumpSize = 0;
    }
    spec.fillLimit = 0;
    btree::TreeInfo info;
    QString err;
    const QByteArray image = btree::buildTree(recs, spec, &info, &err);
    if (image.isEmpty()) {
        g_rebuildResult.error = err;
        return;
    }
    QDir().mkpath(m_workFolder);
    const QString leafPath = QDir(m_workFolder).filePath(QStringLiteral(".ExtentRebuild"));
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".ExtentBTree"));
    if (!writeLeaves(leafPath, image, spec.nodeSize, info.leafNodes) || !writeFile(treePath, image)) {
        g_rebuildResult.error = QStringLiteral("the extents work files can't be written");
        return;
    }
    g_rebuildResult.extentsImagePath = treePath;
    g_rebuildResult.extentsFork = d->extFork.extents;
}

// ---- the attributes tree ----

// The attributes image and its work file ".AttributesBTree"; nothing when the volume has no
// attributes file.
void CatalogRebuild::writeAttributesImage() {
    if (d->attrFork.extents.empty())
        return;
    QString err;
    const QByteArray image = buildAttributesTree(*d, &err);
    if (image.isEmpty()) {
        g_rebuildResult.error = err;
        return;
    }
    QDir().mkpath(m_workFolder);
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".AttributesBTree"));
    if (!writeFile(treePath, image)) {
        g_rebuildResult.error = QStringLiteral("the attributes work file can't be written");
        return;
    }
    g_rebuildResult.attributesImagePath = treePath;
    g_rebuildResult.attributesFork = d->attrFork.extents;
}

VolumeGeometry GeometryFromDrive(const DriveInfo *drive) {
    VolumeGeometry g;
    if (!drive)
        return g;
    g.devicePath = DriveDevicePath(drive);
    g.bsdName = DriveBsdName(drive);
    g.startSector = DriveVolumeStart(drive);
    g.sectorCount = drive->sectorCount;
    g.sectorSize = drive->sectorSize ? drive->sectorSize : 512;
    g.blockSize = vib.blockSize ? vib.blockSize : 4096;
    return g;
}
