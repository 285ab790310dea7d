// A stand-in host on which an image can be built: the host description of a Mac OS X version, its
// system root (scripts/make-system-root.py), the program's temporary folder, and the application
// installed as "/Applications/Velmora Kestrune.app" with its reserved boot items, laid out from
// the build's bundle. Used by the bootable-image development tool and by the tests.
#pragma once

#include <QString>

namespace buildhost {

struct Options {
    QString productVersion = QStringLiteral("10.9.5");
    bool powerPc = false;
};

// Lays the host out in `root` and makes it this process's host root (KESTRUNE_HOST_ROOT, the
// stand-in tools first on PATH, strDestinationPath, ProgramRunningOnPowerPc). On success
// *executableFolder is the installed program's folder (host path) for
// ThreadBootableTool::SetExecutableFolder.
bool makeBuildHost(const QString &root, const Options &options, QString *executableFolder, QString *error);

// The folder name of the installed outer bundle.
QString installedBundleName();

} // namespace buildhost
