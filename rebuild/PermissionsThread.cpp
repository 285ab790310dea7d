// The job thread: hand-over, the permission and journal jobs, and job 7 (the write-back of the
// rebuilt trees by CatalogWriteBack, then the system's repair and mount as the judge).
#include "PermissionsThread.h"

#include "CatalogRebuild.h"
#include "DriveInfo.h"
#include "HostRoot.h"
#include "PhaseTimes.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ToolVerdicts.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <cstdio>

std::atomic<int> m_nProcessID{0};
PermissionsThread m_PermissionsThread;

namespace {
std::function<void()> g_closeMessageBoxes;
QMutex g_closerMutex;
} // namespace

PermissionsThread::PermissionsThread(QObject *parent)
    : QThread(parent)
{
    // A job other than the write-back tells its end once the thread has finished (isRunning()
    // is false from here on): a job handed over in reply is never refused as still running.
    connect(
        this, &QThread::finished, this,
        [this]() {
            if (m_nFinishingJob.load() != 7)
                emit InitialSetting();
        },
        Qt::DirectConnection);
}

PermissionsThread::~PermissionsThread()
{
    m_condition.wakeOne();
    wait();
}

void PermissionsThread::SetMessageBoxCloser(std::function<void()> closer)
{
    QMutexLocker locker(&g_closerMutex);
    g_closeMessageBoxes = std::move(closer);
}

bool PermissionsThread::SetDestinationPathSettings(void *drive, unsigned int job)
{
    // run() holds the mutex for the whole job: never wait for it on the GUI thread.
    if (isRunning()) {
        m_condition.wakeOne();
        return false;
    }
    QMutexLocker locker(&m_mutex);
    if (isRunning()) {
        m_condition.wakeOne();
        return false;
    }
    m_pDrive = static_cast<DriveInfo *>(drive);
    m_nProcessID = int(job);
    start(QThread::LowPriority);
    return true;
}

JobOutcome PermissionsThread::LastJobOutcome() const
{
    QMutexLocker locker(&m_outcomeMutex);
    return m_outcome;
}

QString PermissionsThread::TempFile(const QString &name) const
{
    QString dir = strDestinationPath;
    if (dir.isEmpty())
        dir = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + name;
}

void PermissionsThread::run()
{
    QMutexLocker locker(&m_mutex);
    bProcessStarted = true;
    bStopFlag = true;
    m_nFinishingJob = m_nProcessID.load();

    {
        QMutexLocker outcomeLocker(&m_outcomeMutex);
        m_outcome = JobOutcome();
    }
    switch (m_nProcessID.load()) {
    case 3:
        OnRepairPermissions();
        break;
    case 4:
        OnVerifyPermissions();
        break;
    case 5:
        OnEnableJournal();
        break;
    case 6:
        OnDisableJournal();
        break;
    case 7: {
        phasetimes::mark("write-back");
        const bool written = OnReplaceCatalogData();
        emit ReplaceScanGIF();
        phasetimes::mark("final-checks");
        RebuildProcess(written);
        phasetimes::end();
        return;
    }
    default:
        break;
    }
}

void PermissionsThread::RunDiskutil(const QString &verb, const QString &outputName)
{
    const QString bsd = m_pDrive ? DriveBsdName(m_pDrive) : QString();
    const QString out = TempFile(outputName);
    const kplatform::ToolResult r = m_runner.run(QStringLiteral("diskutil"), {verb, bsd}, out, kplatform::CaptureMode::AppendStdout);
    JobOutcome outcome;
    outcome.started = r.started;
    outcome.finished = r.finished;
    outcome.stopped = r.stopped;
    outcome.exitCode = r.exitCode;
    outcome.errorText = QString::fromUtf8(r.errorOutput);
    QMutexLocker locker(&m_outcomeMutex);
    m_outcome = outcome;
}

void PermissionsThread::OnRepairPermissions()
{
    const QString out = TempFile(QStringLiteral(".VerifyPermissionsFile"));
    kplatform::removeFileNoFollow(out);
    emit buttonRepair();
    RunDiskutil(QStringLiteral("repairPermissions"), QStringLiteral(".VerifyPermissionsFile"));
}

void PermissionsThread::OnVerifyPermissions()
{
    const QString out = TempFile(QStringLiteral(".VerifyPermissionsFile"));
    kplatform::removeFileNoFollow(out);
    emit buttonVerify();
    RunDiskutil(QStringLiteral("verifyPermissions"), QStringLiteral(".VerifyPermissionsFile"));
}

