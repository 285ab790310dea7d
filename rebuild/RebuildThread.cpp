// The rebuild thread: hand-over, the order of one pass, and the engine's empty state.
//
// A pass runs under the thread's mutex from start to end. The hand-over never waits for that
// mutex while a pass runs (it would freeze the window): a request made during a pass is refused
// and the caller tells the user. Raw access of the whole engine goes through ReadVolume and
// WriteVolume, which keep every byte inside the sectors of the volume being repaired.
#include "RebuildThread.h"

#include "DiskIO.h"
#include "DriveInfo.h"
#include "HostRoot.h"
#include "PartitionMap.h"
#include "PhaseTimes.h"
#include "ProcessState.h"

#if __has_include("CatalogRebuild.h")
#include "CatalogRebuild.h"
#define KESTRUNE_HAVE_CATALOG_ENGINE 1
#endif

#include <QMutexLocker>
#include <cstdio>
#include <cstring>
#include <vector>

RebuildThread m_RebuildThread;

namespace {
std::function<void()> g_beforeSheet;
} // namespace

void RebuildThread::SetBeforeSheetHook(std::function<void()> hook)
{
    g_beforeSheet = std::move(hook);
}

RebuildThread::RebuildThread(QObject *parent)
    : QThread(parent)
{
    bStopFlag = false;
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    m_pCatalog = new CatalogRebuild(this);
#endif
    OnInit();
}

// The catalog engine sets bNotRepairable whenever it emits NotRepaired(true) itself; the pass
// reports it here only when no one did, so the window gets it once.
void RebuildThread::ReportNotRepaired(bool engineMayHaveReported)
{
    if (m_bNotRepairedSent || (engineMayHaveReported && bNotRepairable))
        return;
    m_bNotRepairedSent = true;
    bNotRepairable = true;
    emit NotRepaired(true);
}

RebuildThread::~RebuildThread()
{
    m_condition.wakeOne();
    wait();
    // At program exit other files' process-wide objects may already be gone: free only the
    // extent lists (plain heap nodes) and the thread's own engine.
    FreeExtentList(First_Allocation_Extents);
    FreeExtentList(First_ExtentFile_extent);
    FreeExtentList(First_Catalog_extent);
    FreeExtentList(m_pFirstAttribute_extent);
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    delete m_pCatalog;
#endif
}

void RebuildThread::OnInit()
{
    FreeExtentList(First_Allocation_Extents);
    FreeExtentList(First_Catalog_extent);
    FreeExtentList(First_ExtentFile_extent);
    FreeExtentList(m_pFirstAttribute_extent);
    fileCount = 0;
    folderCount = 0;
    m_llJournalEndSector = 0;
    m_listBlockListSectors.clear();
}

bool RebuildThread::SetDestinationPathSettings(void *drive, QString path)
{
    // run() holds the mutex for the whole pass: look before taking it, so the GUI thread
    // never blocks behind a running pass.
    if (isRunning()) {
        m_condition.wakeOne();
        return false;
    }
    QMutexLocker locker(&m_mutex);
    if (isRunning()) {
        m_condition.wakeOne();
        return false;
    }
    m_pSelectedDrive = static_cast<DriveInfo *>(drive);
    m_strDestinationPath = path;
    start(QThread::LowPriority);
    return true;
}

void RebuildThread::CleanList()
{
    FreeExtentList(First_Allocation_Extents);
    FreeExtentList(First_ExtentFile_extent);
    FreeExtentList(First_Catalog_extent);
    FreeExtentList(m_pFirstAttribute_extent);
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    if (m_pCatalog)
        m_pCatalog->CleanList();
#endif
    m_listBlockListSectors.clear();
    m_listJournalHeaderBlocks.clear();
    m_listJournalHeaderSectors.clear();
    m_strListTempFilePath.clear();
    m_llJournalEndSector = 0;
    m_bJournalCopyMissing = false;
    GotVIB = false;
    bCheckOutLoop = false;
    m_bCheckJournalVIB = false;
    bNotRepairable = false;
    bJournaledVolume = false;
    fileCount = 0;
    folderCount = 0;
    m_bWriteFailed = false;
    m_bLayoutRefused = false;
    m_bNotRepairedSent = false;
}

