// The build thread: start calls, run(), the name lookup, and the one interpreter of the image
// script tables.
#include "ThreadBootableTool.h"

#include "AccountData.h"
#include "DiskIO.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "SystemFiles.h"
#include "SystemPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Builds a bootable disk image on a worker thread by carrying out the steps of one version's
// script table. A start call stores the path, the volume name and one version flag, and run() then
// works through the script, detaches the image and emits exactly one outcome: finished, aborted or
// failed. Each step has its placeholders filled in and is then run as a tool, copied by the
// program itself or, for mode and owner changes in the bundle, noted for later copies. The
// window's thread steers the build through a hold and a stop flag under one mutex, which take
// effect at the stop tests. The mounted volume name is shared by all of this and changes at the
// attach.
QString m_MountedImageName;
// Filled and read by the sheet when it stops a build: the process ids of this build's tools that
// may be ended.
QList<quint32> listProcessID;

namespace {

// Set through SetExecutableFolder; while it is empty, ExpandPlaceholders starts from the running
// program's own folder.
QString s_executableFolder;

// The translatable prefixes and fixed texts of the image scripts (the tables name them; these
// lines let the translation tools find them).
[[maybe_unused]] const char *const kScriptTexts[] = {
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Creating Image at destination"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Mounting Image..."),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying item from "),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying item to mounted image from "),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to "),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /Applications"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /Util"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /Library"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /private/etc"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /private/var"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Copying reserved items to /System"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Verify Permissions"),
    QT_TRANSLATE_NOOP("ThreadBootableTool", "Finishing DMG Creation"),
};

// Options, then operands: the arguments of a file tool that are not options.
QStringList operandsOf(const QStringList &args) {
    // The arguments "-R", "755", "--", "-x" give the operands "755" and "-x". Until "--" is met,
    // words with a leading dash are dropped wherever they stand, and a lone "-" counts as an
    // operand. The value of an option that takes one as a separate word would be counted too.
    QStringList operands;
    bool options = true;
    for (const QString &a : args) {
        if (options && a == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && a.size() > 1 && a.startsWith(QLatin1Char('-')))
            continue;
        operands << a;
    }
    return operands;
}

QString baseName(const QString &path) {
    QString p = path;
    // "/a/b/" gives "b", and a bare "ditto" gives "ditto" because lastIndexOf returns -1. The root
    // "/" keeps its slash in the loop and gives an empty name.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString toolName(const QString &tool) {
    return baseName(tool);
}

// The program to start for a tool of a script: a full system path ("/usr/bin/hdiutil") is the
// stand-in of that name while the host root is not the machine's own "/".
QString programFor(const QString &tool) {
    // A bare name is passed on as it is, for the lookup on PATH.
    if (!tool.startsWith(QLatin1Char('/')) || kplatform::hostRoot().isEmpty())
        return tool;
    const QString standIn = kplatform::standInToolsDir() + QLatin1Char('/') + baseName(tool);
    return QFileInfo::exists(standIn) ? standIn : kplatform::hostPath(tool);
}

} // namespace

ThreadBootableTool::ThreadBootableTool(QObject *parent) : QThread(parent) {}

ThreadBootableTool::~ThreadBootableTool() {
    // The hold must be lifted before the wait: a build standing at a stop test would otherwise
    // never return from run(), and the destructor would block for good.
    HoldAtStopTests(false);
    m_WaitCondition.wakeAll();
    wait();
}

// The sheet sets the hold while its stop question is open. A running tool is not interrupted by
// it; the build halts only when it reaches StopRequested.
void ThreadBootableTool::HoldAtStopTests(bool hold) {
    QMutexLocker lock(&m_HoldMutex);
    m_bHold = hold;
    if (!hold)
        m_HoldCondition.wakeAll();
}

bool ThreadBootableTool::IsHeldAtStopTest() const {
    QMutexLocker lock(&m_HoldMutex);
    return m_bHeld;
}

bool ThreadBootableTool::RequestStop() {
    QMutexLocker lock(&m_HoldMutex);
    // m_bBuilding changes under this same mutex, so a stop is either accepted while the build is
    // open or refused after run() has closed it. A late request thus can't leave the flag set for
    // the next build.
    if (!m_bBuilding)
        return false;
    bStopFlag = true;
    return true;
}

// Each stop test comes through here, on the build thread. While the hold is on, the call sleeps;
// waiting releases the mutex, so RequestStop can set the flag in the meantime, and the answer then
// includes it.
bool ThreadBootableTool::StopRequested() {
    QMutexLocker lock(&m_HoldMutex);
    // A loop rather than a single test, because a condition may wake without the hold having been
    // lifted.
    while (m_bHold) {
        m_bHeld = true;
        m_HoldCondition.wait(&m_HoldMutex);
    }
    m_bHeld = false;
    return bStopFlag;
}

