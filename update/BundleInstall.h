// Putting a new application bundle in place of the installed one without ever leaving the
// program uninstalled: the new bundle is copied into a staging folder beside the target, checked
// there, and the two are swapped by rename; if any step fails, the old bundle goes back.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace kupdate {

// Removes a file, a link or a whole folder tree; links are removed, never followed. True when
// nothing is left at `path`.
bool RemoveTree(const QString &path);

// Installs `newBundle` at `target`. Before the swap the staged copy must verify with
// `publicKey`, so that a copy damaged on the way is never put in place. On failure *error is a
// sentence for the user, and `target` holds exactly what it held before.
bool InstallBundle(const QString &newBundle, const QString &target, const QByteArray &publicKey,
                   QString *error);

// When nothing is at `target`, puts back the bundle an interrupted swap left beside it
// (".NAME.old-XXXXXX"), the first that verifies with `publicKey`. True when one was put back.
bool RestoreLeftoverBundle(const QString &target, const QByteArray &publicKey);

// Tests make single steps fail, to show that a failure at any point leaves the old bundle in
// place. The hook is asked before each step; false makes that step fail (for Exchange: as on a
// file system that can't exchange two names, so that the two renames are used).
enum class InstallStep { CopyEntry, Exchange, MoveOldAside, MoveNewIn };
using InstallFaultHook = std::function<bool(InstallStep step, const QString &path)>;
void setInstallFaultHook(InstallFaultHook hook);

} // namespace kupdate