void RebuildThread::InitialSettings()
{
    DriveInfo *d = m_pSelectedDrive;
    if (!d) {
        m_bLayoutRefused = true;
        return;
    }
    m_llStartSector = DriveVolumeStart(d);
    m_llSectorCount = d->sectorCount;
    m_llEndSector = m_llStartSector + m_llSectorCount;
    m_MySelectedDriveName = QString::fromLatin1(d->devicePath, int(strnlen(d->devicePath, sizeof d->devicePath)));
    m_bFileSystem = d->fileSystemKind;
    m_dwMdbBaseSector = d->baseSector;

    // Sector positions follow the disk's own sector size. A size that is not a power of two
    // from 512 to 64 KiB can't address the volume: refuse the layout rather than guess.
    const uint32_t ss = d->sectorSize;
    if (ss >= 512 && ss <= 65536 && (ss & (ss - 1)) == 0) {
        SECTSIZE = ss;
    } else {
        m_bLayoutRefused = true;
        std::fprintf(stderr, "Rebuild: sector size %u of the volume is not usable\n", ss);
    }
    if (m_MySelectedDriveName.isEmpty() || m_llSectorCount < 16)
        m_bLayoutRefused = true;
    // A damaged map that makes the volume's partition overlap another: the alternate header's
    // place (the partition's end) lies inside the other partition, so nothing is written.
    if (!m_bLayoutRefused && d->parentId != 0 &&
        kplatform::overlapsAnotherPartition(kplatform::readPartitionMap(QString::fromLocal8Bit(ResolveDevicePath(
                                                                              m_MySelectedDriveName.toLocal8Bit())),
                                                                          ss),
                                            m_llStartSector * ss, m_llSectorCount * ss)) {
        m_bLayoutRefused = true;
        std::fprintf(stderr, "Rebuild: the partition map makes the volume's partition overlap another partition\n");
    }
}

void RebuildThread::run()
{
    QMutexLocker locker(&m_mutex);
    bProcessStarted = true;
    bStopFlag = false;

    CleanList();
    InitialSettings();

    if (!m_pSelectedDrive) {
        ReportNotRepaired(false);
        return;
    }

    phasetimes::mark("volume-checks");
    if (CheckIfVolumeNeedsToBeRebuild() || CheckVolumeOk()) {
        phasetimes::end();
        emit VolumeAppearsToBeOK();
        return;
    }

    emit stopButtonClick();
    RepairVolume();
}

void RebuildThread::RepairVolume()
{
    phasetimes::mark("header");
    if (!m_bLayoutRefused)
        FillAllStructureTypes();
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    // Every way out short of the comparison sheet puts back what the pass wrote early.
    auto undo = [] { CatalogRebuild::RestorePlantedSector(); };
#else
    auto undo = [] {};
#endif

    // A layout the engine can't rebuild (an HFS wrapper, an unusable geometry) and
    // a restored header that could not be written both end the pass as "not repaired".
    if (m_bLayoutRefused || m_bWriteFailed) {
        undo();
        ReportNotRepaired(false);
        return;
    }

    if (bJournaledVolume) {
        bJournaledVolume = false;
        if (CheckIfVolumeNeedsToBeRebuild()) {
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
            // The restored header is what made the volume good: it stays.
            g_rebuildResult.headerOriginals.clear();
#endif
            emit VolumeAppearsOK();
            emit MainInitialSetting();
            bStopFlag = true;
            return;
        }
    }

    if (bStopFlag) {
        undo();
        return;
    }

    if (!First_Catalog_extent) {
        undo();
        ReportNotRepaired(false);
        return;
    }

#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    phasetimes::mark("lost-data-folder");
    if (!m_pCatalog->OrphanFolder()) {
        // No catalog extent, or the planted sector could not be written: not repaired.
        undo();
        ReportNotRepaired(true);
        return;
    }
    if (bStopFlag) {
        undo();
        return;
    }
    m_pCatalog->CatalogScan();
    phasetimes::end();
    if (bStopFlag) {
        undo();
        return;
    }
    if (bNotRepairable || !m_pCatalog->ImagesReady()) {
        undo();
        ReportNotRepaired(true);
        return;
    }
#else
    // Without the catalog engine nothing can be rebuilt.
    ReportNotRepaired(false);
    return;
#endif

    // A Stop confirmed while the pass finished ends it here, before the sheet, as any Stop does.
    if (g_beforeSheet)
        g_beforeSheet();
    if (bStopFlag) {
        undo();
        return;
    }
    emit SetValue1(100.0);
    emit SetValue2(80.0);
    emit ColorChangeG4();
    emit ShowDetails();
    emit ReplacePageDlg();
}

