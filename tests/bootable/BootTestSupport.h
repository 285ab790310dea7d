// Shared set-up of the build tests: a build host (a system root and the installed application) and,
// where a test needs to steer them, stand-in tools replaced by small fakes:
//  - hdiutil: create makes an empty file, attach makes the mount folder and prints the system's
//    attach lines ("VelmoraBootDVD 1" when "VelmoraBootDVD" is taken), detach logs its arguments
//    to <fakes>/detached; the files fail-create, fail-attach and no-volumes-line in <fakes> make
//    it fail or print no mount point;
//  - ditto: with the source "/slow" it writes <fakes>/started and blocks until <fakes>/gate is
//    written (a FIFO); any other copy is the real stand-in's.
// Every other tool is the real stand-in.
#pragma once

#include "BuildHost.h"
#include "HostRoot.h"
#include "ThreadBootableTool.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace boottest {

inline QString realTools() {
    return qEnvironmentVariable("KESTRUNE_BIN_DIR") + QStringLiteral("/hosttools");
}

inline bool writeScript(const QString &path, const QByteArray &text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return false;
    f.close();
    return f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A folder of tools: links to the real stand-ins, with hdiutil and ditto replaced by the fakes.
inline bool makeFakeTools(const QString &dir) {
    QDir().mkpath(dir);
    const QStringList names = QDir(realTools()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        if (name != QLatin1String("hdiutil") && name != QLatin1String("ditto") &&
            !QFile::link(realTools() + QLatin1Char('/') + name, dir + QLatin1Char('/') + name))
            return false;
    const QByteArray fakes = QFile::encodeName(dir);
    const QByteArray real = QFile::encodeName(realTools());
    return writeScript(dir + QStringLiteral("/hdiutil"),
                       "#!/bin/sh\n"
                       "fakes='" +
                           fakes +
                           "'\n"
                           "verb=\"$1\"; shift\n"
                           "for last; do :; done\n"
                           "case \"$verb\" in\n"
                           "create)\n"
                           "  [ -e \"$fakes/fail-create\" ] && { echo 'hdiutil: create failed - Permission "
                           "denied' >&2; exit 1; }\n"
                           "  : > \"$KESTRUNE_HOST_ROOT$last\" ;;\n"
                           "attach)\n"
                           "  [ -e \"$fakes/fail-attach\" ] && { echo 'hdiutil: attach failed - not "
                           "recognized' >&2; exit 1; }\n"
                           "  [ -e \"$fakes/no-volumes-line\" ] && { printf "
                           "'/dev/disk9\\tGUID_partition_scheme\\n'; exit 0; }\n"
                           "  name=VelmoraBootDVD\n"
                           "  [ -d \"$KESTRUNE_HOST_ROOT/Volumes/$name\" ] && name='VelmoraBootDVD 1'\n"
                           "  mkdir -p \"$KESTRUNE_HOST_ROOT/Volumes/$name\"\n"
                           "  printf "
                           "'/dev/disk9\\tGUID_partition_scheme\\n/dev/disk9s1\\tApple_HFS\\t/Volumes/%s\\n' "
                           "\"$name\" ;;\n"
                           "detach)\n"
                           "  printf '%s|' \"$@\" >> \"$fakes/detached\"; echo >> \"$fakes/detached\" ;;\n"
                           "esac\n") &&
           writeScript(dir + QStringLiteral("/ditto"), "#!/bin/sh\n"
                                                       "fakes='" +
                                                           fakes +
                                                           "'\n"
                                                           "if [ \"$2\" = /slow ]; then\n"
                                                           "  : > \"$fakes/started.$$\"\n"
                                                           "  read line < \"$fakes/gate\"\n"
                                                           "  exit 0\n"
                                                           "fi\n"
                                                           "exec '" +
                                                           real + "/ditto' \"$@\"\n");
}

// A build host in `dir`/host whose tools are the fakes in `dir`/fakes (fakes false: the real
// stand-ins). Sets the executable folder of the build thread.
inline bool makeHost(const QString &dir, const QString &version, bool fakes, QString *error) {
    if (fakes) {
        if (!makeFakeTools(dir + QStringLiteral("/fakes")))
            return false;
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(dir + QStringLiteral("/fakes")));
    } else {
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(realTools()));
    }
    buildhost::Options options;
    options.productVersion = version;
    QString exe;
    if (!buildhost::makeBuildHost(dir + QStringLiteral("/host"), options, &exe, error))
        return false;
    ThreadBootableTool::SetExecutableFolder(exe);
    return true;
}

inline mode_t modeOf(const QString &path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

} // namespace boottest
