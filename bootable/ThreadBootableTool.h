// The build thread of the bootable image: a start call per Mac OS X version stores the image path
// and the volume name, run() calls that version's image script and then detaches the image and
// reports the outcome.
//
// Every image script is a table (BootScript.h) that the one interpreter, RunScript(), runs step by
// step: progress text, text test, trace line, the tool through the runner, stop test. The
// DataCopyIntoMountedImageFor...() members are thin calls of it with their table.
//
// Where the build departs from the system it stands for, for safety:
//  - the attach output goes to a private file (unique name, mode 0600, no links followed) in the
//    program's temporary folder, never to a fixed world-writable one;
//  - the runner reports each tool's exit status: a failure of an essential step (the create, the
//    attach and name lookup, the copies of the core folders, the bless, the detach) ends the build
//    as failed, with a text that names the step and says where the partly built image is;
//  - mode and owner changes that a script makes to the application's own bundle are applied to
//    the copies inside the image instead, so the installed program is never changed;
//  - a stop ends only the tool that this build's runner started, through its process object;
//  - the image file gets mode 0600 as soon as it exists;
//  - a failed or stopped build never leaves its image under the final name: the image it made is
//    renamed "NAME-incomplete.EXT" (a name no file has), and the outcome says so;
//  - the sheet can hold the build at its next stop test while it asks whether to stop;
//  - a file of the directory data that may hold password data in a form that can't be cleaned
//    (not a readable XML or binary property list) is left out of the image, and the outcome
//    names it.
#pragma once

#include "BootScript.h"
#include "ToolRunner.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <functional>

// The volume name of the boot image: the requested one until the attach, then the mounted one.
extern QString m_MountedImageName;
// The tool processes a Stop ends (only ever this build's own running tool).
extern QList<quint32> listProcessID;

// What a script does, step by step, for those who watch a build (the development tool, tests).
struct ScriptEvent {
    enum class Kind { Progress, TextTest, Trace, Tool, StopTest };
    Kind kind;
    QString text;     // the progress text or the trace line
    QString tool;     // Tool: the tool as the table names it
    QStringList args; // Tool: its arguments, placeholders replaced
};

class ThreadBootableTool : public QThread {
    Q_OBJECT
  public:
    explicit ThreadBootableTool(QObject *parent = nullptr);
    ~ThreadBootableTool() override;

    void ItemCopyInBootableImageForTiger(QString imagePath, QString volumeName);
    void ItemCopyInBootableImageForLeopard(QString imagePath, QString volumeName);
    void ItemCopyInBootableImageForSnowLeopard(QString imagePath, QString volumeName);
    void ItemCopyInBootableImageForLion(QString imagePath, QString volumeName);
    void ItemCopyInBootableImageForMountainLion(QString imagePath, QString volumeName);
    void ItemCopyInBootableImageForMaverick(QString imagePath, QString volumeName);

    // The start call above for a system version "10.4" to "10.9" (10.9 for any other).
    using StartCall = void (ThreadBootableTool::*)(QString, QString);
    static StartCall StartCallFor(const QString &minorVersion);

    // The mounted name read from the attach output file, or ""; removes the file it could read.
    QString GetImageActualImageName();

    // True when `processId` is the tool the runner is running now (GUI thread, during a build).
    bool IsRunningToolProcess(quint32 processId) const;
    // The command line of the tool running now, as the system's process list shows it, and its
    // process id; "" and 0 when none.
    QString RunningToolCommandLine(quint32 *processId) const;
    // Ends the running tool if it is still process `processId`; false when it is not.
    bool StopToolProcess(quint32 processId);

    // While held, the build waits at its next stop test (or text test) until it is let go: the
    // sheet holds it while it asks whether to stop, so that nothing more is done meanwhile.
    void HoldAtStopTests(bool hold);
    // True while the build waits at a stop test for the hold to end.
    bool IsHeldAtStopTest() const;
    // Sets the stop request while a build is under way; false (and nothing set) once run() has
    // passed its last test of it.
    bool RequestStop();