// Returns the image's new path in the machine's own form, or an empty text if nothing was renamed.
// It must run after the detach, and only for an image that this build made.
QString ThreadBootableTool::KeepAsIncomplete() {
    QString host;
    if (!kplatform::resolveSystemPath(m_strImagePath, &host, nullptr, false) ||
        sysfiles::kindOf(host) != sysfiles::Kind::File)
        return QString();
    // "VelmoraBootDVD.dmg" -> "VelmoraBootDVD-incomplete.dmg", "-incomplete-2", ...: a name of its
    // own, never one that a file has already.
    const QFileInfo info(host);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    // For "VelmoraBootDVD.dmg" the suffix with its dot is 4 characters long, and cutting it off
    // leaves "VelmoraBootDVD". A name without a suffix is kept whole.
    const QString stem = info.fileName().chopped(suffix.size());
    for (int n = 1; n < 100; ++n) {
        const QString name = stem + QStringLiteral("-incomplete") +
                             (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + suffix;
        const QString target = info.dir().filePath(name);
        // A hard link fails with EEXIST when the name is taken, where a rename would replace that
        // file without a word. The old name is removed only after the link stands, so the data has
        // a name throughout.
        if (::link(QFile::encodeName(host).constData(), QFile::encodeName(target).constData()) == 0) {
            ::unlink(QFile::encodeName(host).constData());
            return kplatform::fixedPath(target);
        }
        // Only a taken name is worth another try. On other errors, for example on a file system
        // without hard links, the image keeps its name, and run() reports that path instead.
        if (errno != EEXIST)
            return QString();
    }
    return QString();
}

void ThreadBootableTool::SetExecutableFolder(const QString &folder) {
    s_executableFolder = folder;
}

void ThreadBootableTool::StartBuild(bool *flag, const QString &imagePath, const QString &volumeName) {
    QMutexLocker lock(&m_Mutex);
    m_MountedImageName = volumeName;
    m_strImagePath = imagePath;
    // The flags are cleared before *flag is set, because the pointer refers to one of these six
    // members. At most one version is therefore marked when run() looks.
    m_bTiger = m_bLeopard = m_bSnowLeopard = m_bLion = m_bMountainLion = m_bMaverick = false;
    *flag = true;
    bStopFlag = false;
    if (isRunning()) {
        bStopFlag = true;
        m_WaitCondition.wakeAll();
    } else {
        start(QThread::LowPriority);
    }
}

// Compares the whole text, so it expects "10.4" to "10.8" and not "10.8.5". Anything else gives
// the 10.9 call, the same fallback as in BuildRequestFor.
ThreadBootableTool::StartCall ThreadBootableTool::StartCallFor(const QString &minorVersion) {
    return minorVersion == QLatin1String("10.4")   ? &ThreadBootableTool::ItemCopyInBootableImageForTiger
           : minorVersion == QLatin1String("10.5") ? &ThreadBootableTool::ItemCopyInBootableImageForLeopard
           : minorVersion == QLatin1String("10.6")
               ? &ThreadBootableTool::ItemCopyInBootableImageForSnowLeopard
           : minorVersion == QLatin1String("10.7") ? &ThreadBootableTool::ItemCopyInBootableImageForLion
           : minorVersion == QLatin1String("10.8")
               ? &ThreadBootableTool::ItemCopyInBootableImageForMountainLion
               : &ThreadBootableTool::ItemCopyInBootableImageForMaverick;
}

void ThreadBootableTool::ItemCopyInBootableImageForTiger(QString imagePath, QString volumeName) {
    StartBuild(&m_bTiger, imagePath, volumeName);
}

void ThreadBootableTool::ItemCopyInBootableImageForLeopard(QString imagePath, QString volumeName) {
    StartBuild(&m_bLeopard, imagePath, volumeName);
}

void ThreadBootableTool::ItemCopyInBootableImageForSnowLeopard(QString imagePath, QString volumeName) {
    StartBuild(&m_bSnowLeopard, imagePath, volumeName);
}

void ThreadBootableTool::ItemCopyInBootableImageForLion(QString imagePath, QString volumeName) {
    StartBuild(&m_bLion, imagePath, volumeName);
}

void ThreadBootableTool::ItemCopyInBootableImageForMountainLion(QString imagePath, QString volumeName) {
    StartBuild(&m_bMountainLion, imagePath, volumeName);
}

void ThreadBootableTool::ItemCopyInBootableImageForMaverick(QString imagePath, QString volumeName) {
    StartBuild(&m_bMaverick, imagePath, volumeName);
}

void ThreadBootableTool::run() {
    // Held for the whole build, so that StartBuild can't change the image path or the version
    // flags while the script uses them. The hold and the stop flag have their own mutex for this
    // reason: the window's thread must reach them during a build.
    QMutexLocker lock(&m_Mutex);
    {
        QMutexLocker hold(&m_HoldMutex);
        m_bBuilding = true;
    }
    bProcessStarted = true;
    // What an earlier build left is cleared here. The reserved folder paths matter most:
    // ExpandPlaceholders works them out only while they are empty, and another version has another
    // folder.
    m_bImageAttached = false;
    m_strFailure.clear();
    m_nStepsRun = 0;
    m_failedSteps.clear();
    m_leftOut.clear();
    m_strCommonReserved.clear();
    m_strVersionReserved.clear();
    m_strOuterBundle.clear();
    m_bundleChanges.clear();
    m_bImageCreated = false;
    m_strIncompleteImage.clear();
    emit DataCopyStart();

    if (!StopRequested()) {
        if (m_bLeopard)
            DataCopyIntoMountedImageForLeopard();
        else if (m_bTiger)
            DataCopyIntoMountedImageForTiger();
        else if (m_bSnowLeopard)
            DataCopyIntoMountedImageForSnowLeopard();
        else if (m_bLion)
            DataCopyIntoMountedImageForLion();
        else if (m_bMountainLion)
            DataCopyIntoMountedImageForMountainLion();
        else if (m_bMaverick)
            DataCopyIntoMountedImageForMaverick();
    }

    bool detached = true;
    // Reached after success, failure and stop alike, so a script that returns early still gets its
    // volume detached. The flag is set only when the attach output gave a volume name, so the path
    // here names a real volume.
    if (m_bImageAttached) {
        const QStringList args = {QStringLiteral("detach"), QStringLiteral("-quiet"),
                                  QStringLiteral("/Volumes/") + m_MountedImageName, QStringLiteral("-force")};
        const StepResult r = RunTool(QStringLiteral("/usr/bin/hdiutil"), args);
        detached = r.ok;
        // An earlier failure keeps its text, since it is the cause the user needs. A failed detach
        // is the build's failure only when nothing else went wrong.
        if (!r.ok && m_strFailure.isEmpty())
            Fail(bootscript::shellCommandLine(QStringLiteral("/usr/bin/hdiutil"), args), r.reason);
    }

    // What a failed or stopped build leaves must not pass for a finished image: the image this
    // build made gets a name that says so (an attached one stays where it is).
    if ((!m_strFailure.isEmpty() || bStopFlag) && detached && m_bImageCreated)
        m_strIncompleteImage = KeepAsIncomplete();

    // A failure goes before a stop: with both present, the build ends as failed and the reason is
    // shown. The text is completed with where the image is now.
    if (!m_strFailure.isEmpty()) {
        QString where;
        if (!detached)
            where = tr("The image is still attached at %1.")
                        .arg(kplatform::hostPath(QStringLiteral("/Volumes/") + m_MountedImageName));
        else if (!m_strIncompleteImage.isEmpty())
            where = tr("The unfinished image is kept as %1.").arg(kplatform::hostPath(m_strIncompleteImage));
        else if (m_bImageCreated && QFileInfo::exists(kplatform::hostPath(m_strImagePath)))
            where = tr("The partly built image is left at %1.").arg(kplatform::hostPath(m_strImagePath));
        else
            where = tr("No image file was made.");
        m_strFailure += QLatin1Char(' ') + where;
        emit DataCopyFailed(m_strFailure);
    } else if (bStopFlag) {
        emit DataCopyAbort();
    } else {
        // The order counts for the receiver: the first signal resets the sheet and empties its
        // progress label, the second writes the success texts.
        emit DataCopyFinish();
        emit SuccessfullyBuildDMG();
    }
    // The flag is cleared and the build closed in one locked step, so RequestStop can't come
    // between the two.
    QMutexLocker hold(&m_HoldMutex);
    bStopFlag = false;
    bProcessStarted = false;
    m_bBuilding = false;
}

// Reads the volume name from the lines that the attach left in the capture file, then removes the
// file. An empty result means that no name was found. Finding one also marks the image as
// attached, which is what makes run() detach it later.
QString ThreadBootableTool::GetImageActualImageName() {
    if (m_strDeviceNameFile.isEmpty())
        return QString();
    QFile file(m_strDeviceNameFile);
    if (!kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString name;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.contains(QLatin1String("/Volumes"))) {
            // A line ending in "/Volumes/VelmoraBootDVD 1" is split at slashes and its last part
            // taken, so blanks inside the name survive. macOS adds such a number when a volume of
            // the requested name is already mounted, which is why the requested name can't be
            // relied on.
            const QStringList parts = line.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            name = parts.isEmpty() ? QString() : parts.last().trimmed();
            break;
        }
    }
    file.close();
    kplatform::removeFileNoFollow(m_strDeviceNameFile);
    m_strDeviceNameFile.clear();
    if (!name.isEmpty())
        m_bImageAttached = true;
    return name;
}

