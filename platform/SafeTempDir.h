// The program's fixed temporary folder, kept safe: created with mode 0700, refused when it is a
// symbolic link or belongs to another user, and its files opened without following links.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

class QFile;

namespace kplatform {

// Makes sure `dir` (a fixed path such as "/var/tmp/.KZTTemp/", resolved under the host root)
// exists as a real folder owned by this user with mode 0700, creating it (and its parents)
// when missing. On refusal returns false and a message for the user in `error`.
bool ensureSafeTempDir(const QString &dir, QString *error = nullptr);

// open(2) of a file in the temporary folder with O_NOFOLLOW (and O_CLOEXEC): a symbolic link
// planted in place of the file is refused (-1, errno ELOOP). `path` is a fixed or resolved path.
int openNoFollow(const QString &path, int flags, int mode = 0600);

// Opens `file` (its fileName a fixed or resolved path) through openNoFollow with the given Qt
// mode (ReadOnly, WriteOnly|Truncate, Append, ReadWrite, Text flags honoured).
bool openFileNoFollow(QFile &file, QIODevice::OpenMode mode);

// Reads a whole file without following a link; empty when it can't be opened.
QByteArray readFileNoFollow(const QString &path);

// Removes a file (or a link itself, never its target); true when it is gone.
bool removeFileNoFollow(const QString &path);

} // namespace kplatform
