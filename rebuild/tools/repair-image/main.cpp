// repair-image IMAGE [--cancel] [--timings] [--sector-size N]
//
// One whole directory repair of a volume image (a bare HFS+/HFSX volume or a whole disk with a
// partition map), run as the repair window runs it, on a host root of its own: the image becomes
// the host's disk, the drive list is loaded, the rebuild thread makes its pass, and where the
// comparison sheet would show, Replace starts job 7 (or, with --cancel, the run is abandoned and
// the volume put back as it was). --sector-size gives the disk sectors of N bytes (512 unless
// told). Every outcome signal is printed as one line; the last line is
// "outcome=NAME files=N folders=N", NAME one of Repaired (job 7 ended with ProcessSuccess),
// VolumeAppearsToBeOK or VolumeAppearsOK (the system's tools mended it), Failed, NotRepaired,
// Cancelled, Stopped, NoVolume, Refused or TimedOut; the counts are the rebuilt catalog's, or the
// volume header's when nothing was rebuilt. The exit status is 0 only for the first three, the
// outcomes the repair window reports as a successful repair.
//
// --timings: after the outcome, one line "phase NAME SECONDS" per phase of the run, in order
// (volume-checks, header, lost-data-folder, load, scan, clean-up, leaf-records, catalog-tree,
// extents-tree, write-back, final-checks; those the run reached), then "peak-rss-kib N", the
// process's peak resident memory. For the benchmark script; the format is read by scripts.
#include "CatalogRebuild.h"
#include "DriveInfo.h"
#include "EngineState.h"
#include "GetVolume.h"
#include "HfsFormat.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "PermissionsThread.h"
#include "PhaseTimes.h"
#include "ProcessState.h"
#include "RebuildThread.h"
#include "SafeTempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

namespace {

void say(const QString &line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// An HFS wrapper at the start of the image holding an HFS Plus volume: where that volume lies,
// in 512-byte sectors.
bool wrappedVolume(const QString &image, quint64 *start, quint64 *count) {
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(1024))
        return false;
    const QByteArray mdb = f.read(162);
    if (mdb.size() < 162 || !mdb.startsWith("BD") || hfs::be16(mdb.constData() + 124) != hfs::kHFSPlusSigWord)
        return false;
    const quint64 blockSize = hfs::be32(mdb.constData() + 20);
    *start = hfs::be16(mdb.constData() + 28) + hfs::be16(mdb.constData() + 126) * blockSize / 512;
    *count = hfs::be16(mdb.constData() + 128) * blockSize / 512;
    return blockSize % 512 == 0 && (*start + *count) * 512 <= quint64(f.size());
}

// A plain HFS master directory block (or its alternate) at the image's own start (end).
bool isPlainHfs(const QString &image) {
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (qint64 at : {qint64(1024), f.size() - 1024}) {
        if (at < 0 || !f.seek(at))
            continue;
        const QByteArray mdb = f.read(162);
        if (mdb.size() == 162 && mdb.startsWith("BD") && hfs::be16(mdb.constData() + 124) != hfs::kHFSPlusSigWord)
            return true;
    }
    return false;
}

// An HFS+/HFSX volume header (or its alternate) at the image's own start (end), or plain HFS: a
// bare volume, no partition map.
bool isBareVolume(const QString &image) {
    if (isPlainHfs(image))
        return true;
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (qint64 at : {qint64(1024), f.size() - 1024}) {
        if (at < 0 || !f.seek(at))
            continue;
        const QByteArray sig = f.read(2);
        if (sig == "H+" || sig == "HX")
            return true;
    }
    quint64 start = 0, count = 0;
    return wrappedVolume(image, &start, &count);
}

// The file and folder counts in the volume's header as it is now (when no rebuild counted them).
void headerCounts(const QString &image, const DriveInfo *drive, uint32_t *files, uint32_t *folders) {
    QFile f(image);
    if (!drive || !f.open(QIODevice::ReadOnly) ||
        !f.seek(qint64(DriveVolumeStart(drive) * drive->sectorSize) + 1024))
        return;
    const QByteArray h = f.read(512);
    if (h.size() == 512 && (h.startsWith("H+") || h.startsWith("HX"))) {
        *files = hfs::be32(h.constData() + 32);
        *folders = hfs::be32(h.constData() + 36);
    } else if (h.size() == 512 && h.startsWith("BD")) {
        *files = hfs::be32(h.constData() + 84);
        *folders = hfs::be32(h.constData() + 88);
    }
}

// The phases' wall times and the peak memory, for --timings.
void printTimings() {
    phasetimes::end();
    for (const auto &[name, seconds] : phasetimes::results())
        std::printf("phase %s %.3f\n", name.c_str(), seconds);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak-rss-kib %ld\n", long(usage.ru_maxrss));
    std::fflush(stdout);
}

DriveInfo *firstHfsVolume() {
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId != 0 && !d->isFreeSpace && (d->fileSystemKind == kFsHfsPlus || d->fileSystemKind == kFsHfs))
            return d;
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool cancel = args.removeAll(QStringLiteral("--cancel")) > 0;
    const bool timings = args.removeAll(QStringLiteral("--timings")) > 0;
    quint32 sectorSize = 512;
    const int sizeAt = args.indexOf(QStringLiteral("--sector-size"));
    if (sizeAt >= 0) {
        sectorSize = args.value(sizeAt + 1).toUInt();
        args.remove(sizeAt, std::min<int>(2, int(args.size()) - sizeAt));
    }
    if (args.size() != 1 || !QFileInfo(args.first()).isFile() || sectorSize < 512 ||
        (sectorSize & (sectorSize - 1))) {
        std::fputs("usage: repair-image IMAGE [--cancel] [--timings] [--sector-size N]\n", stderr);
        return 2;
    }
    phasetimes::setEnabled(timings);
    const QString image = QFileInfo(args.first()).absoluteFilePath();

