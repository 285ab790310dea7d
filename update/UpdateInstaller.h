// The installation of a downloaded update: unpack the archive safely into a fresh private folder
// inside the update folder, verify the new bundle (and that the running program carries the
// same publisher's signature), then put it in place of the installed bundle by a staged swap.
// Runs synchronously; nothing here shows anything.
#pragma once

#include <QByteArray>
#include <QString>

namespace kupdate {

struct InstallRequest {
    QString updateFolder;     // the update folder, resolved, with a trailing slash
    QString archivePath;      // the downloaded archive in it
    QString executableFolder; // the folder of the running program
    QByteArray publicKey;     // the publisher's key (32 raw bytes)
};

struct InstallResult {
    bool ok = false;
    QString bundlePath;       // the installed outer bundle: five folders above the executable's
    QString bundleFolderPath; // the folder that holds it: six folders above
    QString error;            // on failure: the reason, a sentence for the user
};

// The folder `levels` folders above `folder`; climbing from the root stays at the root.
QString FolderAbove(const QString &folder, int levels);

InstallResult InstallUpdate(const InstallRequest &request);

} // namespace kupdate
