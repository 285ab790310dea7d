// The volume checks with the system's tools: repair-and-mount, mount state, verification and the
// quick check. Each check deletes its output file, runs the tool with an argument list (no shell),
// reads the file back and answers from its text; exit codes are not looked at.
#include "RebuildThread.h"

#include "DiskIO.h"
#include "DriveInfo.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"

#include <QList>

namespace {

// With no drive selected the name is empty, so callers can build an argument list without testing
// the pointer first.
QString bsdNameOf(const DriveInfo *d)
{
    return d ? DriveBsdName(d) : QString();
}

// Splits at line feeds and drops one carriage return from each end, so "a\r\nb\n" gives "a", "b"
// and a last empty entry. Callers must accept empty lines.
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

// An empty outFile means the output is thrown away, whatever withStderr says. The result of the
// run is not passed back: callers learn the outcome only from what they read in outFile.
void RebuildThread::RunTool(const QString &program, const QStringList &args, const QString &outFile,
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
    runner.run(program, args, outFile, mode, keepLinesContaining);
}

// The answer is true when the volume is mounted after the repair and mount attempts. Neither
// tool's output is read here; CheckVolumeMounted asks again and decides alone.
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
    // value(0) gives an empty array if there is no line, so missing output reads as not mounted. A
    // line "   Mount Point:   /Volumes/Disk" leaves "/Volumes/Disk" once key and blanks are gone,
    // and counts as mounted; a bare key leaves nothing.
    QString first = QString::fromUtf8(linesOf(text).value(0));
    first.remove(QStringLiteral("Mount Point:"), Qt::CaseInsensitive);
    return !first.trimmed().isEmpty();
}

bool RebuildThread::CheckVolumeOk()
{
    if (!m_pSelectedDrive)
        return false;
    const QString out = TempFile(QStringLiteral(".FileTempVerify"));
    // A file left by an earlier run must go first, or its verdict could be read as this run's if
    // the tool writes nothing.
    kplatform::removeFileNoFollow(out);
    RunTool(QStringLiteral("diskutil"), {QStringLiteral("verifyVolume"), bsdNameOf(m_pSelectedDrive)}, out, false);

    const QByteArray text = kplatform::readFileNoFollow(out);
    // Removed before the lines are judged, so that the early return in the loop leaves no file
    // behind.
    kplatform::removeFileNoFollow(out);
    // The verdict line, "The volume NAME appears to be OK." (after "** " in fsck_hfs's layout):
    // not any line that holds the words, as a volume may be named so.
    const QString ok = tr("appears to be OK");
    for (const QByteArray &line : linesOf(text)) {
        QString l = QString::fromUtf8(line).trimmed();
        if (l.startsWith(QLatin1String("** ")))
            l.remove(0, 3);
        // Both ends must match: "The volume appears to be OK could not be verified completely."
        // holds the words but fails the ending test.
        if (l.startsWith(QLatin1String("The volume ")) &&
            (l.endsWith(ok, Qt::CaseSensitive) || l.endsWith(ok + QLatin1Char('.'), Qt::CaseSensitive)))
            return true;
    }
    // No verdict line, empty output included, counts as not OK.
    return false;
}

// Looks for a single message and answers false only on that. Other damage the tool reports leaves
// the answer true, so true does not mean a sound volume; CheckVolumeOk looks for that verdict.
bool RebuildThread::VerifyVolume()
{
    const QString out = TempFile(QStringLiteral("FileTempVerify"));
    kplatform::removeFileNoFollow(out);
    const QStringList args{QStringLiteral("verifyVolume"), bsdNameOf(m_pSelectedDrive)};
    kplatform::echoCommandLine(QStringLiteral("diskutil"), args);
    RunTool(QStringLiteral("diskutil"), args, out, false);

    const QByteArray text = kplatform::readFileNoFollow(out);
    kplatform::removeFileNoFollow(out);
    for (const QByteArray &line : linesOf(text)) {
        if (line.contains("Invalid number of allocation blocks"))
            return false;
    }
    return true;
}

// FillAllStructureTypes searches the journal for a header copy only when this returns true.
bool RebuildThread::CheckifJournaledVolume()
{
    bJournaledVolume = true;
    const QString out = TempFile(QStringLiteral(".GetDriveJournal"));
    kplatform::removeFileNoFollow(out);
    // Unlike the diskutil calls, which pass the bare name, this one passes a device path. Error
    // output is captured too, so the marker is found on either stream.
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