    // A host of its own: the image is its one disk, nothing mounted.
    QTemporaryDir host;
    if (!host.isValid()) {
        std::fputs("repair-image: no temporary folder\n", stderr);
        return 2;
    }
    qputenv("KESTRUNE_HOST_ROOT", host.path().toUtf8());
    kplatform::prependStandInToolsToPath();
    {
        kplatform::HostDescription hd;
        kplatform::HostDisk disk;
        disk.bsdName = QStringLiteral("disk1");
        disk.backingFile = image;
        disk.registryName = disk.mediaName = QStringLiteral("Kestrune Test Media");
        disk.protocol = QStringLiteral("SATA");
        disk.blockSize = sectorSize;
        if (isBareVolume(image))
            disk.volumes.insert(QStringLiteral("disk1"), kplatform::HostVolume());
        hd.disks.append(disk);
        QString error;
        if (!hd.save(&error)) {
            std::fprintf(stderr, "repair-image: host description: %s\n", qPrintable(error));
            return 2;
        }
    }
    const QString temp = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    QString error;
    if (!kplatform::ensureSafeTempDir(temp, &error)) {
        std::fprintf(stderr, "repair-image: %s\n", qPrintable(error));
        return 2;
    }
    QDir().mkpath(kplatform::hostPath(QStringLiteral("/var/folders/")));
    strDestinationPath = temp;

    GetDisk();
    GetVol volumes;
    volumes.GetSystemInfo();
    volumes.GetLogicalVolumes();
    DriveInfo *drive = firstHfsVolume();
    DriveInfo bare{};
    if (!drive && isBareVolume(image)) {
        // A volume image without a partition map is the disk itself (as an attached bare
        // volume image is): one volume record spanning the whole disk.
        for (DriveInfo *d = pDriveListStart; d && !drive; d = d->next) {
            if (d->parentId == 0) {
                bare = *d;
                bare.next = nullptr;
                bare.parentId = d->driveId;
                bare.startSector = 0;
                bare.sectorSize = d->sectorSize ? d->sectorSize : 512;
                bare.sectorCount = quint64(QFileInfo(image).size()) / bare.sectorSize;
                quint64 start = 0, count = 0;
                if (bare.sectorSize == 512 && wrappedVolume(image, &start, &count)) {
                    bare.startSector = start;
                    bare.sectorCount = count;
                }
                bare.baseSector = 0;
                bare.fileSystemKind = isPlainHfs(image) ? kFsHfs : kFsHfsPlus;
                qstrncpy(bare.bsdName, "disk1", sizeof bare.bsdName);
                drive = &bare;
            }
        }
    }
    if (!drive) {
        say(QStringLiteral("outcome=NoVolume files=0 folders=0"));
        return 1;
    }

