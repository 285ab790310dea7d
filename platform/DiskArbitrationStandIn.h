// The DiskArbitration stand-in: disk descriptions (volume and media names) and a session that
// reports whole disks appearing and disappearing.
//
// A session watches the host description. When it starts running it reports every whole disk
// already present as appeared; afterwards each disk added to or removed from the description
// gives one appeared or disappeared report. Reports are delivered on the thread that runs the
// session (run()), one at a time: a slow callback holds the following reports back.
#pragma once

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>

class QEventLoop;

namespace kplatform {

// DADiskCopyDescription of "/dev/" + bsdName.
struct DADiskDescription {
    bool valid = false;          // the disk or volume exists
    bool hasVolumeName = false;  // kDADiskDescriptionVolumeNameKey present
    QString volumeName;          // the file system's own name of the volume
    bool hasMediaName = false;   // kDADiskDescriptionMediaNameKey present
    QString mediaName;           // the media's name ("Macintosh HD" partition name, "ST500 Media")
    bool whole = false;
};
DADiskDescription daDiskCopyDescription(const QString &bsdName);

class DASession : public QObject
{
    Q_OBJECT
public:
    using DiskCallback = std::function<void(const QString &bsdName)>;

    explicit DASession(QObject *parent = nullptr);
    ~DASession() override;

    // DARegisterDiskAppearedCallback / DARegisterDiskDisappearedCallback, whole media only.
    void registerDiskAppearedCallback(DiskCallback cb) { m_appeared = std::move(cb); }
    void registerDiskDisappearedCallback(DiskCallback cb) { m_disappeared = std::move(cb); }

    // Schedules the session on the calling thread and runs its loop until stop(): the first
    // reports (one per disk present) come at once. Returns when stopped.
    void run();
    // Ends run(); safe from any thread, also before run() has started.
    void stop();

    // How often the description is looked at besides the file watcher (ms).
    void setPollInterval(int ms) { m_pollMs = ms; }

signals:
    // Emitted on the session's thread along with the callbacks.
    void diskAppeared(const QString &bsdName);
    void diskDisappeared(const QString &bsdName);

private:
    void check();

    DiskCallback m_appeared;
    DiskCallback m_disappeared;
    QSet<QString> m_known;
    std::atomic<bool> m_stop{false};
    QMutex m_loopMutex;
    QEventLoop *m_loop = nullptr; // guarded by m_loopMutex
    int m_pollMs = 500;
};

} // namespace kplatform
