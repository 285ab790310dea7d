// The insert and eject watcher: a thread that runs a DiskArbitration session for the life of
// the program and reports every whole disk that appears or disappears, so that the lists are
// loaded again.
#pragma once

#include <QMutex>
#include <QObject>
#include <QThread>
#include <QWaitCondition>
#include <atomic>

namespace kplatform {
class DASession;
}

class QAutoRefreshDriveThread : public QThread
{
public:
    explicit QAutoRefreshDriveThread(QObject *parent = nullptr);
    // Ends the session's run loop and waits for the thread.
    ~QAutoRefreshDriveThread() override;

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_condition;
    // Guards m_session and m_ending: the session is not destroyed while the destructor stops it.
    QMutex m_sessionMutex;
    kplatform::DASession *m_session = nullptr;
    bool m_ending = false;

    void GetDriveIfInsertedtEjectedInfo();
};

class DriveInsertEjectInfo : public QObject
{
    Q_OBJECT
public:
    explicit DriveInsertEjectInfo(QObject *parent = nullptr);
    // Runs "diskutil list NAME" and asks for a refresh unless a worker run is in progress.
    void OnDeviceInsertEjectInfo(const QString &bsdName);

signals:
    void OnDriveRefresh();
};

// The one process-wide reporter; the splash window connects OnDriveRefresh to its reload.
extern DriveInsertEjectInfo m_driveInsertEjectInfo;

// The appeared and disappeared callbacks: both hand the disk to m_driveInsertEjectInfo, except
// a name that contains "null".
void OnDiskInserted(const QString &bsdName, void *context);
void OnDiskEjected(const QString &bsdName, void *context);

// A newly allocated Mac OS Roman copy of the string (free() it); an empty string when a character
// has no Mac OS Roman form; null when allocation fails.
char *daCreateCStringFromCFString(const QString &string);
