// Volume details, eligibility flags, journal state and system version.
//
// The details are read from diskutil info; a volume whose details can't be read is flagged
// (bDetailsUnknown) so that the windows refuse it, rather than letting a silent tool failure
// leave every flag false and the volume eligible.
#include "DriveDetails.h"

#include "DiskTools.h"
#include "DriveInfo.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QRegularExpression>
#include <algorithm>

// Turns tool output into the details text, the eligibility flags and the journal state of one
// volume. CollectDriveDetails sends the tools' output to temporary files, reads it back and hands
// the lines to ParseDriveDetails, which itself touches no file. The kind of run picks the keys to
// look for, the translation context and whether the quick check runs. The flags are globals that
// the code here only raises, so they must be cleared before another volume is judged, or the last
// one's state carries over. GetDriveJournalState makes its own query and leaves the flags alone.
bool bDiskImage = false;
bool bDiskFailing = false;
bool bDiskSupported = false;
bool bApple_Boot_Drive = false;
bool bMountPoint = false;
bool bDetailsUnknown = false;

namespace {

const char *contextOf(DetailsRun run)
{
    // Both rebuild runs share one context, so their labels use the same translations.
    return run == DetailsRun::PermissionsSelection ? "PermissionsPage" : "RebuildPage";
}

QString tr(DetailsRun run, const char *text)
{
    return QCoreApplication::translate(contextOf(run), text);
}

QString valueOf(const QString &line, const QString &separator)
{
    // Part 0 is the key and part 1 the value, which keeps its padding blanks; callers trim or
    // collapse it. value(1) gives an empty string when nothing follows the separator.
    return line.split(separator, Qt::SkipEmptyParts).value(1);
}

QString collapse(const QString &s)
{
    return s.simplified();
}

void addEntry(QString &text, const QString &label, const QString &value)
{
    // Each entry brings its own line break in front, so the finished text starts with an empty
    // line.
    text += QStringLiteral("\n ") + label + QStringLiteral(" : ") + value;
}

QStringList keysOf(DetailsRun run)
{
    // A key left out of a list also leaves out its side effects: the run after a rebuild has no
    // "Partition Type:" or "SMART Status:" and so can't raise those flags. Only the permissions
    // run reads "File System:" here, since the rebuild runs take that entry from the quick check.
    switch (run) {
    case DetailsRun::RebuildSelection:
        return {"Mount Point:", "Mounted:", "Total Size:", "Protocol:", "Volume Name:", "Partition Type:", "SMART Status:"};
    case DetailsRun::RebuildAfterRun:
        return {"Mount Point:", "Mounted:", "Total Size:", "Protocol:", "Volume Name:"};
    case DetailsRun::PermissionsSelection:
        return {"Total Size:", "Mount Point:", "Mounted:", "Protocol:", "Volume Name:", "Partition Type:",
                "SMART Status:", "File System:"};
    }
    return {};
}

} // namespace

QString RemoveDoubleBlanks(QString text)
{
    int i = 0;
    // The search resumes at the same index after a removal, so a longer run is eaten pair by pair:
    // four blanks vanish, three leave one. Two blanks between words join them, "a  b" to "ab";
    // collapse keeps one blank instead.
    while ((i = text.indexOf(QLatin1String("  "), i)) >= 0)
        text.remove(i, 2);
    return text;
}