// ---- geometry and raw access ----

qint64 RebuildThread::VolumeByteOffset() const
{
    return qint64(m_llStartSector) * qint64(SECTSIZE);
}

qint64 RebuildThread::VolumeByteCount() const
{
    return qint64(m_llSectorCount) * qint64(SECTSIZE);
}

qint64 RebuildThread::SectorOfBlock(uint32_t block) const
{
    return qint64(m_llStartSector) + qint64(block) * qint64(m_wSectorsPerBlock);
}

bool RebuildThread::InsideVolume(qint64 sector, qint64 bytes) const
{
    if (sector < qint64(m_llStartSector) || bytes < 0 || SECTSIZE == 0)
        return false;
    const qint64 sectors = (bytes + SECTSIZE - 1) / SECTSIZE;
    return sector + sectors <= qint64(m_llEndSector);
}

int RebuildThread::ReadVolume(qint64 sector, unsigned char *buffer, unsigned int length) const
{
    if (!InsideVolume(sector, length))
        return -1;
    return ReadDiskForUnicode(m_MySelectedDriveName, sector, buffer, length);
}

bool RebuildThread::WriteVolume(qint64 sector, const unsigned char *data, unsigned int length) const
{
    const QByteArray path = m_MySelectedDriveName.toLatin1();
    const bool ok = WriteDiskInRange(path.constData(), sector, data, length, m_llStartSector, m_llEndSector);
    if (!ok)
        m_bWriteFailed = true;
    return ok;
}

bool RebuildThread::ReadHeaderBytes(qint64 volumeByte, unsigned char *header512) const
{
    if (volumeByte < 0 || volumeByte + 512 > VolumeByteCount() || SECTSIZE == 0)
        return false;
    const qint64 first = volumeByte / SECTSIZE;
    const qint64 last = (volumeByte + 511) / SECTSIZE;
    const size_t n = size_t(last - first + 1) * SECTSIZE;
    std::vector<unsigned char> buf(n, 0);
    if (ReadVolume(qint64(m_llStartSector) + first, buf.data(), unsigned(n)) != int(n))
        return false;
    std::memcpy(header512, buf.data() + (volumeByte - first * SECTSIZE), 512);
    return true;
}

bool RebuildThread::WriteHeaderBytes(qint64 volumeByte, const unsigned char *header512) const
{
    if (volumeByte < 0 || volumeByte + 512 > VolumeByteCount() || SECTSIZE == 0) {
        m_bWriteFailed = true;
        std::fprintf(stderr, "Rebuild: header write outside the volume refused\n");
        return false;
    }
    const qint64 first = volumeByte / SECTSIZE;
    const qint64 last = (volumeByte + 511) / SECTSIZE;
    const size_t n = size_t(last - first + 1) * SECTSIZE;
    std::vector<unsigned char> buf(n, 0);
    // Sectors larger than the header: keep the bytes around it as they are.
    if (n > 512 && ReadVolume(qint64(m_llStartSector) + first, buf.data(), unsigned(n)) != int(n)) {
        m_bWriteFailed = true;
        return false;
    }
    std::memcpy(buf.data() + (volumeByte - first * SECTSIZE), header512, 512);
    return WriteVolume(qint64(m_llStartSector) + first, buf.data(), unsigned(n));
}

bool RebuildThread::RestoreHeaderCopy(qint64 volumeByte, const unsigned char *header512)
{
#ifdef KESTRUNE_HAVE_CATALOG_ENGINE
    auto &originals = g_rebuildResult.headerOriginals;
    if (!originals.count(quint64(volumeByte))) {
        unsigned char was[512];
        if (!ReadHeaderBytes(volumeByte, was)) {
            m_bWriteFailed = true;
            return false;
        }
        originals[quint64(volumeByte)] = QByteArray(reinterpret_cast<const char *>(was), 512);
        g_rebuildResult.headerGeometry = GeometryFromDrive(m_pSelectedDrive);
    }
#endif
    return WriteHeaderBytes(volumeByte, header512);
}

QString RebuildThread::TempFile(const QString &name) const
{
    QString dir = m_strDestinationPath;
    if (dir.isEmpty())
        dir = strDestinationPath;
    if (dir.isEmpty())
        dir = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + name;
}

QString RebuildThread::VibInfoPath() const
{
    return TempFile(QStringLiteral("VIBInfo"));
}