bool ThreadBootableTool::IsRunningToolProcess(quint32 processId) const {
    // Zero stands for no process and must not match a runner that is idle and reports zero as
    // well.
    return processId != 0 && m_runner.processId() == qint64(processId);
}

QString ThreadBootableTool::RunningToolCommandLine(quint32 *processId) const {
    // The command is set before its tool starts and cleared after it ends: the same process id
    // before and after reading it means the two belong together.
    const qint64 before = m_runner.processId();
    QString command;
    {
        QMutexLocker lock(&m_RunningMutex);
        command = m_strRunningCommand;
    }
    const qint64 after = m_runner.processId();
    // On a mismatch the id is set to zero and the text is empty, which callers take as no tool
    // running.
    if (before == 0 || before != after) {
        *processId = 0;
        return QString();
    }
    *processId = quint32(before);
    return command;
}

bool ThreadBootableTool::StopToolProcess(quint32 processId) {
    return m_runner.stopProcess(qint64(processId));
}

void ThreadBootableTool::Notify(ScriptEvent::Kind kind, const QString &text, const QString &tool,
                                const QStringList &args) {
    if (m_observer)
        m_observer(ScriptEvent{kind, text, tool, args});
}

// Only stores the text, without ending anything: the caller has to return from the script itself,
// and run() adds where the image is and emits the signal.
void ThreadBootableTool::Fail(const QString &commandLine, const QString &reason) {
    m_strFailure =
        tr("The bootable image could not be built: the step \"%1\" failed (%2).").arg(commandLine, reason);
}