    // The failure text of the last build, "" when it did not fail.
    QString FailureText() const { return m_strFailure; }
    // The script commands the last build ran (the detach of run() not counted).
    int StepsRun() const { return m_nStepsRun; }
    // The commands of the last build that failed and were passed over, as "COMMAND (reason)".
    QStringList FailedSteps() const { return m_failedSteps; }
    // The files of the running system's directory data that the last build left out of the image
    // because they may hold password data that can't be cleaned (system paths).
    QStringList LeftOutItems() const { return m_leftOut; }
    // The name the image of the last build was kept under when that build failed or was stopped
    // (the image path with "-incomplete" added, a system path); "" when it kept none.
    QString IncompleteImage() const { return m_strIncompleteImage; }

    // Called on the build thread for each event of the script (set before a build starts).
    void SetObserver(std::function<void(const ScriptEvent &)> observer) { m_observer = std::move(observer); }

    // The folder that stands for the executable's folder when the bundle paths are formed;
    // "" (the default) takes QCoreApplication::applicationDirPath().
    static void SetExecutableFolder(const QString &folder);

  signals:
    void CopyInfo(QString strInfo);
    void DataCopyStart();
    void DataCopyFinish();
    void DataCopyAbort();
    void SuccessfullyBuildDMG();
    // The build failed at an essential step; the text names the step and the image's place.
    void DataCopyFailed(QString strReason);

  protected:
    void run() override;

  private:
    void StartBuild(bool *flag, const QString &imagePath, const QString &volumeName);

    void DataCopyIntoMountedImageForTiger();
    void DataCopyIntoMountedImageForLeopard();
    void DataCopyIntoMountedImageForSnowLeopard();
    void DataCopyIntoMountedImageForLion();
    void DataCopyIntoMountedImageForMountainLion();
    void DataCopyIntoMountedImageForMaverick();

    // The interpreter: runs the table of `version` until its end, a stop test that finds the stop
    // request, or a failure.
    void RunScript(const QString &version);

    struct StepResult {
        bool ok = true;
        QString reason; // why it failed
    };
    StepResult RunTool(const QString &tool, const QStringList &args, const QString &captureFile = QString());
    StepResult RunForm(const bootscript::Step &step, const QStringList &args);
    QString ExpandPlaceholders(const QString &arg);
    bool TouchesBundle(const bootscript::Step &step) const;
    void RecordBundleChange(const bootscript::Step &step, const QStringList &args);
    void ApplyBundleChanges(const QString &tool, const QStringList &args);
    void Fail(const QString &commandLine, const QString &reason);
    // A stop test: waits while held, then gives the stop request.
    bool StopRequested();
    // Renames this build's unfinished image to a free "-incomplete" name; gives that name, or "".
    QString KeepAsIncomplete();
    void Notify(ScriptEvent::Kind kind, const QString &text, const QString &tool = QString(),
                const QStringList &args = QStringList());

    QMutex m_Mutex;
    QWaitCondition m_WaitCondition;
    QString m_strImagePath;
    bool m_bTiger = false;
    bool m_bLeopard = false;
    bool m_bSnowLeopard = false;
    bool m_bLion = false;
    bool m_bMaverick = false;
    bool m_bMountainLion = false;
    bool m_bImageAttached = false;

    kplatform::ToolRunner m_runner;
    mutable QMutex m_RunningMutex;
    QString m_strRunningCommand; // the command line of the tool running now, guarded by m_RunningMutex
    QString m_strDeviceNameFile; // the attach output of this build
    QString m_strFailure;
    int m_nStepsRun = 0;
    QStringList m_failedSteps;
    QStringList m_leftOut;
    bool m_bImageCreated = false; // the image file at m_strImagePath was made by this build
    QString m_strIncompleteImage;

    mutable QMutex m_HoldMutex; // guards the three below and the stop request's last test
    QWaitCondition m_HoldCondition;
    bool m_bHold = false;
    bool m_bHeld = false;
    bool m_bBuilding = false;
    std::function<void(const ScriptEvent &)> m_observer;

    // The bundle paths of the running script, formed when a step first needs them.
    QString m_strCommonReserved;
    QString m_strVersionReserved;
    QString m_strOuterBundle;
    QString m_strReservedName;
    // Mode and owner changes of bundle items, waiting for the copies they apply to.
    struct BundleChange {
        QString tool; // chmod, chown or chgrp
        QString spec; // the mode, owner[:group] or group
        bool recursive = false;
        QString target; // fixed path in the bundle
    };
    QList<BundleChange> m_bundleChanges;
};
