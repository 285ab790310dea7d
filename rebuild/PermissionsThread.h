// The job thread: one job a start, chosen by its number. Jobs 3 to 6 run the permission and
// journal verbs of diskutil on a volume; job 7 writes the rebuilt trees back over the volume and
// lets the system repair and mount it.
#pragma once

#include "ToolRunner.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <functional>

struct DriveInfo;

// The job number of the current job.
extern std::atomic<int> m_nProcessID;

class PermissionsThread : public QThread
{
    Q_OBJECT

public:
    explicit PermissionsThread(QObject *parent = nullptr);
    ~PermissionsThread() override;

    // Hands a volume (DriveInfo*) and a job number to the thread and starts the job. A job that
    // still runs is not disturbed: the call then returns false and the caller tells the user.
    bool SetDestinationPathSettings(void *drive, unsigned int job);

    // Ends the permission tool that the current job runs, through the process that started it.
    void StopRunningTool();

    // Called on the GUI thread before the job's outcome is signalled, to close the message boxes
    // that are open there (set by the application; the core has no widgets).
    static void SetMessageBoxCloser(std::function<void()> closer);

    DriveInfo *Volume() const { return m_pDrive; }

    // The job thread's own checks after the write-back.
    bool CheckIfVolumeNeedsToBeRebuild();
    bool CheckVolumeMounted();

signals:
    void buttonRepair();
    void buttonVerify();
    void DisplayDetails();
    void InitialSetting();
    void ColorChangeG5();
    void SetValue2(double);
    void SetValue3(double);
    void ReplaceScanGIF();
    void ProcessSuccess();
    void ProcessFailed();
    // Declared for the windows; never emitted.
    void buttonEnable();
    void buttonDisable();

protected:
    void run() override;

private:
    void OnRepairPermissions();
    void OnVerifyPermissions();
    void OnEnableJournal();
    void OnDisableJournal();
    bool OnReplaceCatalogData();
    void RebuildProcess(bool written);
    void RunDiskutil(const QString &verb, const QString &outputName);
    QString TempFile(const QString &name) const;

    QMutex m_mutex;
    QWaitCondition m_condition;
    DriveInfo *m_pDrive = nullptr;
    kplatform::ToolRunner m_runner;
};

// The one job thread of the process.
extern PermissionsThread m_PermissionsThread;