// Runs one tool and turns its end into a result with a readable reason. With a capture file, the
// output lines that contain "/Volumes" go to that file; without one, the output goes to standard
// output.
ThreadBootableTool::StepResult ThreadBootableTool::RunTool(const QString &tool, const QStringList &args,
                                                           const QString &captureFile) {
    {
        QMutexLocker lock(&m_RunningMutex);
        // The command is noted with the tool as the script writes it, not as programFor resolves
        // it, because the sheet looks for words such as "ditto -rsrc" in this text. It is set
        // before the start and cleared after the end, as RunningToolCommandLine requires.
        m_strRunningCommand = (QStringList{tool} + args).join(QLatin1Char(' '));
    }
    const kplatform::ToolResult r =
        captureFile.isEmpty()
            ? m_runner.run(programFor(tool), args, QString(), kplatform::CaptureMode::EchoToStdout)
            : m_runner.run(programFor(tool), args, captureFile, kplatform::CaptureMode::AppendStdout,
                           QStringLiteral("/Volumes"));
    {
        QMutexLocker lock(&m_RunningMutex);
        m_strRunningCommand.clear();
    }
    // A result left as it is made means success. The tests below go from the earliest way to fail
    // to the latest, so an exit status is looked at only for a tool that ran to its own end.
    StepResult result;
    if (!r.started)
        result = {false, tr("it could not be started")};
    else if (r.stopped)
        result = {false, tr("it was stopped")};
    else if (!r.finished)
        result = {false, tr("it ended abnormally")};
    else if (r.exitCode != 0)
        result = {false, tr("exit status %1").arg(r.exitCode)};
    return result;
}

QString ThreadBootableTool::ExpandPlaceholders(const QString &arg) {
    if (!arg.contains(QLatin1Char('{')))
        return arg;
    // The open "{bundle" covers both {bundle} and {bundlename}. The folders are worked out on the
    // first argument that needs them and kept for the rest of the build.
    const bool bundlePaths = arg.contains(QLatin1String("{common}")) ||
                             arg.contains(QLatin1String("{version}")) ||
                             arg.contains(QLatin1String("{bundle"));
    if (bundlePaths && m_strCommonReserved.isEmpty()) {
        // The walks of the bundle: each step into a folder only when it exists.
        const QString exe =
            s_executableFolder.isEmpty() ? QCoreApplication::applicationDirPath() : s_executableFolder;
        QDir reserved(exe);
        reserved.cdUp();
        reserved.cd(QStringLiteral("Resources"));
        reserved.cd(QStringLiteral(".proddb.bundle"));
        m_strCommonReserved = kplatform::fixedPath(reserved.absolutePath());
        // A cd into a missing folder leaves QDir where it is, so without a folder of that name
        // {version} is the same as {common}. m_strReservedName has to be set before this, which
        // RunScript does before its first step.
        reserved.cd(m_strReservedName);
        m_strVersionReserved = kplatform::fixedPath(reserved.absolutePath());
        QDir outer(exe);
        // From "/Applications/Outer.app/Contents/Resources/Inner.app/Contents/MacOS", five steps
        // up lead to "/Applications/Outer.app", and {bundlename} is then "Outer.app". The count is
        // tied to this depth of nesting.
        for (int i = 0; i < 5; ++i)
            outer.cdUp();
        m_strOuterBundle = kplatform::fixedPath(outer.absolutePath());
        if (!kplatform::hostRoot().isEmpty() && m_strOuterBundle == outer.absolutePath())
            std::fprintf(stderr,
                         "bootable image: the application bundle %s lies outside the host root; its items "
                         "can't be copied\n",
                         qPrintable(m_strOuterBundle));
    }
    // Made anew on each call because the mounted name changes during a script: {root} and {name}
    // mean the requested volume before the attach and the real one after it.
    const QHash<QString, QString> values = {
        {QStringLiteral("{image}"), m_strImagePath},
        {QStringLiteral("{root}"), QStringLiteral("/Volumes/") + m_MountedImageName},
        {QStringLiteral("{name}"), m_MountedImageName},
        {QStringLiteral("{common}"), m_strCommonReserved},
        {QStringLiteral("{version}"), m_strVersionReserved},
        {QStringLiteral("{bundlename}"), baseName(m_strOuterBundle)},
        {QStringLiteral("{bundle}"), m_strOuterBundle},
    };
    return bootscript::expandPlaceholders(arg, values);
}

