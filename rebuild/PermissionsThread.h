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

// How the tool of the last permission or journal job ended.
struct JobOutcome {
    bool started = false;  // the tool could be started
    bool finished = false; // it ended by itself (not stopped or crashed)
    bool stopped = false;  // ended on the user's request
    int exitCode = -1;
    QString errorText;     // what it wrote on its standard error

    // A tool that could not run, crashed, ended with a non-zero status or reported an error.
    bool failed() const { return !started || !finished || exitCode != 0 || !errorText.trimmed().isEmpty(); }
};

class PermissionsThread : public QThread
{
    Q_OBJECT

public:
    explicit PermissionsThread(QObject *parent = nullptr);
    ~PermissionsThread() override;

    // Hands a volume (DriveInfo*) and a job number to the thread and starts the job. A job that
    // still runs is not disturbed: the call then returns false and the caller tells the user.
    bool SetDestinationPathSettings(void *drive, unsigned int job);

    // The process id of the tool the current job runs, 0 when none.
    qint64 RunningToolProcessId() const { return m_runner.processId(); }
    // Ends the tool the current job runs, through the process object that started it, and only
    // while that is process `pid`; false when it is not (it ended, or another tool runs now).
    bool StopRunningTool(qint64 pid) { return m_runner.stopProcess(pid); }
    // The outcome of the last job from 3 to 6; read after its InitialSetting().
    JobOutcome LastJobOutcome() const;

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
    // The end of every job but 7, sent once the thread has finished.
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

    mutable QMutex m_outcomeMutex;
    JobOutcome m_outcome; // guarded by m_outcomeMutex
    QMutex m_mutex;
    QWaitCondition m_condition;
    DriveInfo *m_pDrive = nullptr;
    std::atomic<int> m_nFinishingJob{0}; // the job of the last run(), for the end signal
    kplatform::ToolRunner m_runner;
};

// The one job thread of the process.
extern PermissionsThread m_PermissionsThread;
