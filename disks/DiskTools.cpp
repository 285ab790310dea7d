// Tool runs and temporary files of the disk layer.
#include "DiskTools.h"

#include "DiskIO.h"

#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"

#include <QFile>
#include <QTextStream>

namespace {

// Tools of the disk layer answer at once; a hung one must not hold a device load forever.
constexpr int kToolTimeoutMs = 120000;

// A folder taken from strDestinationPath is used as it stands, without hostPath. The closing slash
// is added because KztTempFile simply joins folder and name: "/tmp/x" becomes "/tmp/x/".
QString tempDir()
{
    QString dir = strDestinationPath.isEmpty() ? kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"))
                                               : strDestinationPath;
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

} // namespace

bool KztTempDirUsable()
{
    // The folder is checked anew at each call and no result is kept, so a folder replaced between
    // two steps is noticed at the next one.
    return kplatform::ensureSafeTempDir(tempDir());
}

QString KztTempFile(const QString &name)
{
    // The result is dropped on purpose of the signature: a path comes back even for a refused
    // folder, and the helpers that open or remove the file check again.
    KztTempDirUsable();
    return tempDir() + name;
}

void RemoveKztFile(const QString &path)
{
    // Nothing is touched through a temporary folder that was refused (a link, another owner).
    if (KztTempDirUsable())
        kplatform::removeFileNoFollow(path);
}

bool KztFileReadable(const QString &path)
{
    if (!KztTempDirUsable())
        return false;
    QFile f(path);
    return kplatform::openFileNoFollow(f, QIODevice::ReadOnly);
}

bool IsKeyLine(const QString &line, const QString &key)
{
    // "   Mount Point: /" matches the key "Mount Point:", while "Volume Name: Mount Point: x" does
    // not, because only blanks may precede the key.
    int i = 0;
    while (i < line.size() && line.at(i).isSpace())
        ++i;
    return QStringView(line).mid(i).startsWith(key);
}

QStringList ReadKztLines(const QString &path)
{
    // An empty list can mean a refused folder, a file that did not open or an empty file; callers
    // can't tell these apart.
    if (!KztTempDirUsable())
        return {};
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    QTextStream in(&f);
    QString line;
    while (in.readLineInto(&line))
        lines << line;
    return lines;
}

bool RunDiskTool(const QString &program, const QStringList &args, const QString &outputFile, const QString &keyFilter)
{
    if (!KztTempDirUsable())
        return false;
    const kplatform::ToolResult r = kplatform::runTool(program, args, outputFile,
                                                       kplatform::hostCaptureMode(ProgramRunningOnPowerPc),
                                                       keyFilter, kToolTimeoutMs);
    // Only the start is reported. A tool that fails later still gives true, so callers must judge
    // by the lines in the output file.
    return r.started;
}

bool RunDiskToolAppend(const QString &program, const QStringList &args, const QString &outputFile,
                       const QString &keyFilter)
{
    // Earlier content stays in the file, so a caller that wants only this run's lines removes the
    // file first, as WriteDriveInfoFile does.
    if (!KztTempDirUsable())
        return false;
    return kplatform::runTool(program, args, outputFile, kplatform::CaptureMode::AppendStdout, keyFilter,
                              kToolTimeoutMs)
        .started;
}

bool RunDiskToolWithErrors(const QString &program, const QStringList &args, const QString &outputFile)
{
    if (!KztTempDirUsable())
        return false;
    return kplatform::runTool(program, args, outputFile, kplatform::CaptureMode::AppendStdoutAndStderr, QString(),
                              kToolTimeoutMs)
        .started;
}

bool RunDiskToolEcho(const QString &program, const QStringList &args)
{
    // No file is written here, so the temporary folder is not checked.
    return kplatform::runTool(program, args, QString(), kplatform::CaptureMode::EchoToStdout, QString(), kToolTimeoutMs)
        .started;
}
