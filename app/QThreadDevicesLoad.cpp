// Device load on its own thread. The drive list is rebuilt without a lock: the module windows
// stop reading it on WidgetDisable() and read it again after IntimateToRefreshDrives().
#include "QThreadDevicesLoad.h"

#include "DiskIO.h"
#include "DriveInfo.h"
#include "GetVolume.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"

#include <QFile>
#include <QTextStream>



int QThreadDevicesLoad::s_nSettleMs = 2000;

namespace {
const char kSmartInfo[] = "/var/tmp/.KZTTemp/SmartInfo";
}

QThreadDevicesLoad::QThreadDevicesLoad(QObject *parent) : QThread(parent) {}

QThreadDevicesLoad::~QThreadDevicesLoad()
{
    m_condition.wakeOne();
    // A QThread must not be destroyed while it runs, so this blocks until run() returns, settling
    // pause included.
    wait();
}

void QThreadDevicesLoad::run()
{
    QMutexLocker lock(&m_mutex);
    m_bScanning = false;
    QThread::msleep(s_nSettleMs);
    // Set before the disks are read: from here on QWaitClass::GetDriveRefresh() notes a new report
    // for another load, while during the pause it leaves the change to this one.
    m_bScanning = true;
    emit StartLoadingDevices();
    GetDisk();
    {
        GetVol vol;
        vol.GetLogicalVolumes();
    }
    // Works on the finished list, and before the signal below, on which the windows read the list
    // again.
    MarkRemovableMedia();
    emit OnLoadingDevices();
}

// Skipping six characters drops "/dev/r" and leaves "disk1". The answer is false when the output
// can't be opened or has no "Ejectable:" line.
bool QThreadDevicesLoad::IsRemovableMedia(const QString &rawDevicePath)
{
    // "/dev/rdisk1" -> "/dev/disk1": the question is asked of the disk that holds the volume.
    const QString diskPath = QStringLiteral("/dev/") + rawDevicePath.mid(6);
    const QString outFile = kplatform::hostPath(QString::fromLatin1(kSmartInfo));
    kplatform::runTool(QStringLiteral("diskutil"), {QStringLiteral("info"), diskPath}, outFile,
                       kplatform::hostCaptureMode(ProgramRunningOnPowerPc.load()));

    QFile file(outFile);
    if (!kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool removable = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        QString line = in.readLine();
        if (!line.contains(QLatin1String("Ejectable:")))
            continue;
        line.remove(QLatin1String("Ejectable:"), Qt::CaseInsensitive);
        // "Ejectable:   Yes" becomes "Yes" after the removal and the trim; any other word counts
        // as not removable.
        removable = line.trimmed() == QLatin1String("Yes");
        break;
    }
    file.close();
    kplatform::removeFileNoFollow(outFile);
    return removable;
}

void QThreadDevicesLoad::MarkRemovableMedia()
{
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace)
            continue;
        d->isRemovable = IsRemovableMedia(DriveDevicePath(d));
    }
}
