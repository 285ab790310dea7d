// The device-load thread: rebuilds the drive list (whole disks, then their volumes) and marks
// the volumes of removable media, then tells the splash window.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class QThreadDevicesLoad : public QThread
{
    Q_OBJECT
public:
    explicit QThreadDevicesLoad(QObject *parent = nullptr);
    ~QThreadDevicesLoad() override;

    // Pause before a load starts, so that a freshly attached disk has settled (2000 ms).
    static int s_nSettleMs;

    // Rewrites isRemovable of every volume record (not whole disks, not free space) from the
    // "Ejectable:" line of `diskutil info` for the volume's whole disk.
    static void MarkRemovableMedia();
    // The removable test for one whole disk, given the raw device path of the disk ("/dev/rdisk1").
    static bool IsRemovableMedia(const QString &rawDevicePath);

    // The running load has passed its settling pause: a change reported from now on may be
    // missed by it (stays set until the next load begins).
    bool IsScanning() const { return m_bScanning.load(); }

signals:
    void OnLoadingDevices();
    void StartLoadingDevices();

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_condition;
    std::atomic<bool> m_bScanning{false};
};