DriveDetails ParseDriveDetails(const QStringList &diskutilInfo, const QStringList &quickCheck, DetailsRun run,
                               const QFont &labelFont, int labelWidth)
{
    DriveDetails out;
    const QStringList keys = keysOf(run);
    const bool selection = run != DetailsRun::RebuildAfterRun;
    // Set by the first mount line. It keeps the Status entry single when the output has both
    // "Mounted:" and "Mount Point:", and it later decides whether the details count as
    // established.
    bool statusDone = false;
    for (const QString &line : diskutilInfo) {
        QString key;
        // The first key of the list found in the line wins, so a line is handled under one key at
        // most.
        for (const QString &k : keys) {
            if (line.contains(k)) {
                key = k;
                break;
            }
        }
        if (key.isEmpty())
            continue;
        const QString value = valueOf(line, QStringLiteral(": "));
        if (key == QLatin1String("Mount Point:") || key == QLatin1String("Mounted:")) {
            // Whatever the record says, a volume that the tool shows at "/" is the startup volume.
            if (selection && key == QLatin1String("Mount Point:") && value.trimmed() == QLatin1String("/"))
                out.startupDisk = true;
            // This comes after the startup test, so a "Mount Point: /" line that follows "Mounted:
            // Yes" still marks the startup volume.
            if (statusDone)
                continue;
            statusDone = true;
            // "Mount Point:" counts as mounted with any value at all, "Mounted:" only with exactly
            // "Yes".
            const bool mounted = key == QLatin1String("Mount Point:") ? !value.trimmed().isEmpty()
                                                                      : value.trimmed() == QLatin1String("Yes");
            addEntry(out.text, tr(run, "Status"), mounted ? tr(run, "Mounted") : tr(run, "Not Mounted"));
            if (!mounted && run == DetailsRun::PermissionsSelection)
                bMountPoint = true;
        } else if (key == QLatin1String("Total Size:")) {
            // The byte count in parentheses is cut off and the unit renamed below: "465.8 Gi
            // (500107862016 Bytes)" is shown as "465.8 GB". Only the label changes; the number is
            // not converted.
            QString size = RemoveDoubleBlanks(value).split(QLatin1Char('('), Qt::SkipEmptyParts).value(0).trimmed();
            size.replace(QLatin1String("Gi"), QLatin1String("GB"));
            size.replace(QLatin1String("Mi"), QLatin1String("MB"));
            size.replace(QLatin1String("Ki"), QLatin1String("KB"));
            addEntry(out.text, tr(run, "Capacity"), size);
        } else if (key == QLatin1String("Protocol:")) {
            addEntry(out.text, tr(run, "Protocol"), collapse(value));
            if (value.trimmed().compare(QLatin1String("Disk Image"), Qt::CaseInsensitive) == 0)
                bDiskImage = true;
        } else if (key == QLatin1String("Volume Name:")) {
            QString name = collapse(value);
            name = QFontMetrics(labelFont).elidedText(name, Qt::ElideRight, labelWidth - 85);
            addEntry(out.text, tr(run, "Volume Name"), name.isEmpty() ? tr(run, "Not Available") : name);
        } else if (key == QLatin1String("Partition Type:")) {
            const QString t = value.trimmed();
            if (t.compare(QLatin1String("Apple_CoreStorage"), Qt::CaseInsensitive) == 0)
                bDiskSupported = true;
            else if (t.compare(QLatin1String("Apple_Boot"), Qt::CaseInsensitive) == 0)
                bApple_Boot_Drive = true;
        } else if (key == QLatin1String("SMART Status:")) {
            if (value.trimmed().compare(QLatin1String("Failing"), Qt::CaseInsensitive) == 0)
                bDiskFailing = true;
        } else if (key == QLatin1String("File System:")) {
            addEntry(out.text, tr(run, "File System"), RemoveDoubleBlanks(value.trimmed()));
        }
    }
    // Output without a mount line, such as an empty list after a failed tool, leaves this false.
    out.established = statusDone;

    // Whether the volume is journaled is told by diskutil's file system line, not by the quick
    // check: "FILESYSTEM CLEAN" only says that the volume was unmounted cleanly, journaled or not.
    const JournalState journal = JournalStateOfInfo(diskutilInfo);
    const QString hfsText = journal == JournalState::Journaled      ? tr(run, "HFS - Journaled")
                            : journal == JournalState::NotJournaled ? tr(run, "HFS - Non Journaled")
                                                                    : tr(run, "HFS");
    for (const QString &line : quickCheck) {
        if (line.contains(QLatin1String("QUICKCHECK ONLY;"))) {
            // "QUICKCHECK ONLY; FILESYSTEM CLEAN" yields "FILESYSTEM CLEAN". Clean and dirty lead
            // to the same text, because the entry names the file system and not its condition.
            const QString result = valueOf(line, QStringLiteral("; "));
            QString shown;
            if (result.compare(QLatin1String("FILESYSTEM CLEAN"), Qt::CaseInsensitive) == 0
                || result.compare(QLatin1String("FILESYSTEM DIRTY"), Qt::CaseInsensitive) == 0) {
                shown = hfsText;
            } else if (result.compare(QLatin1String("NO HFS SIGNATURE FOUND"), Qt::CaseInsensitive) == 0) {
                shown = tr(run, "HFS - No Signature");
                out.noVolumeHeader = true;
            } else {
                shown = RemoveDoubleBlanks(result.trimmed());
            }
            addEntry(out.text, tr(run, "File System"), shown);
        } else if (line.contains(QLatin1String("**"))) {
            addEntry(out.text, tr(run, "File System"), tr(run, "HFS - Root"));
        }
    }
    return out;
}

JournalState JournalStateOfInfo(const QStringList &diskutilInfo)
{
    // The first file system line decides. One that lacks the word "Journaled" means not journaled;
    // Unknown is kept for output with no such line.
    for (const QString &line : diskutilInfo) {
        if (!IsKeyLine(line, QStringLiteral("File System Personality:")) && !IsKeyLine(line, QStringLiteral("File System:")))
            continue;
        return valueOf(line, QStringLiteral(": ")).contains(QLatin1String("Journaled"), Qt::CaseInsensitive)
                   ? JournalState::Journaled
                   : JournalState::NotJournaled;
    }
    return JournalState::Unknown;
}

