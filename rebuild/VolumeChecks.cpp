// The volume checks with the system's tools: repair-and-mount, mount state, verification and the
// quick check. Each check deletes its output file, runs the tool with an argument list (no shell),
// reads the file back and answers from its text, with the exit status where the text alone could
// be a volume name's (ToolVerdicts.h).
#include "RebuildThread.h"

#include "DiskIO.h"
#include "DiskTools.h"
#include "DriveInfo.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"
#include "ToolVerdicts.h"

#include <QList>

namespace {

QString bsdNameOf(const DriveInfo *d)
{
    return d ? DriveBsdName(d) : QString();
}

QList<QByteArray> linesOf(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &l : lines) {
        if (l.endsWith('\r'))
            l.chop(1);
    }
    return lines;
}

} // namespace

namespace toolverdict {

QString mountPoint(const QByteArray &infoLines)
{
    const QString key = QStringLiteral("Mount Point:");
    QString value;
    for (const QByteArray &line : linesOf(infoLines)) {
        const QString text = QString::fromUtf8(line);
        if (IsKeyLine(text, key))
            value = text.mid(text.indexOf(key) + key.size()).trimmed();
    }
    return value;
}

bool verifierFoundOk(const kplatform::ToolResult &run, const QByteArray &output, const QString &okText)
{
    if (!run.finished || run.exitCode != 0 || okText.isEmpty())
        return false;
    // The verdict is the last line that ends with one: the name before it may hold anything,
    // line ends included.
    const QString ok = QLatin1Char(' ') + okText + QLatin1Char('.');
    bool found = false;
    for (const QByteArray &line : linesOf(output)) {
        const QString text = QString::fromUtf8(line);
        if (text.endsWith(ok))
            found = true;
        else if (text.endsWith(QLatin1String(" was found corrupt and needs to be repaired."))
                 || text.endsWith(QLatin1String(" could not be verified completely.")))
            found = false;
    }
    return found;
}

bool verifierReported(const QByteArray &output, const QByteArray &message)
{
    for (const QByteArray &line : linesOf(output)) {
        if (line.trimmed() == message)
            return true;
    }
    return false;
}

} // namespace toolverdict

kplatform::ToolResult RebuildThread::RunTool(const QString &program, const QStringList &args, const QString &outFile,
                                             bool withStderr, const QString &keepLinesContaining)
{
    kplatform::ToolRunner runner;
    kplatform::CaptureMode mode;
    if (outFile.isEmpty())
        mode = kplatform::CaptureMode::Discard;
    else if (withStderr)
        mode = kplatform::CaptureMode::AppendStdoutAndStderr;
    else
        mode = kplatform::hostCaptureMode(ProgramRunningOnPowerPc);
    return runner.run(program, args, outFile, mode, keepLinesContaining);
}

bool RebuildThread::CheckIfVolumeNeedsToBeRebuild()
{
    const QString bsd = bsdNameOf(m_pSelectedDrive);
    const QString out = TempFile(QStringLiteral("FileTemp"));
    kplatform::removeFileNoFollow(out);

    const QStringList repairArgs{QStringLiteral("repairVolume"), bsd};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), repairArgs);
    RunTool(QStringLiteral("diskutil"), repairArgs, out, false);

    const QStringList mountArgs{QStringLiteral("mount"), bsd};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), mountArgs);
    RunTool(QStringLiteral("diskutil"), mountArgs, QString(), false);

    return CheckVolumeMounted();
}

bool RebuildThread::CheckVolumeMounted()
{
    const QString out = TempFile(QStringLiteral(".GetDriveMountPoint"));
    kplatform::removeFileNoFollow(out);
    RunTool(QStringLiteral("diskutil"), {QStringLiteral("info"), bsdNameOf(m_pSelectedDrive)}, out, false,
            QStringLiteral("Mount Point:"));

    const QByteArray text = kplatform::readFileNoFollow(out);
    kplatform::removeFileNoFollow(out);
    return !toolverdict::mountPoint(text).isEmpty();
}

bool RebuildThread::CheckVolumeOk()
{
    if (!m_pSelectedDrive)
        return false;
    const QString out = TempFile(QStringLiteral(".FileTempVerify"));
    kplatform::removeFileNoFollow(out);
    const kplatform::ToolResult run =
        RunTool(QStringLiteral("diskutil"), {QStringLiteral("verifyVolume"), bsdNameOf(m_pSelectedDrive)}, out, false);

    const QByteArray text = kplatform::readFileNoFollow(out);
    kplatform::removeFileNoFollow(out);
    return toolverdict::verifierFoundOk(run, text, tr("appears to be OK"));
}

bool RebuildThread::VerifyVolume()
{
    const QString out = TempFile(QStringLiteral("FileTempVerify"));
    kplatform::removeFileNoFollow(out);
    const QStringList args{QStringLiteral("verifyVolume"), bsdNameOf(m_pSelectedDrive)};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), args);
    RunTool(QStringLiteral("diskutil"), args, out, false);

    const QByteArray text = kplatform::readFileNoFollow(out);
    kplatform::removeFileNoFollow(out);
    return !toolverdict::verifierReported(text, "Invalid number of allocation blocks");
}

bool RebuildThread::CheckifJournaledVolume()
{
    bJournaledVolume = true;
    const QString out = TempFile(QStringLiteral(".GetDriveJournal"));
    kplatform::removeFileNoFollow(out);
    RunTool(QStringLiteral("fsck_hfs"),
            {QStringLiteral("-q"), QStringLiteral("/dev/") + bsdNameOf(m_pSelectedDrive)}, out, true);

    const QByteArray text = kplatform::readFileNoFollow(out);
    for (const QByteArray &line : linesOf(text)) {
        if (line.contains("QUICKCHECK ONLY;"))
            return true;
    }
    kplatform::removeFileNoFollow(out);
    return false;
}