    QString outcome;
    bool success = false;
    bool replacing = false;
    auto finish = [&](const QString &name, bool ok) {
        if (!outcome.isEmpty())
            return;
        outcome = name;
        success = ok;
        if (fileCount == 0 && folderCount == 0)
            headerCounts(image, drive, &fileCount, &folderCount);
        say(QStringLiteral("outcome=%1 files=%2 folders=%3").arg(name).arg(fileCount).arg(folderCount));
        QTimer::singleShot(0, &app, [&app] { app.quit(); });
    };
    auto print = [&](const char *name) { say(QStringLiteral("signal=") + QLatin1String(name)); };

    QObject ctx;
    QObject::connect(&m_RebuildThread, &RebuildThread::VolumeAppearsToBeOK, &ctx, [&] {
        print("VolumeAppearsToBeOK");
        finish(QStringLiteral("VolumeAppearsToBeOK"), true);
    });
    QObject::connect(&m_RebuildThread, &RebuildThread::VolumeAppearsOK, &ctx, [&] {
        print("VolumeAppearsOK");
        finish(QStringLiteral("VolumeAppearsOK"), true);
    });
    QObject::connect(&m_RebuildThread, &RebuildThread::MainInitialSetting, &ctx,
                     [&] { print("MainInitialSetting"); });
    QObject::connect(&m_RebuildThread, &RebuildThread::NotVerifyOk, &ctx, [&] { print("NotVerifyOk"); });
    QObject::connect(&m_RebuildThread, &RebuildThread::NotRepaired, &ctx, [&](bool) {
        print("NotRepaired");
        if (!g_rebuildResult.error.isEmpty())
            say(QStringLiteral("reason=") + g_rebuildResult.error);
        finish(QStringLiteral("NotRepaired"), false);
    });
    QObject::connect(&m_RebuildThread, &RebuildThread::ShowDetails, &ctx, [&] { print("ShowDetails"); });
    QObject::connect(&m_RebuildThread, &RebuildThread::ReplacePageDlg, &ctx, [&] {
        print("ReplacePageDlg");
        m_RebuildThread.wait();
        if (cancel) {
            // The comparison sheet's Cancel: the run is abandoned and the volume put back.
            const bool restored = CatalogRebuild::RestorePlantedSector();
            for (const char *f : {".CatalogRebuild", ".CatalogBTree", ".ExtentRebuild", ".ExtentBTree"})
                QFile::remove(kplatform::hostPath(QStringLiteral("/var/folders/")) + QLatin1String(f));
            fileCount = folderCount = 0;
            finish(restored ? QStringLiteral("Cancelled") : QStringLiteral("CancelFailed"), false);
            return;
        }
        replacing = true;
        m_PermissionsThread.SetDestinationPathSettings(drive, 7);
    });
    QObject::connect(&m_PermissionsThread, &PermissionsThread::ProcessSuccess, &ctx, [&] {
        print("ProcessSuccess");
        finish(QStringLiteral("Repaired"), true);
    });
    QObject::connect(&m_PermissionsThread, &PermissionsThread::ProcessFailed, &ctx, [&] {
        print("ProcessFailed");
        finish(QStringLiteral("Failed"), false);
    });
    QObject::connect(&m_RebuildThread, &QThread::finished, &ctx, [&] {
        // A pass that ended without any outcome signal (a stop, a refused write).
        QTimer::singleShot(200, &ctx, [&] {
            if (!replacing && outcome.isEmpty())
                finish(QStringLiteral("Stopped"), false);
        });
    });

    // As the repair window's Rebuild does.
    bStopFlag = false;
    CatalogHeaderInfo = false;
    if (!m_RebuildThread.SetDestinationPathSettings(drive, temp)) {
        say(QStringLiteral("outcome=Refused files=0 folders=0"));
        return 1;
    }
    QTimer::singleShot(30 * 60 * 1000, &app, [&] { finish(QStringLiteral("TimedOut"), false); });
    app.exec();
    m_RebuildThread.wait();
    m_PermissionsThread.wait();
    if (timings)
        printTimings();
    return success ? 0 : 1;
}
