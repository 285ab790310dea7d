// Laying out a stand-in host for an image build.
#include "BuildHost.h"

#include "DiskIO.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "SystemFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace buildhost {

// Turns a folder into a host that an image build can run against, and points this process at it.
// The steps build on each other: the environment is set first, then the host description is saved,
// the system root is generated by a Python script, the temporary folder is made, and the
// application bundle is copied in with a small shell script as its program. A failing step ends
// the work with a reason, and what the earlier steps changed stays as it is.
QString installedBundleName() {
    return QStringLiteral("Velmora Kestrune.app");
}

// The reason for a false result goes to *error, which may be null; executableFolder must not be
// null and is written only on success.
bool makeBuildHost(const QString &rootArg, const Options &options, QString *executableFolder,
                   QString *error) {
    const QString root = QDir(rootArg).absolutePath();
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // mkpath also makes root itself and its missing parents.
    if (!QDir().mkpath(root + QStringLiteral("/.host")))
        return fail(QStringLiteral("%1 can't be made").arg(root));
    qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(root));
    kplatform::prependStandInToolsToPath();
    qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(kplatform::standInToolsDir()));

    kplatform::HostDescription desc;
    desc.system.productVersion = options.productVersion;
    desc.system.processor = options.powerPc ? QStringLiteral("powerpc") : QStringLiteral("intel");
    QString why;
    if (!desc.save(&why))
        return fail(why);
    ProgramRunningOnPowerPc = options.powerPc;

    QProcess gen;
    gen.setProcessChannelMode(QProcess::MergedChannels);
    gen.start(QStringLiteral("python3"), {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-system-root.py"),
                                          root, options.productVersion});
    // waitForFinished is also false when python3 can't be started or still runs after 120000 ms
    // (two minutes); the other two tests catch a crash and an error code.
    if (!gen.waitForFinished(120000) || gen.exitStatus() != QProcess::NormalExit || gen.exitCode() != 0)
        return fail(
            QStringLiteral("the system root could not be made: %1").arg(QString::fromUtf8(gen.readAll())));

    const QString temp = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp"));
    if (!kplatform::ensureSafeTempDir(temp, &why))
        return fail(why);
    strDestinationPath = temp + QLatin1Char('/');

    // The application, installed from the build's bundle: its resources and reserved items, and
    // a small stand-in for the program file itself.
    const QString installed = root + QStringLiteral("/Applications/") + installedBundleName();
    sysfiles::Errors errors(QStringLiteral("build host"));
    // A reused root may hold an earlier installation, which is removed so that files no longer in
    // the bundle don't linger.
    if (sysfiles::kindOf(installed) != sysfiles::Kind::Missing)
        sysfiles::removeItem(installed, true, errors);
    sysfiles::CopyOptions copy;
    copy.preserve = false;
    sysfiles::copyItem(QStringLiteral(KESTRUNE_OUTER_BUNDLE), installed, copy, errors);
    const QString exe = installed + QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/MacOS");
    sysfiles::removeItem(exe, true, errors);
    if (!QDir().mkpath(exe))
        return fail(QStringLiteral("%1 can't be made").arg(exe));
    if (!sysfiles::writeFile(
            exe + QStringLiteral("/VelmoraKestrune"),
            "#!/bin/sh\n# Stand-in for the program in the build host's application bundle.\n", 0755, &why))
        return fail(why);
    if (!QFileInfo::exists(
            installed +
            QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/Resources/.proddb.bundle")))
        return fail(QStringLiteral("the build's bundle has no reserved items (%1)")
                        .arg(QStringLiteral(KESTRUNE_OUTER_BUNDLE)));
    *executableFolder = exe;
    return true;
}

} // namespace buildhost