// Looks at the arguments as the table writes them, since the placeholders that mark the bundle are
// gone after expansion. One operand in the bundle is enough for the whole step to be recorded
// instead of run.
bool ThreadBootableTool::TouchesBundle(const bootscript::Step &step) const {
    const QString tool = toolName(step.tool);
    if (tool != QLatin1String("chmod") && tool != QLatin1String("chown") && tool != QLatin1String("chgrp"))
        return false;
    for (const QString &a : operandsOf(step.args))
        if (a.startsWith(QLatin1String("{common}")) || a.startsWith(QLatin1String("{version}")) ||
            a.startsWith(QLatin1String("{bundle}")))
            return true;
    return false;
}

void ThreadBootableTool::RecordBundleChange(const bootscript::Step &step, const QStringList &args) {
    const QStringList operands = operandsOf(args);
    bool recursive = false;
    for (const QString &a : args)
        if (a.startsWith(QLatin1Char('-')) && !a.startsWith(QLatin1String("--")) &&
            a.contains(QLatin1Char('R')))
            recursive = true;
    // The first operand is the mode or owner, the others are paths. "chmod -R 755 A B" gives two
    // recursive changes with the spec "755", one for A and one for B. The paths are cleaned so
    // that ApplyBundleChanges can compare them as text.
    for (const QString &target : operands.mid(1))
        m_bundleChanges.append({toolName(step.tool), operands.value(0), recursive, QDir::cleanPath(target)});
}

// Called after each ditto or cp that ran as a tool, even one that failed, so that whatever arrived
// gets the recorded modes and owners. Changes are applied in the order recorded, a later one over
// an earlier one. Nothing is returned, so trouble here does not make the copy step fail.
void ThreadBootableTool::ApplyBundleChanges(const QString &tool, const QStringList &args) {
    if (m_bundleChanges.isEmpty())
        return;
    const QStringList operands = operandsOf(args);
    if (operands.size() < 2)
        return;
    QString destHost;
    if (!kplatform::resolveSystemPath(operands.last(), &destHost, nullptr))
        return;
    const bool ditto = toolName(tool) == QLatin1String("ditto");
    for (const QString &sourceArg : operands.mid(0, operands.size() - 1)) {
        const QString source = QDir::cleanPath(sourceArg);
        QString sourceHost;
        if (!kplatform::resolveSystemPath(source, &sourceHost, nullptr, false))
            continue;
        // Where the copy of this source landed.
        QString copy = destHost;
        const QString inside = destHost + QLatin1Char('/') + baseName(source);
        // ditto merges a folder's content into the destination, so the copy is the destination
        // itself; only a file given an existing folder lands inside it under its own name.
        if (ditto) {
            if (sysfiles::kindOf(sourceHost) != sysfiles::Kind::Folder &&
                sysfiles::kindOf(destHost) == sysfiles::Kind::Folder)
                copy = inside;
        } else if (!sourceArg.endsWith(QLatin1Char('/')) &&
                   sysfiles::kindOf(inside) != sysfiles::Kind::Missing) {
            // cp puts a source into an existing folder under its own name, unless a trailing slash
            // asks for the content alone. The look at the disk comes after the copy, so an item of
            // that name is taken as where it landed.
            copy = inside;
        }
        // There are three ways for a change to concern this copy: its target is the source itself,
        // a folder above the source if the change is recursive, or an item below the source. The
        // slash added in the comparisons keeps "/a/Util2" from counting as part of "/a/Util".
        for (const BundleChange &change : m_bundleChanges) {
            QString item;
            bool recursive = change.recursive;
            if (source == change.target) {
                item = copy;
            } else if (source.startsWith(change.target + QLatin1Char('/')) && change.recursive) {
                item = copy;
            } else if (change.target.startsWith(source + QLatin1Char('/'))) {
                // With the source "/a/Util" and the target "/a/Util/Startup Disk.app", the rest
                // "/Startup Disk.app" is added to the path of the copy.
                item = copy + change.target.mid(source.size());
            } else {
                continue;
            }
            // The copy may not hold the item, for instance after a partly failed tool; such a
            // change is passed over.
            if (sysfiles::kindOf(item) == sysfiles::Kind::Missing)
                continue;
            sysfiles::Errors errors(QStringLiteral("bootable image"));
            if (change.tool == QLatin1String("chmod")) {
                sysfiles::ModeChange mode;
                if (mode.parse(change.spec))
                    sysfiles::changeMode(item, mode, recursive, errors);
                continue;
            }
            // For chown, "root:wheel" gives the user "root" and the group "wheel", and "root"
            // alone leaves the group empty. For chgrp the whole text is the group. A name that is
            // empty or unknown to the system becomes -1.
            const QString user = change.tool == QLatin1String("chown")
                                     ? change.spec.section(QLatin1Char(':'), 0, 0)
                                     : QString();
            const QString group = change.tool == QLatin1String("chown")
                                      ? change.spec.section(QLatin1Char(':'), 1)
                                      : change.spec;
            uint32_t id = 0;
            const int64_t uid = !user.isEmpty() && kplatform::systemUserId(user, &id) ? int64_t(id) : -1;
            const int64_t gid = !group.isEmpty() && kplatform::systemGroupId(group, &id) ? int64_t(id) : -1;
            sysfiles::changeOwner(item, uid, gid, recursive, errors);
        }
    }
}

