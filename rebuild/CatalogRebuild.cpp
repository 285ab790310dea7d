// The catalog engine's driver: the passes over one context (CatalogRebuild::Impl,
// EngineContext.h), in order, and the new trees' work files.
//
//  0. reconcileHeaders (HeaderChoice.cpp): where the two volume headers place the special files
//     differently, the one whose catalog starts with a header node is believed (before the
//     lost-data block is planted into that catalog, LostDataFolder.cpp).
//  1. load (VolumeLoad.cpp): header, the extents overflow records (they complete the catalog's
//     own fork), the catalog fork, its node size and node map (from the header node saved before
//     the lost-data block was planted), the old allocation bitmap.
//  2. scan (CatalogScanNodes.cpp): every record of every node in use, into the record store;
//     sound nodes through their offset tables, damaged ones probed.
//  3. clean-up, pass by pass (the Cleanup*.cpp files, JournalFiles.cpp, AttributesRebuild.cpp):
//     IDs and one record per CNID (a copy from a node in use beats one of unknown state, a copy
//     that agrees with its thread beats one that doesn't), folders made again from surviving
//     threads; the lost-data folder; a journaled volume's journal files; hard links' forks; forks
//     checked against the volume and each other (the new bitmap, cut files into the lost-data
//     folder); what can't be reached from the root moved into the lost-data folder (a record
//     whose parent is gone back to the folder its thread names); hard-link groups made whole;
//     names the system refuses renamed and names made unique; the attributes of what is kept.
//  4. the new catalog: record fields, valences and counts of what is written, a thread for every
//     folder and file, records in the volume's key order (CatalogLeaves.cpp), the tree written
//     node by node (TreeFiles.cpp).
//  5. the new extents tree: the overflow records that continue a kept fork (ExtentsRebuild.cpp).
//  6. the new attributes tree (AttributesRebuild.cpp).
// The stop request is looked at between passes and inside the scan.
#include "CatalogRebuild.h"

#include "ClassicEngine.h"
#include "DiskIO.h"
#include "DriveInfo.h"
#include "EngineContext.h"
#include "FinderOrder.h"
#include "HostRoot.h"
#include "PhaseTimes.h"
#include "ProcessState.h"
#include "ProgressGate.h"
#include "RebuildThread.h"

#include <QDir>
#include <QMultiMap>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

using hfs::be16;
using hfs::put16;
using hfs::put32;
using namespace catalogengine;

RebuildResult g_rebuildResult;
quint32 LostItem_Id = 0;
quint32 dwGlobalHFSID = 0;

