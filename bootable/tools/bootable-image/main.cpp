// bootable-image VERSION OUT.dmg [--powerpc] [--stop-at N]
//
// One whole bootable image build, as the Create Bootable DMG sheet starts it, with the real build
// thread and the stand-in tools, on a temporary stand-in host of Mac OS X VERSION (10.4 to 10.9;
// "10.9" or "10.9.5"; --powerpc for a PowerPC host, 10.4 only). With --stop-at N a stop is
// requested while the script's command N runs. The host lies beside OUT.dmg while the build runs;
// at the end the image is moved to OUT.dmg, or, when the build failed or was stopped, the
// unfinished image to OUT-incomplete.dmg, and what the build left on the host is listed as
// "left on the host: FOLDER: NAMES" lines (the image's folder, /Volumes, the temporary folder,
// the disks the host description names).
// Progress texts are printed as "progress: TEXT" lines, each command that failed and was passed
// over as a "failed step: COMMAND (reason)" line, each file of the system's directory data left
// out of the image (it may hold password data that can't be cleaned) as a "left out: PATH" line;
// the last line is "outcome=NAME steps=N failed-steps=F left-out=L", NAME success, aborted or
// failed, N the script commands run (the detach not counted), F and L the counts of those lines.
// The exit status is 0 only for success.
#include "BuildHost.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "ThreadBootableTool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

void say(const QString &line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool powerPc = args.removeAll(QStringLiteral("--powerpc")) > 0;
    int stopAt = 0;
    if (const int at = int(args.indexOf(QStringLiteral("--stop-at"))); at >= 0) {
        stopAt = args.value(at + 1).toInt();
        args.remove(at, qMin<qsizetype>(2, args.size() - at));
    }
    if (args.size() != 2 || stopAt < 0) {
        std::fprintf(stderr, "usage: bootable-image VERSION OUT.dmg [--powerpc] [--stop-at N]\n");
        return 2;
    }
    QString version = args[0];
    const QString minor = version.section(QLatin1Char('.'), 0, 1);
    static const QStringList known = {"10.4", "10.5", "10.6", "10.7", "10.8", "10.9"};
    if (!known.contains(minor) || (powerPc && minor != QLatin1String("10.4"))) {
        std::fprintf(stderr, "bootable-image: VERSION is one of 10.4 to 10.9 (--powerpc with 10.4 only)\n");
        return 2;
    }
    if (version == minor)
        version += minor == QLatin1String("10.4") ? QStringLiteral(".11") : QStringLiteral(".5");
    const QFileInfo out(args[1]);
    if (!QDir().mkpath(out.absolutePath())) {
        std::fprintf(stderr, "bootable-image: %s can't be made\n", qPrintable(out.absolutePath()));
        return 2;
    }

    QTemporaryDir hostDir(out.absolutePath() + QStringLiteral("/.bootable-image-XXXXXX"));
    buildhost::Options options;
    options.productVersion = version;
    options.powerPc = powerPc;
    QString exeFolder, error;
    if (!hostDir.isValid() || !buildhost::makeBuildHost(hostDir.path(), options, &exeFolder, &error)) {
        std::fprintf(stderr, "bootable-image: %s\n",
                     qPrintable(error.isEmpty() ? hostDir.errorString() : error));
        return 1;
    }
    ThreadBootableTool::SetExecutableFolder(exeFolder);

    const bool sparse = minor == QLatin1String("10.4") || minor == QLatin1String("10.5");
    const QString image = QStringLiteral("/Users/Shared/VelmoraBootDVD") +
                          (sparse ? QStringLiteral(".sparseimage") : QStringLiteral(".dmg"));
    ThreadBootableTool thread;
    QString outcome;
    QObject::connect(&thread, &ThreadBootableTool::CopyInfo,
                     [](const QString &text) { say(QStringLiteral("progress: ") + text); });
    QObject::connect(&thread, &ThreadBootableTool::SuccessfullyBuildDMG,
                     [&]() { outcome = QStringLiteral("success"); });
    QObject::connect(&thread, &ThreadBootableTool::DataCopyAbort,
                     [&]() { outcome = QStringLiteral("aborted"); });
    QObject::connect(&thread, &ThreadBootableTool::DataCopyFailed, [&](const QString &reason) {
        say(QStringLiteral("failure: ") + reason);
        outcome = QStringLiteral("failed");
    });
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
    int commands = 0;
    thread.SetObserver([&](const ScriptEvent &e) {
        if (e.kind == ScriptEvent::Kind::Tool && ++commands == stopAt)
            bStopFlag = true;
    });

    m_MountedImageName = QStringLiteral("VelmoraBootDVD");
    const ThreadBootableTool::StartCall start = ThreadBootableTool::StartCallFor(minor);
    (thread.*start)(image, m_MountedImageName);
    app.exec();
    thread.wait();

    // Signals queued after finished() are delivered before the outcome is read.
    QCoreApplication::processEvents();
    const auto list = [](const QString &fixed, const QString &pattern) {
        const QStringList names = QDir(kplatform::hostPath(fixed))
                                      .entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        say(QStringLiteral("left on the host: %1: %2")
                .arg(fixed, names.isEmpty() ? QStringLiteral("(nothing)") : names.join(QStringLiteral(", "))));
    };
    list(QStringLiteral("/Users/Shared"), QStringLiteral("VelmoraBootDVD*"));
    list(QStringLiteral("/Volumes"), QStringLiteral("*"));
    list(QStringLiteral("/var/tmp/.KZTTemp"), QStringLiteral("*"));
    QStringList disks;
    for (const kplatform::HostDisk &disk : kplatform::HostDescription::load().disks)
        disks << disk.bsdName + QStringLiteral(" (") + disk.backingFile + QLatin1Char(')');
    say(QStringLiteral("left on the host: disks: %1")
            .arg(disks.isEmpty() ? QStringLiteral("(none)") : disks.join(QStringLiteral(", "))));

    const QString incomplete = thread.IncompleteImage();
    const QString built = kplatform::hostPath(incomplete.isEmpty() ? image : incomplete);
    const QString target = incomplete.isEmpty()
                               ? out.absoluteFilePath()
                               : out.absoluteDir().filePath(out.completeBaseName() + QStringLiteral("-incomplete.") +
                                                            out.suffix());
    if (QFileInfo::exists(built)) {
        QFile::remove(target);
        if (QFile::rename(built, target))
            say(QStringLiteral("image: ") + target);
        else
            std::fprintf(stderr, "bootable-image: the image can't be moved to %s\n", qPrintable(target));
    }
    if (outcome.isEmpty())
        outcome = QStringLiteral("failed");
    for (const QString &step : thread.FailedSteps())
        say(QStringLiteral("failed step: ") + step);
    for (const QString &item : thread.LeftOutItems())
        say(QStringLiteral("left out: ") + item);
    say(QStringLiteral("\noutcome=%1 steps=%2 failed-steps=%3 left-out=%4")
            .arg(outcome)
            .arg(thread.StepsRun())
            .arg(thread.FailedSteps().size())
            .arg(thread.LeftOutItems().size()));
    return outcome == QLatin1String("success") ? 0 : 1;
}