// Does the work of a passwd, dirdb or empty step in place of the tool, reading the tool's own
// arguments to copy in the same manner. More than two operands mean several sources and a folder;
// otherwise there is one source and one destination.
ThreadBootableTool::StepResult ThreadBootableTool::RunForm(const bootscript::Step &step,
                                                           const QStringList &args) {
    const QStringList operands = operandsOf(args);
    sysfiles::Errors errors(toolName(step.tool));
    const bool ditto = toolName(step.tool) == QLatin1String("ditto");
    // ditto keeps modes, owners and dates; cp only with -p (or -a).
    bool preserve = ditto, recursive = ditto;
    for (const QString &a : args)
        if (a.size() > 1 && a.startsWith(QLatin1Char('-')) && !a.startsWith(QLatin1String("--"))) {
            // For cp, "-Rp" turns on both, "-R" only the recursion, and "-a" both by itself. For
            // ditto both are on from the start, so its option letters change nothing. Long options
            // are passed over, or their letters would be misread.
            preserve = preserve || a.contains(QLatin1Char('p')) || a.contains(QLatin1Char('a'));
            recursive = recursive || a.contains(QLatin1Char('R')) || a.contains(QLatin1Char('a'));
        }
    const auto disabled = [](const QString &, QByteArray *data) {
        *data = bootable::DisabledPasswords(*data);
        return true;
    };

    if (operands.size() > 2) {
        // A passwd batch: every source into the folder, as the tool puts it there; only the
        // account files among them are rewritten.
        QString folder, error;
        // The last operand must be an existing folder, as for the tools themselves; otherwise
        // several sources would be written over one another at the same path.
        if (!kplatform::resolveSystemPath(operands.last(), &folder, &error)) {
            errors.add(error);
            return {false, error};
        }
        if (sysfiles::kindOf(folder) != sysfiles::Kind::Folder) {
            errors.add(QStringLiteral("%1 is not a directory").arg(operands.last()));
            return {false, tr("%1 is not a folder").arg(operands.last())};
        }
        static const QStringList accountFiles = {QStringLiteral("master.passwd"), QStringLiteral("passwd"),
                                                 QStringLiteral("group")};
        for (const QString &arg : operands.mid(0, operands.size() - 1)) {
            QString source;
            // From here on a bad source is noted and the next one tried, so one missing file
            // doesn't keep the others out. The step still counts as failed at the end.
            if (!kplatform::resolveSystemPath(arg, &source, &error, !recursive)) {
                errors.add(error);
                continue;
            }
            const sysfiles::Kind kind = sysfiles::kindOf(source);
            if (kind == sysfiles::Kind::Missing) {
                errors.add(QStringLiteral("%1: No such file or directory").arg(arg));
                continue;
            }
            if (kind == sysfiles::Kind::Folder && !recursive) {
                errors.add(QStringLiteral("%1 is a directory (not copied).").arg(arg));
                continue;
            }
            sysfiles::CopyOptions copy;
            copy.preserve = preserve;
            if (kind == sysfiles::Kind::File && accountFiles.contains(baseName(arg)))
                copy.transform = disabled;
            // A folder copied with ditto adds its content to the destination directly; everything
            // else goes below it under its own name.
            const QString dest = ditto && kind == sysfiles::Kind::Folder
                                     ? folder
                                     : folder + QLatin1Char('/') + baseName(source);
            sysfiles::copyItem(source, dest, copy, errors);
        }
        if (errors.any())
            return {false, tr("not every item was copied")};
        return {};
    }

    QString source, dest, error;
    // The second path is resolved only if the first one could be, so the error text belongs to the
    // path that failed.
    if (!kplatform::resolveSystemPath(operands.value(0), &source, &error) ||
        !kplatform::resolveSystemPath(operands.value(1), &dest, &error)) {
        errors.add(error);
        return {false, error};
    }
    const sysfiles::Kind kind = sysfiles::kindOf(source);
    if (kind == sysfiles::Kind::Missing) {
        errors.add(QStringLiteral("%1: No such file or directory").arg(operands.value(0)));
        return {false, tr("%1 is missing").arg(operands.value(0))};
    }
    // A file given an existing folder goes inside it: "passwd" to ".../etc" becomes
    // ".../etc/passwd". This has to happen before the parents are made, which work from the final
    // path.
    if (kind != sysfiles::Kind::Folder && sysfiles::kindOf(dest) == sysfiles::Kind::Folder)
        dest += QLatin1Char('/') + baseName(source);
    if (!sysfiles::makeParents(dest, &error)) {
        errors.add(error);
        return {false, error};
    }
    sysfiles::CopyOptions copy;
    copy.preserve = preserve;
    switch (step.form) {
    case bootscript::Step::Form::Passwd:
        copy.transform = disabled;
        sysfiles::copyItem(source, dest, copy, errors);
        break;
    case bootscript::Step::Form::DirectoryDatabase:
        // Every file of the database may hold password data: a record that can't be read, and
        // cleaned of it, stays out of the image.
        copy.transform = [this](const QString &file, QByteArray *data) {
            QByteArray clean;
            if (!bootable::RecordWithoutPasswords(*data, &clean)) {
                const QString path = sysfiles::systemPath(file);
                // Kept in the machine's own form for the sheet, which counts these entries and
                // lists them in a tooltip after a successful build.
                m_leftOut << path;
                std::fprintf(stderr,
                             "bootable image: %s may hold password data in a form that can't be cleaned; it "
                             "is left out of the image\n",
                             qPrintable(path));
                return false;
            }
            *data = clean;
            return true;
        };
        sysfiles::copyItem(source, dest, copy, errors);
        break;
    case bootscript::Step::Form::EmptyFolder: {
        mode_t mode = 0;
        uint32_t uid = 0, gid = 0;
        if (kind != sysfiles::Kind::Folder || !sysfiles::itemStatus(source, &mode, &uid, &gid)) {
            errors.add(QStringLiteral("%1: not a folder").arg(operands.value(0)));
            break;
        }
        // The folder starts closed to others and gets its real mode below; mkdir's mode is cut by
        // the umask, chmod's is not. An existing folder is not made again and keeps what it holds.
        if (sysfiles::kindOf(dest) == sysfiles::Kind::Missing &&
            ::mkdir(QFile::encodeName(dest).constData(), 0700) != 0) {
            errors.add(QStringLiteral("%1: can't be made").arg(operands.value(1)));
            break;
        }
        ::chmod(QFile::encodeName(dest).constData(), mode & 07777);
        if (!kplatform::setSystemOwner(dest, uid, gid, &error))
            errors.add(error);
        break;
    }
    case bootscript::Step::Form::Copy:
        break;
    }
    // The break after an error inside the switch leads here too, so each form reports its trouble
    // through this one test.
    if (errors.any())
        return {false, tr("not every item was copied")};
    return {};
}

