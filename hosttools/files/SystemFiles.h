// File operations of the stand-in tools that act on system paths (cp, mv, mkdir, rm, chmod,
// chown, chgrp, ditto) and of the image builder's own copies.
//
// A path a tool is given is resolved once, through kplatform::resolveSystemPath, under the host
// root; a path that leaves the root is refused. Below that point a tree is walked without ever
// following a symbolic link (a link inside a copied or changed tree is copied or changed as a link),
// so nothing outside the resolved item is reached. Owners go through kplatform::setSystemOwner /
// systemOwner, so they survive a run as a normal user.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace sysfiles {

// Resolves a tool's path argument (a system path, or one relative to the current folder) to the
// host's file. On refusal, *error reads "PATH: the path leaves the host root" (or the reason).
bool resolveArg(const QString &arg, QString *hostPath, QString *error, bool followLast = true);

// The system path of a resolved host file ("/Volumes/X/a"): the inverse of resolveArg, also when
// the host root is given through a link.
QString systemPath(const QString &hostPath);

// The errors of one tool run, printed as "TOOL: message" lines; the tool fails when any was added.
class Errors {
  public:
    // `quiet`: failures still count but print nothing (the tools' -f).
    explicit Errors(const QString &tool, bool quiet = false) : m_tool(tool), m_quiet(quiet) {}
    void add(const QString &message);
    bool any() const { return m_count > 0; }
    int exitStatus() const { return m_count > 0 ? 1 : 0; }

  private:
    QString m_tool;
    bool m_quiet = false;
    int m_count = 0;
};

// lstat-based kinds; Missing when nothing is there.
enum class Kind { Missing, File, Folder, Link, Other };
Kind kindOf(const QString &hostPath);

struct CopyOptions {
    bool preserve = true;     // modes (set-id bits included), owners and dates, as ditto and cp -p
    bool followLinks = false; // copy what the links in the tree point at (cp -L); each target is
                              // resolved under the host root like an argument
    // Rewrites a regular file's bytes on the way (the image builder's account data); gets the
    // source's host path. Returning false drops the file from the copy.
    std::function<bool(const QString &sourceHost, QByteArray *data)> transform;
};

// Copies the item at `source` (file, link or folder with all it holds) to exactly `dest`. A folder
// is merged into an existing folder at `dest`; a file or link replaces what is at `dest` (never
// written through a link). The parent of `dest` must exist. Errors are added to `errors`; the copy
// goes on with the other items of a tree.
void copyItem(const QString &source, const QString &dest, const CopyOptions &options, Errors &errors);

// Makes `hostPath` and the missing folders above it (mode 0755 for the parents), as ditto does.
bool makeParents(const QString &hostPath, QString *error);

// A mode change: octal ("755", "4755") or symbolic ("u+x,go-w", "a=rX") as chmod takes it.
class ModeChange {
  public:
    bool parse(const QString &spec);
    mode_t apply(mode_t current, bool isFolder) const;

  private:
    bool m_octal = false;
    mode_t m_mode = 0;
    struct Clause {
        mode_t who = 0;
        QChar op;
        QString perms;
    };
    QList<Clause> m_clauses;
};

// chmod of an item (and, recursive, of everything below it; links are left alone, as the host
// can't give a link a mode).
void changeMode(const QString &hostPath, const ModeChange &change, bool recursive, Errors &errors);

// chown/chgrp of an item (-1 keeps); recursive walks the tree without following links and changes
// the links themselves.
void changeOwner(const QString &hostPath, int64_t uid, int64_t gid, bool recursive, Errors &errors);

// Removes an item; a folder only with `recursive`. Never follows a link.
void removeItem(const QString &hostPath, bool recursive, Errors &errors);

// The mode and system owner of an item (lstat); false when it is missing.
bool itemStatus(const QString &hostPath, mode_t *mode, uint32_t *uid, uint32_t *gid);

// Writes `data` to a new or truncated file without following a link at `hostPath`.
bool writeFile(const QString &hostPath, const QByteArray &data, mode_t mode, QString *error);

} // namespace sysfiles