void PermissionsThread::OnEnableJournal()
{
    kplatform::removeFileNoFollow(TempFile(QStringLiteral("Enablejournal")));
    RunDiskutil(QStringLiteral("enablejournal"), QStringLiteral("Enablejournal"));
    emit DisplayDetails();
}

void PermissionsThread::OnDisableJournal()
{
    kplatform::removeFileNoFollow(TempFile(QStringLiteral("Disablejournal")));
    RunDiskutil(QStringLiteral("disablejournal"), QStringLiteral("Disablejournal"));
    emit DisplayDetails();
}

bool PermissionsThread::OnReplaceCatalogData()
{
    if (!m_pDrive) {
        emit ColorChangeG5();
        return false;
    }
    CatalogWriteBack writer;
    // The writer's signals are emitted on this thread; pass them on as the job's own.
    connect(&writer, &CatalogWriteBack::ColorChangeG5, this, &PermissionsThread::ColorChangeG5, Qt::DirectConnection);
    connect(&writer, &CatalogWriteBack::SetValue2, this, &PermissionsThread::SetValue2, Qt::DirectConnection);
    connect(&writer, &CatalogWriteBack::SetValue3, this, &PermissionsThread::SetValue3, Qt::DirectConnection);
    const bool ok = writer.OnReplaceCatalogData(m_pDrive, TempFile(QString()));
    if (!ok)
        std::fprintf(stderr, "Write-back failed: %s\n", qPrintable(writer.FailureText()));
    return ok;
}

void PermissionsThread::RebuildProcess(bool written)
{
    {
        QMutexLocker locker(&g_closerMutex);
        if (g_closeMessageBoxes && QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), g_closeMessageBoxes, Qt::QueuedConnection);
    }
    // A write-back that failed is a failure whatever the system's tools make of the volume. One
    // that failed before writing anything leaves the planted lost-data block: it goes back, so
    // the volume is as it was before the run (after a rollback there is nothing left to undo).
    if (!written) {
        CatalogRebuild::RestorePlantedSector();
        emit ProcessFailed();
        return;
    }
    if (CheckIfVolumeNeedsToBeRebuild()) {
        emit ProcessSuccess();
        return;
    }
    // The system refuses the replaced volume: it gets back what it had, so that a failure never
    // leaves it changed.
    CatalogWriteBack writer;
    if (!m_pDrive || !writer.RestoreBackup(GeometryFromDrive(m_pDrive), TempFile(QString())))
        std::fprintf(stderr, "Write-back: the volume could not be put back; the old files are in %s\n",
                     qPrintable(TempFile(QStringLiteral(".RebuildBackup"))));
    emit ProcessFailed();
}

bool PermissionsThread::CheckIfVolumeNeedsToBeRebuild()
{
    const QString bsd = m_pDrive ? DriveBsdName(m_pDrive) : QString();
    const QString out = TempFile(QStringLiteral("FileTemp"));
    kplatform::removeFileNoFollow(out);
    const QStringList repairArgs{QStringLiteral("repairVolume"), bsd};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), repairArgs);
    m_runner.run(QStringLiteral("diskutil"), repairArgs, out, kplatform::CaptureMode::AppendStdout);
    const QStringList mountArgs{QStringLiteral("mount"), bsd};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), mountArgs);
    m_runner.run(QStringLiteral("diskutil"), mountArgs, QString(), kplatform::CaptureMode::Discard);
    return CheckVolumeMounted();
}

bool PermissionsThread::CheckVolumeMounted()
{
    const QString bsd = m_pDrive ? DriveBsdName(m_pDrive) : QString();
    const QString out = TempFile(QStringLiteral(".GetDriveMountPoint"));
    kplatform::removeFileNoFollow(out);
    m_runner.run(QStringLiteral("diskutil"), {QStringLiteral("info"), bsd}, out, kplatform::CaptureMode::AppendStdout,
                 QStringLiteral("Mount Point:"));
    const QByteArray text = kplatform::readFileNoFollow(out);
    kplatform::removeFileNoFollow(out);
    // A "Mount Point:" line with nothing after it is no mount point, and neither is a volume name
    // that holds the key: success must not be claimed for a volume that stayed unmounted.
    return !toolverdict::mountPoint(text).isEmpty();
}