namespace {

std::u16string fromBe(const QByteArray &be) {
    std::u16string s(size_t(be.size() / 2), u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = char16_t(be16(be.constData() + 2 * i));
    return s;
}

// Hands the memory of what a pass freed back to the system.
void trimHeap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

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
    if (loadVolume(*d, m_geo, &error)) {
        headerForkChanges(*d);
        phasetimes::mark("scan");
        const double expected = double(vib.fileCount) + double(vib.folderCount);
        ProgressGate scanned;
        bool errorsShown = false;
        scanCatalog(
            *d,
            [&](size_t records) {
                const int n = int(records) - 1;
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
        if (!bStopFlag) {
            phasetimes::mark("clean-up");
            WriteOrphanFolderIDInHeaderNode();
            SkipSystemFileAndRemoveFromList();
            VerifyAndRemoveRecordIfThreadMissing();
            trimHeap(); // the records' entries and the threads' names are gone
        }
        if (!bStopFlag)
            Check_UpdateOrphanItems();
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
        if (!bStopFlag && g_rebuildResult.error.isEmpty())
            g_rebuildResult.imagesReady = true;
    } else {
        g_rebuildResult.error = error;
    }
    d->io.close();
    // What the passes built is in the work files now; the figures stay.
    d->releaseWorkingSets();
    trimHeap();
    if (!g_rebuildResult.imagesReady)
        RestorePlantedSector();
}

void CatalogRebuild::WriteOrphanFolderIDInHeaderNode() {
    assignIds(*d);
}

void CatalogRebuild::SkipSystemFileAndRemoveFromList() {
    findPrivateDataFolder(*d);
}

void CatalogRebuild::VerifyAndRemoveRecordIfThreadMissing() {
    chooseRecords(*d);
}

// The lost-data folder, then the passes of the clean-up over the items, in order.
void CatalogRebuild::Check_UpdateOrphanItems() {
    using Item = Impl::Item;
    Item lost;
    lost.cnid = d->lostItemId;
    lost.parent = hfs::kHFSRootFolderID;
    lost.type = hfs::kHFSPlusFolderRecord;
    d->setName(lost, fromBe(d->lostName));
    char *data = d->newData(lost, 88);
    put16(data, hfs::kHFSPlusFolderRecord);
    put32(data + 8, lost.cnid);
    lost.trust = 3;
    d->addItem(lost);

    // Forks: every block inside the volume and used once; what can't be kept whole is cut and
    // its file goes into the lost-data folder. Hard links hold no data; the journal's files are
    // there.
    keepJournalFiles(*d);
    emptyHardLinkForks(*d);
    claimSpecialFiles(*d);
    checkFileForks(*d);
    removeDropped(*d);
    if (bStopFlag)
        return;
    // Everything reachable from the root; what isn't goes into the lost-data folder.
    connectHierarchy(*d);
    // Hard links whose other half is gone.
    checkHardLinks(*d);
    removeDropped(*d);
    if (bStopFlag)
        return;
    fixIllegalNames(*d);
    RemoveDupFilenameIfAvail();
    if (bStopFlag)
        return;
    // The extended attributes of what is kept, their forks after the files'.
    keepAttributes(*d);
    finishBitmap(*d);
}

void CatalogRebuild::RemoveDupFilenameIfAvail() {
    makeNamesUnique(*d);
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
    // Types, link counts and flags of the records; the encodings their names use.
    g_rebuildResult.encodingsBitmap = d->vh.encodingsBitmap | fixRecordFields(*d);
    // Valences and subfolder counts of what is written.
    quint32 files = 0, folders = 0, maxId = 0;
    countValences(*d, &files, &folders, &maxId);
    // Every folder and file gets its thread; the records in key order.
    if (!orderLeafRecords(*d)) {
        g_rebuildResult.error = QStringLiteral("two catalog records have the same key");
        return;
    }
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
    // (parent, item) of every folder but the root, sorted: each folder's subfolders together, in
    // item order.
    std::vector<quint64> folders;
    for (size_t i = 0; i < d->items.size(); ++i) {
        const auto &it = d->items[i];
        if (it.type == hfs::kHFSPlusFolderRecord && it.cnid != hfs::kHFSRootFolderID)
            folders.push_back(quint64(it.parent) << 32 | i);
    }
    std::sort(folders.begin(), folders.end());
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
        auto f = std::lower_bound(folders.begin(), folders.end(), quint64(id) << 32);
        for (; f != folders.end() && quint32(*f >> 32) == id; ++f) {
            const Impl::Item &it = d->items[quint32(*f)];
            const std::u16string_view name = d->nameOf(it);
            const QString n = QString(reinterpret_cast<const QChar *>(name.data()), qsizetype(name.size()));
            names << n;
            byName.insert(n, it.cnid);
        }
        for (const QString &n : SortedString_Using_UCASorting(names)) {
            auto found = byName.find(n);
            if (found != byName.end()) {
                queue.push_back(found.value());
                byName.erase(found);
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
    const size_t records = d->leafOrder.size();
    const double expected = (double(vib.fileCount) + double(vib.folderCount)) * 2;
    const size_t step = std::max<size_t>(1, records / 100);
    for (size_t i = 0; i < records; ++i) {
        if (i % step == 0 || i + 1 == records) {
            if (i == 0)
                emit SetValue(100.0);
            emit SetValue1(expected > 0 ? std::min(100.0, (i + 1) * 100.0 / expected) : 100.0);
        }
    }
    InitializeBTree();
}

// The catalog tree, written from the record store into the work files ".CatalogRebuild" (the
// leaves) and ".CatalogBTree" (the whole tree, node k at byte k x node size).
void CatalogRebuild::InitializeBTree() {
    btree::TreeSpec spec = catalogTreeSpec(*d);
    QDir().mkpath(m_workFolder);
    const QString leafPath = QDir(m_workFolder).filePath(QStringLiteral(".CatalogRebuild"));
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".CatalogBTree"));
    btree::TreeInfo info;
    QString err;
    // Whether the tree fits its file with the leaves filled as usual is counted first, so that
    // only a tree that is kept is written.
    btree::TreeBuilder counter(spec);
    feedCatalog(*d, counter, true);
    if (!counter.finish())
        spec.fillLimit = 0; // pack the nodes full before giving up
    const TreeWrite written =
        writeTree(spec, treePath, leafPath, [&](btree::TreeBuilder &builder) { feedCatalog(*d, builder); }, &info, &err);
    std::vector<quint32>().swap(d->leafOrder);
    if (written != TreeWrite::Written) {
        g_rebuildResult.error =
            written == TreeWrite::BuildFailed ? err : QStringLiteral("the catalog work files can't be written");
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
    arrangeExtentRecords(*d);
}

// An extents tree without records: the header node alone.
void CatalogRebuild::WriteBlankExtentHeader() {
    d->extLeafRecords.clear();
    InitializeExtentTree();
}

// The extents tree, into the work files ".ExtentRebuild" (the leaves) and ".ExtentBTree".
void CatalogRebuild::InitializeExtentTree() {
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
    QDir().mkpath(m_workFolder);
    const QString leafPath = QDir(m_workFolder).filePath(QStringLiteral(".ExtentRebuild"));
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".ExtentBTree"));
    btree::TreeInfo info;
    QString err;
    const TreeWrite written = writeTree(
        spec, treePath, leafPath,
        [&](btree::TreeBuilder &builder) {
            for (const QByteArray &r : d->extLeafRecords)
                if (!builder.add(r.constData(), quint32(r.size())))
                    return;
        },
        &info, &err);
    if (written != TreeWrite::Written) {
        g_rebuildResult.error =
            written == TreeWrite::BuildFailed ? err : QStringLiteral("the extents work files can't be written");
        return;
    }
    g_rebuildResult.extentsImagePath = treePath;
    g_rebuildResult.extentsFork = d->extFork.extents;
}

// ---- the attributes tree ----

// The attributes tree and its work file ".AttributesBTree"; nothing when the volume has no
// attributes file.
void CatalogRebuild::writeAttributesImage() {
    if (d->attrFork.extents.empty())
        return;
    QDir().mkpath(m_workFolder);
    const QString treePath = QDir(m_workFolder).filePath(QStringLiteral(".AttributesBTree"));
    btree::TreeInfo info;
    QString err;
    const TreeWrite written = writeTree(
        attributesTreeSpec(*d), treePath, QString(),
        [&](btree::TreeBuilder &builder) { feedAttributes(*d, builder); }, &info, &err);
    if (written != TreeWrite::Written) {
        g_rebuildResult.error =
            written == TreeWrite::BuildFailed ? err : QStringLiteral("the attributes work file can't be written");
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
