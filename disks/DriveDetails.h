// Volume details and eligibility flags: what diskutil info and the quick check say about the
// selected volume, as the short details text of the module windows and the flags that decide
// what the volume may be used for; and the journal state with the system version.
//
// The window members of the same names (RebuildPage::GetDriveDetails, OnShowVolumeDeatils,
// PermissionsPage::GetDriveDetails, GetOSVersion, GetDriveDetailsForJournal) call these and
// apply the results to their own members and widgets; everything runs on the GUI thread.
#pragma once

#include <QFont>
#include <QString>

struct DriveInfo;

// Eligibility flags: a details run only sets them; the window that evaluates them clears them.
extern bool bDiskImage;        // "Protocol:" is "Disk Image"
extern bool bDiskFailing;      // "SMART Status:" is "Failing"
extern bool bDiskSupported;    // "Partition Type:" is "Apple_CoreStorage" (true: NOT eligible)
extern bool bApple_Boot_Drive; // "Partition Type:" is "Apple_Boot"
extern bool bMountPoint;       // permissions window: the volume is not mounted
// The volume's identifier, mount state or details could not be established (the details tool
// was missing, failed or said nothing about the volume). Such a volume is not eligible.
extern bool bDetailsUnknown;

enum class DetailsRun {
    RebuildSelection,     // RebuildPage::GetDriveDetails
    RebuildAfterRun,      // RebuildPage::OnShowVolumeDeatils
    PermissionsSelection, // PermissionsPage::GetDriveDetails
};

enum class JournalState { Unknown, Journaled, NotJournaled };
// The journal state that a diskutil info output tells in its file system line ("File System
// Personality:" or, on older systems, "File System:"); Unknown without such a line.
JournalState JournalStateOfInfo(const QStringList &diskutilInfo);

struct DriveDetails {
    QString text;             // the details text (m_strDriveDetails)
    bool startupDisk = false; // selection runs: the volume is the startup volume (m_bStartupDisk)
    bool established = false; // identifier, mount state and details were read
    bool noVolumeHeader = false; // the quick check found neither volume header (no HFS signature)
};

// Runs diskutil info (into "TmpFile") and, for the repair window's runs, fsck_hfs -q (into
// ".GetDriveJournal"), sets the flags the run may set and returns the details text. The volume
// name is elided to labelWidth - 85 pixels in labelFont. A selection run that can't establish
// the details sets bDetailsUnknown.
DriveDetails CollectDriveDetails(const DriveInfo *drive, DetailsRun run, const QFont &labelFont, int labelWidth);

// Writes diskutil info of the volume ("/" for the startup volume) anew into "TmpFile", the file
// More Details shows, and returns that file's path.
QString WriteDriveInfoFile(const DriveInfo *drive);

// Details text from diskutil info output and quick-check output already read (for tests and
// for the runs above); sets the flags as CollectDriveDetails does.
DriveDetails ParseDriveDetails(const QStringList &diskutilInfo, const QStringList &quickCheck, DetailsRun run,
                               const QFont &labelFont, int labelWidth);

// Removes every occurrence of two consecutive blanks, scanning from the left.
QString RemoveDoubleBlanks(QString text);

// The running system's version from sw_vers ("10.9.5"); empty when it can't be found.
QString GetOSVersionText();

// The journal state of a volume from diskutil info (the key chosen by the system version);
// Unknown when the output holds no line with the key. startupDisk is set for the startup volume.
JournalState GetDriveJournalState(const DriveInfo *drive, bool *startupDisk);
// The key of the journal line for a system version.
QString JournalKeyForVersion(const QString &version);