QString WriteDriveInfoFile(const DriveInfo *drive)
{
    const QString tmpFile = KztTempFile(QStringLiteral("TmpFile"));
    // The tool's output is appended, so the old file must go first or the previous volume's lines
    // would be read as this one's. With no drive or no identifier the file then stays absent, and
    // a selection run ends up with bDetailsUnknown set.
    RemoveKztFile(tmpFile);
    const QString bsd = drive ? DriveBsdName(drive) : QString();
    // No identifier: there is nothing to ask the tool about, and "diskutil info" without one
    // would describe something else.
    if (drive && drive->isStartupVolume)
        RunDiskToolAppend(QStringLiteral("diskutil"), {QStringLiteral("info"), QStringLiteral("/")}, tmpFile);
    else if (!bsd.isEmpty())
        RunDiskToolAppend(QStringLiteral("diskutil"), {QStringLiteral("info"), bsd}, tmpFile);
    return tmpFile;
}

DriveDetails CollectDriveDetails(const DriveInfo *drive, DetailsRun run, const QFont &labelFont, int labelWidth)
{
    const bool selection = run != DetailsRun::RebuildAfterRun;
    const bool startup = drive && drive->isStartupVolume;
    const QString bsd = drive ? DriveBsdName(drive) : QString();
    const QStringList info = ReadKztLines(WriteDriveInfoFile(drive));

    QStringList quick;
    // The permissions run passes an empty quick-check list to the parser.
    if (run != DetailsRun::PermissionsSelection) {
        const QString journalFile = KztTempFile(QStringLiteral(".GetDriveJournal"));
        RemoveKztFile(journalFile);
        RunDiskToolWithErrors(QStringLiteral("fsck_hfs"), {QStringLiteral("-q"), QStringLiteral("/dev/") + bsd},
                              journalFile);
        quick = ReadKztLines(journalFile);
    }

    DriveDetails out = ParseDriveDetails(info, quick, run, labelFont, labelWidth);
    if (selection) {
        // Either source is enough: the drive record or a mount point of "/" in the output.
        out.startupDisk = out.startupDisk || startup;
        // A mount line alone is not enough; the volume also needs an identifier, except for the
        // startup volume, which was queried as "/".
        out.established = out.established && (startup || !bsd.isEmpty());
        if (!out.established)
            bDetailsUnknown = true;
    }
    return out;
}

QString GetOSVersionText()
{
    // A different file from the "TmpFile" of WriteDriveInfoFile, so asking for the version leaves
    // the volume details in place.
    const QString tempFile = KztTempFile(QStringLiteral("TempFile"));
    RemoveKztFile(tempFile);
    RunDiskTool(QStringLiteral("sw_vers"), {}, tempFile, QStringLiteral("ProductVersion"));
    const QStringList lines = ReadKztLines(tempFile);
    if (lines.isEmpty())
        return QString();
    // "ProductVersion: 10.9.5" splits at the colon, and the trimmed second part is "10.9.5".
    return lines.first().split(QLatin1Char(':'), Qt::SkipEmptyParts).value(1).trimmed();
}

QString JournalKeyForVersion(const QString &version)
{
    if (version.contains(QLatin1String("10.4")) || version.contains(QLatin1String("10.5"))
        || version.contains(QLatin1String("10.6")))
        return QStringLiteral("File System:");
    return QStringLiteral("File System Personality:");
}

JournalState GetDriveJournalState(const DriveInfo *drive, bool *startupDisk)
{
    const QString file = KztTempFile(QStringLiteral("GetDriveDetailsForJournal"));
    RemoveKztFile(file);
    // Cleared before any tool runs, so the caller gets a defined value on each path, including
    // Unknown.
    if (startupDisk)
        *startupDisk = false;
    const QString key = JournalKeyForVersion(GetOSVersionText());
    const bool startup = drive && drive->isStartupVolume;
    const QString bsd = drive ? DriveBsdName(drive) : QString();
    if (startup) {
        if (startupDisk)
            *startupDisk = true;
        RunDiskToolAppend(QStringLiteral("diskutil"), {QStringLiteral("info"), QStringLiteral("/")}, file, key);
    } else if (!bsd.isEmpty()) {
        RunDiskToolAppend(QStringLiteral("diskutil"), {QStringLiteral("info"), bsd}, file, key);
    }
    QStringList lines = ReadKztLines(file);
    RemoveKztFile(file);
    // The tool run's filter keeps lines that merely contain the key. A volume named "File System:
    // x" would pass it through its "Volume Name:" line, so lines that don't start with the key are
    // dropped before the first one is read.
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const QString &l) { return !IsKeyLine(l, key); }),
                lines.end());
    if (lines.isEmpty())
        return JournalState::Unknown;
    const QString value = valueOf(lines.first(), QStringLiteral(": "));
    return value.contains(QLatin1String("Journaled"), Qt::CaseInsensitive) ? JournalState::Journaled
                                                                          : JournalState::NotJournaled;
}
