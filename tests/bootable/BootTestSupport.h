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
#include "HfsCheck.h"
#include "HostRoot.h"
#include "PartitionMap.h"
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
// stand-ins), a PowerPC Mac when `powerPc`. Sets the executable folder of the build thread.
inline bool makeHost(const QString &dir, const QString &version, bool fakes, QString *error,
                     bool powerPc = false) {
    if (fakes) {
        if (!makeFakeTools(dir + QStringLiteral("/fakes")))
            return false;
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(dir + QStringLiteral("/fakes")));
    } else {
        qputenv("KESTRUNE_TOOLS_DIR", QFile::encodeName(realTools()));
    }
    buildhost::Options options;
    options.productVersion = version;
    options.powerPc = powerPc;
    QString exe;
    if (!buildhost::makeBuildHost(dir + QStringLiteral("/host"), options, &exe, error))
        return false;
    ThreadBootableTool::SetExecutableFolder(exe);
    return true;
}

// The stand-in verifier's verdict on an image's HFS+ volume (the first HFS+ partition of its map,
// or the whole file); *offset is where the volume starts.
inline hfscheck::CheckReport checkImage(const QString &image, quint64 *offset) {
    hfscheck::VolumeLocation where;
    where.path = image.toStdString();
    const kplatform::PartitionMap map = kplatform::readPartitionMap(image, 512);
    for (const kplatform::PartitionEntry &e : map.entries)
        if (!e.free &&
            (e.type == QLatin1String(kplatform::kGptTypeHfsPlus) || e.type == QLatin1String("Apple_HFS"))) {
            where.offset = e.startSector * map.blockSize;
            where.length = e.sectorCount * map.blockSize;
            break;
        }
    *offset = where.offset;
    return hfscheck::checkVolume(where);
}

// Word `index` (0 to 7) of the Finder info in the volume header of the volume at `offset`: 0 the
// blessed folder, 1 the boot file.
inline quint32 finderInfoWord(const QString &image, quint64 offset, int index) {
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(offset) + 1024 + 80 + 4 * index))
        return 0;
    const QByteArray b = f.read(4);
    return b.size() < 4 ? 0
                        : quint32(uchar(b[0])) << 24 | quint32(uchar(b[1])) << 16 |
                              quint32(uchar(b[2])) << 8 | quint32(uchar(b[3]));
}

inline mode_t modeOf(const QString &path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

} // namespace boottest
