// System paths handed to the stand-in tools, and the owners of the files behind them.
//
// The image scripts, the permissions jobs and the installer start tools with the system's own
// absolute paths ("/System/Library/...", "/Volumes/NAME/...") and change owners recursively. On
// the real system the host root is "/"; here every such path is resolved under the host root,
// with the kernel's meaning of ".." and symbolic links, and refused when it leaves the root.
//
// Owners: the system's user and group names map to their numeric ids. Run as a normal user, an
// owner the host won't let us set is recorded beside the file (an extended attribute), and
// systemOwner() gives it back, so that it still reaches a disk image written from the tree.
#pragma once

#include <QString>
#include <cstdint>

namespace kplatform {

// Resolves a path a tool was given (a system path such as "/System/Library" or "/Volumes/X/y",
// one already under the host root, or a relative one taken from the current folder) to the
// host's file, with every symbolic link on the way resolved. Refuses, with a message in *error,
// a path that leaves the host root through ".." or a symbolic link. With followLast false a link
// in the last component is left unfollowed (rm, chown -h, lstat-like uses). The file itself need
// not exist; its parent folders need not either.
bool resolveSystemPath(const QString &path, QString *resolved, QString *error, bool followLast = true);

// The system's user and group names and their ids (root 0, wheel 0, staff 20, admin 80, ...),
// then the other accounts of the host's own account files (/private/etc/master.passwd and
// /private/etc/group under the host root). Numeric strings are taken as ids.
bool systemUserId(const QString &name, uint32_t *uid);
bool systemGroupId(const QString &name, uint32_t *gid);

// Sets the owner and group (-1 keeps that one) of a host file without following a final link.
// When the host refuses (not running as root), the ids are recorded beside the file instead.
bool setSystemOwner(const QString &hostFile, int64_t uid, int64_t gid, QString *error);

// The owner and group a file has for the system: the recorded ones when set, else the host's.
bool systemOwner(const QString &hostFile, uint32_t *uid, uint32_t *gid);

} // namespace kplatform