// Carries out the steps in table order. It returns early on a failure or a stop without cleaning
// up: run() reads m_strFailure and the stop flag afterwards, detaches the image and picks the
// outcome.
void ThreadBootableTool::RunScript(const QString &version) {
    bootscript::Script script;
    QString error;
    if (!bootscript::loadScript(version, &script, &error)) {
        // Written directly and not through Fail, because no step has run that could be named.
        m_strFailure = tr("The bootable image could not be built: %1.").arg(error);
        return;
    }
    m_strReservedName = script.reservedFolder;
    for (const bootscript::Step &step : script.steps) {
        if ((step.host == bootscript::Step::Host::PowerPc && !ProgramRunningOnPowerPc) ||
            (step.host == bootscript::Step::Host::Intel && ProgramRunningOnPowerPc))
            continue;
        if (step.hasProgress) {
            const QString prefix =
                step.translatePrefix
                    ? QCoreApplication::translate("ThreadBootableTool", step.prefix.toUtf8().constData())
                    : step.prefix;
            // The prefix alone is translated; what follows is a path from the table, shown as it
            // is written there, without placeholder expansion.
            const QString text = prefix + step.progress;
            emit CopyInfo(text);
            Notify(ScriptEvent::Kind::Progress, text);
            if (step.textTest) {
                Notify(ScriptEvent::Kind::TextTest, QString());
                if (StopRequested())
                    return;
            }
        }
        QStringList args;
        for (const QString &a : step.args)
            args << ExpandPlaceholders(a);

        if (step.attach) {
            QString dir = strDestinationPath.isEmpty()
                              ? kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"))
                              : strDestinationPath;
            QString why;
            QTemporaryFile capture(QDir(dir).filePath(QStringLiteral("DeviceName.XXXXXX")));
            // The tool writes to this file by its name after the object here is gone, so the
            // object must not delete it. The attach branch below removes it instead.
            capture.setAutoRemove(false);
            // The folder is checked before the file is opened in it, and the first failure stops
            // the test. If the folder check gave no reason, the message takes the file's own
            // error.
            if (!kplatform::ensureSafeTempDir(dir, &why) || !capture.open()) {
                Fail(bootscript::shellCommandLine(step.tool, args),
                     tr("its output file can't be made in %1: %2")
                         .arg(dir, why.isEmpty() ? capture.errorString() : why));
                return;
            }
            m_strDeviceNameFile = capture.fileName();
            capture.close();
        }
        if (step.trace) {
            // Paths and names from placeholders stand in single quotes, as a shell takes them.
            QStringList shown;
            // The table's argument decides on the quoting, the expanded one is printed:
            // "{root}/etc" on a volume named "It's" is shown as '/Volumes/It'\''s/etc'. Both lists
            // have the same length, as args was built one for one from step.args.
            for (int i = 0; i < args.size(); ++i)
                shown << (step.args[i].contains(QLatin1Char('{'))
                              ? QLatin1Char('\'') +
                                    QString(args[i]).replace(QLatin1Char('\''), QLatin1String("'\\''")) +
                                    QLatin1Char('\'')
                              : bootscript::shellCommandLine(args[i], {}));
            QString trace = (QStringList{step.tool} + shown).join(QLatin1Char(' '));
            if (step.attach)
                trace += QStringLiteral(" | grep \"/Volumes\" %1 '%2'")
                             .arg(step.append ? QStringLiteral(">>&") : QStringLiteral(">&"),
                                  kplatform::fixedPath(m_strDeviceNameFile));
            const QByteArray bytes = trace.toLocal8Bit();
            // Flushing before and after keeps the trace in its place between the output of the
            // tool before it and that of the tool it announces.
            std::fflush(stdout);
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
            std::fflush(stdout);
            Notify(ScriptEvent::Kind::Trace, trace);
        }
        Notify(ScriptEvent::Kind::Tool, QString(), step.tool, args);
        ++m_nStepsRun;

        // Whether the image file is this build's own: made by the create, not one that was there.
        QString imageHost;
        // Has to be asked before the tool runs; afterwards an old file and a new one look the
        // same.
        const bool imageWasThere = step.create &&
                                   kplatform::resolveSystemPath(m_strImagePath, &imageHost, nullptr, false) &&
                                   sysfiles::kindOf(imageHost) != sysfiles::Kind::Missing;

        StepResult result;
        // The order of these cases matters: a change to the bundle must be caught before a tool
        // could start, and the forms before the plain tools, or the account files would be copied
        // with their contents unchanged.
        if (TouchesBundle(step))
            RecordBundleChange(step, args); // made on the copies in the image, never on the program
        else if (step.form != bootscript::Step::Form::Copy)
            result = RunForm(step, args);
        else if (step.tool == QLatin1String("@emptyfile")) {
            QString host, why;
            if (!kplatform::resolveSystemPath(args.value(0), &host, &why) ||
                !sysfiles::makeParents(host, &why) || !sysfiles::writeFile(host, QByteArray(), 0644, &why))
                result = {false, why};
        } else {
            result = RunTool(step.tool, args, step.attach ? m_strDeviceNameFile : QString());
            const QString tool = toolName(step.tool);
            if (tool == QLatin1String("ditto") || tool == QLatin1String("cp"))
                ApplyBundleChanges(step.tool, args);
        }
        const QString commandLine = bootscript::shellCommandLine(step.tool, args);

        if (step.create) {
            QString host;
            const bool there = kplatform::resolveSystemPath(m_strImagePath, &host, nullptr, false) &&
                               sysfiles::kindOf(host) == sysfiles::Kind::File;
            // After a successful create the file is this build's own. After a failed one it is so
            // only if nothing was there before, which leaves a partial image; a file that was
            // there already is not renamed by run().
            m_bImageCreated = there && (result.ok || !imageWasThere);
            if (result.ok && there)
                ::chmod(QFile::encodeName(host).constData(), 0600);
        }
        if (step.attach) {
            // The name is kept aside because GetImageActualImageName clears the member once it has
            // read the file, but returns earlier, without removing it, when the file can't be
            // opened.
            const QString captured = m_strDeviceNameFile;
            m_MountedImageName = GetImageActualImageName();
            kplatform::removeFileNoFollow(captured); // also when it could not be read
            Notify(ScriptEvent::Kind::StopTest, QString());
            // The stop is tested before the result, since a Stop may itself have ended the attach;
            // that is an abort and not a failure. If a volume was mounted all the same, its name
            // is already known, and run() detaches it.
            if (StopRequested())
                return;
            if (!result.ok) {
                Fail(commandLine, result.reason);
                return;
            }
            if (m_MountedImageName.isEmpty()) {
                Fail(commandLine, tr("the attached image's volume name could not be found in its output"));
                return;
            }
            // The attach has made its own stop test and judged its own result, so the general
            // handling below is passed over; its failure ends the build with or without the
            // essential flag.
            continue;
        }
        // With a stop under way, a tool that was ended looks like a failed one, so nothing is
        // recorded and the stop test below ends the script. Otherwise only an essential step ends
        // the build; the others are listed and the script goes on.
        if (!result.ok && !bStopFlag) {
            if (step.essential) {
                Fail(commandLine, result.reason);
                return;
            }
            m_failedSteps << QStringLiteral("%1 (%2)").arg(commandLine, result.reason);
            std::fprintf(stderr, "bootable image: %s failed (%s); the build goes on\n",
                         qPrintable(commandLine), qPrintable(result.reason));
        }
        if (step.stopTest) {
            Notify(ScriptEvent::Kind::StopTest, QString());
            if (StopRequested())
                return;
        }
    }
}
