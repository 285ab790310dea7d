// The host root: the folder that stands for "/" of the machine the program looks after.
//
// Every fixed path the program names ("/var/tmp/.KZTTemp/", "/Volumes/NAME", "/dev/rdisk1",
// "/var/folders/...") goes through hostPath(), which puts it under the root given by the
// environment variable KESTRUNE_HOST_ROOT ("/" when unset). Tests and the demo use a folder of
// their own.
#pragma once

#include <QString>

namespace kplatform {

// The host root without a trailing slash ("" stands for "/"): KESTRUNE_HOST_ROOT, read each call.
QString hostRoot();

// A fixed absolute path resolved under the host root; keeps a trailing slash. A path that is
// already under the host root is returned unchanged; a relative path is taken from "/".
QString hostPath(const QString &fixedPath);

// The inverse of hostPath(): a path under the host root turned back into the fixed path the
// program and the tools name ("/dev/rdisk1"); a path outside the root is returned unchanged.
QString fixedPath(const QString &hostResolvedPath);

// True when the host root is "/" or an existing folder. Nothing may create a host root that isn't
// there: a mistyped KESTRUNE_HOST_ROOT must be reported, not silently made.
bool hostRootExists();

// The host root and its description can be used: the root exists as a folder and its
// description (<host root>/.host/machine.json) exists and can be read. False with a message for
// the user otherwise. Creates nothing.
bool checkHostDescription(QString *error);

// <host root>/.host, the folder of the host description and its lock.
QString hostDescriptionDir();
// <host root>/.host/machine.json
QString hostDescriptionPath();

// The stand-in tools' folder: KESTRUNE_TOOLS_DIR when set, else "hosttools" beside the running
// program (build/bin/hosttools).
QString standInToolsDir();

// Puts `dir` (default standInToolsDir()) first on this process's PATH, once; called at start-up
// so that tools started by name find the stand-ins. Does nothing when the folder doesn't exist.
void prependStandInToolsToPath(const QString &dir = QString());

} // namespace kplatform
