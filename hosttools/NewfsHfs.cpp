// The stand-in newfs_hfs: formats a volume (a partition named by its device, or an image file)
// as HFS Plus or HFSX, journaled or not, with the volume writer.
//     newfs_hfs [-J [journal-size]] [-s] [-b block-size] [-v volume-name] special
#include "HostTool.h"

#include "HfsWriter.h"
#include "SystemPaths.h"

#include <QFileInfo>

namespace hosttool {

// Parses the format options, turns the special into a byte range and hands both to formatVolume,
// then prints what was made. Names that resolveTarget knows give a partition or disk range; other
// names are taken as system paths of image files and used from byte 0 to their end. Mounted
// volumes and whole disks with a partition map are refused before anything is written.
int newfsHfsMain(const QStringList &args) {
    const QString usage = QStringLiteral(
        "usage: newfs_hfs [-J [journal-size]] [-s] [-b block-size] [-v volume-name] special\n");
    hfswriter::FormatOptions f;
    QString special;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("-J")) {
            f.journaled = true;
            // An optional journal size, when something follows it besides the special.
            qint64 bytes = 0;
            // At least one more argument must follow the size, or the special itself would be
            // swallowed: "-J 8m disk2s1" sets 8388608 bytes, while in "-J 100" the "100" is the
            // special. A following option doesn't parse as a size and is left for the next turn.
            if (i + 2 < args.size() && parseByteSize(args[i + 1], &bytes)) {
                f.journalBytes = quint64(bytes);
                ++i;
            }
        } else if (a == QLatin1String("-s")) {
            f.caseSensitive = true;
        } else if (a == QLatin1String("-b") && hasValue) {
            qint64 bytes = 0;
            // A power of two shares no bits with the number below it: 4096 & 4095 is 0, but 1536 &
            // 1535 is 1024 and is refused. The lower bound rules out 0, which would pass that
            // test.
            if (!parseByteSize(args[++i], &bytes) || bytes < 512 || bytes > 65536 || (bytes & (bytes - 1))) {
                err(QStringLiteral("newfs_hfs: %1: bad block size\n").arg(args[i]));
                return 1;
            }
            f.blockSize = quint32(bytes);
        } else if (a == QLatin1String("-v") && hasValue) {
            f.volumeName = args[++i];
        } else if (a.startsWith(QLatin1Char('-')) || !special.isEmpty()) {
            // A trailing -b or -v without a value also ends here, as does a second special.
            err(usage);
            return 1;
        } else {
            special = a;
        }
    }
    if (special.isEmpty()) {
        err(usage);
        return 1;
    }
    hfswriter::VolumeTarget target;
    Target t;
    if (resolveTarget(special, &t)) {
        // A whole disk without a map is accepted even when no volume is recognised on it, so a
        // blank disk can be formatted.
        if (!t.isVolume() && t.map.scheme != kplatform::MapScheme::None) {
            err(QStringLiteral(
                    "newfs_hfs: %1: a whole disk with a partition map; name one of its partitions\n")
                    .arg(special));
            return 1;
        }
        if (!t.mountPoint.isEmpty()) {
            err(QStringLiteral("newfs_hfs: %1: the volume is mounted\n").arg(special));
            return 1;
        }
        // The full range is used, not the one from volumeTarget, which could be cut to the size of
        // the old volume or lie inside its wrapper.
        target = {t.backing, t.offset, t.length};
        f.sectorSize = t.disk.blockSize;
    } else {
        QString host, why;
        if (!kplatform::resolveSystemPath(special, &host, &why)) {
            err(QStringLiteral("newfs_hfs: %1\n").arg(why));
            return 1;
        }
        const QFileInfo fi(host);
        if (!fi.isFile()) {
            err(QStringLiteral("newfs_hfs: %1: No such file or directory\n").arg(special));
            return 1;
        }
        target = {fi.absoluteFilePath(), 0, quint64(fi.size())};
    }
    QString error;
    hfswriter::WriteResult result;
    if (!hfswriter::formatVolume(target, f, &error, &result)) {
        err(QStringLiteral("newfs_hfs: %1\n").arg(error));
        return 1;
    }
    QString line =
        QStringLiteral("Initialized %1 as a %2 %3 HFS Plus volume")
            .arg(special, decimalSize(target.length),
                 f.caseSensitive ? QStringLiteral("case-sensitive") : QStringLiteral("case-insensitive"));
    // A journal size of 0 means none was given, so the default for this length is shown, in units
    // of 1024 bytes.
    if (f.journaled)
        line += QStringLiteral(" with a %1k journal")
                    .arg((f.journalBytes ? f.journalBytes : hfswriter::defaultJournalBytes(target.length)) /
                         1024);
    out(line + QLatin1Char('\n'));
    return 0;
}

} // namespace hosttool
