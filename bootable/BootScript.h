// The image scripts as data: one table per Mac OS X version, read by the build thread's one step
// interpreter (ThreadBootableTool::RunScript).
//
// A table is a text file, bootable/contents/<version>.steps (or a table that several of them
// include), compiled into the program's resources. It reads like the step lists it comes from:
// one line per command, in order.
//
//   # a comment; blank lines are ignored; a line ending in " \" goes on on the next line
//   reserved 10.9                           the version reserved folder's name ({version} below)
//   include 10.8-10.9.steps                 the lines of another table of bootable/contents, read
//                                           here as if they stood in this one (steps that several
//                                           versions share, each version's own marked by its flag)
//   prefix "Copying item from "             the progress prefix in force from here (translated,
//                                           as a text of ThreadBootableTool)
//   plainprefix "Copying reserved items to " the same, for a text that is not translated
//   PROGRESS | TOOL ARGUMENT... | FLAGS     one command
//
// PROGRESS: empty for no progress text; "*" for the prefix in force alone; otherwise the text that
// follows the prefix (a path, written plainly; quotes keep blanks at its ends). The text is sent
// through CopyInfo before the tool starts.
// TOOL ARGUMENT...: the tool as started (a bare name found on PATH, or a full path such as
// /usr/bin/hdiutil) and its arguments, split at blanks; double quotes keep an argument with blanks
// whole ("{common}/Util/Startup Disk.app"). Placeholders, replaced when the step runs, inside any
// argument:
//   {image}      the image file path
//   {name}       m_MountedImageName: the requested volume name before the attach, the mounted
//                name after it
//   {root}       the image root, "/Volumes/" followed by {name}
//   {common}     the common reserved folder (".proddb.bundle" of the executable's bundle)
//   {version}    the version reserved folder ({common}/<reserved>)
//   {bundle}     the outer application bundle; {bundlename} its folder name
// The tool "@emptyfile PATH" is done by the interpreter itself: it makes an empty file.
// FLAGS, separated by blanks, any order:
//   nostop       no stop test after the command (by default one follows every command)
//   texttest     a stop test right after the progress text, before the tool starts
//   trace        the command line goes to standard output first, with no line end
//   create       the image's create command: essential; the new image file gets mode 0600
//   attach       the attach: its output lines that name "/Volumes" go to a private file in the
//                program's temporary folder; then the name lookup sets {name}. A failed attach
//                or an empty name ends the build as failed; a stop request ends it as aborted.
//   append       (with attach) the lines are added at the end of that file rather than
//                replacing what it holds; the file is this build's own and starts empty, so the
//                two differ only in the trace line (">>&" for ">&")
//   essential    a failure of this command ends the build as failed, with the step named
//                (the copies of the system's core folders and the bless)
//   ppc, intel   run only on that kind of host (ProgramRunningOnPowerPc)
//   10.8, ...    a version: the command belongs only to that version's script (several may be
//                given); a command without one belongs to every script that reads it
//   passwd       a copy (ditto or cp: sources, destination) made with every password field of
//                the account files replaced by "*": of the one source, or, with several, of those
//                named master.passwd, passwd or group; the other sources are copied as they are
//   dirdb        a copy of a directory database made without the users' password data
//   empty        the destination made as an empty folder with the source folder's owner, group
//                and mode; nothing of the source's content is copied
// The interpreter reports a passwd, dirdb or empty step as the copy the table names; it performs
// it itself, so that the password data never reaches the image.
//
// Mode and owner changes (chmod, chown, chgrp) of items in the application bundle ({common},
// {version}, {bundle}) are never made to the installed program: the interpreter applies them to
// the copies that later steps make of those items inside the image.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace bootscript {

struct Step {
    QString file; // the included table the step comes from ("" for the version's own)
    int line = 0; // line of that table, for messages
    bool hasProgress = false;
    QString progress; // the text after the prefix ("" with the prefix alone)
    QString prefix;   // the prefix in force
    bool translatePrefix = true;
    QString tool;
    QStringList args; // with placeholders
    bool stopTest = true;
    bool textTest = false;
    bool trace = false;
    bool create = false;
    bool attach = false;
    bool append = false;
    bool essential = false;
    enum class Host { Any, PowerPc, Intel } host = Host::Any;
    enum class Form { Copy, Passwd, DirectoryDatabase, EmptyFolder } form = Form::Copy;
};

struct Script {
    QString version;        // "10.9"
    QString reservedFolder; // the version reserved folder's name ("10.9" for 10.8 too)
    QList<Step> steps;
};

// Parses the table of `version`: commands marked for other versions are left out (with no version,
// every marked command is). False with "line N: reason" (or "FILE line N: reason" in an included
// table) in *error on anything it does not know.
bool parseScript(const QString &text, Script *script, QString *error, const QString &version = QString());

// The versions that have a table, "10.4" to "10.9".
QStringList scriptVersions();

// Reads and parses the table of a version: the one set with setScriptOverride, else the one in the
// resources.
bool loadScript(const QString &version, Script *script, QString *error);

// Makes `text` the table of `version` for this process, in place of the program's own (tests and
// development runs try a script this way); an empty text goes back to the program's table.
void setScriptOverride(const QString &version, const QString &text);

// `arg` with each placeholder ("{root}", ...) that `values` names replaced by its value, in one
// pass: a value is never read again for placeholders, so a name or folder that holds "{name}"
// stays as it is. Text in braces that `values` doesn't name is kept.
QString expandPlaceholders(const QString &arg, const QHash<QString, QString> &values);

// The command line as a shell would take it: arguments with blanks, quotes or shell characters in
// single quotes.
QString shellCommandLine(const QString &tool, const QStringList &args);

} // namespace bootscript
