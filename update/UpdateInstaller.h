// The installation of a downloaded update: unpack the archive safely into a fresh private folder
// inside the update folder, verify the new bundle (and that the running program carries the
// same publisher's signature), check that it is the offered version and newer than the installed
// one, then put it in place of the running program's bundle, at that bundle's own path, by a
// staged swap. Runs synchronously; nothing here shows anything.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kupdate {

struct InstallRequest {
    QString updateFolder;     // the update folder, resolved, with a trailing slash
    QString archivePath;      // the downloaded archive in it
    QString executableFolder; // the folder of the running program
    QByteArray publicKey;     // the publisher's key (32 raw bytes)
    QString offeredVersion;   // the version the check offered: the new bundle must be this one
    QString runningVersion;   // the running program's own version
};

struct InstallResult {
    bool ok = false;
    QString bundlePath;       // the installed outer bundle: five folders above the executable's
    QString bundleFolderPath; // the folder that holds it: six folders above
    QString error;            // on failure: the reason, a sentence for the user
};

// The folder `levels` folders above `folder`; climbing from the root stays at the root.
QString FolderAbove(const QString &folder, int levels);

// Where a bundle names its own version, relative to the bundle folder.
extern const char kInfoPlistPath[];

// The version the bundle names in its Info.plist (CFBundleVersion), without surrounding blanks;
// empty when it names none.
QString BundleVersion(const QString &bundle);

// Compares two versions of four decimal numbers ("2.1.0.0") number by number: below, equal to or
// above zero as `a` is older than, the same as or newer than `b`. Nothing when either is not
// such a version.
std::optional<int> CompareVersions(const QString &a, const QString &b);

InstallResult InstallUpdate(const InstallRequest &request);

} // namespace kupdate
