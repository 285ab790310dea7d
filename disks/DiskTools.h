// The disk layer's tool runs and their output files in the temporary folder.
//
// Tools are started by name through the platform's runner (an argument list, never a shell);
// their output goes to files in "/var/tmp/.KZTTemp/" under the host root, opened without
// following links, as the tool output capture of the host asks (appended on an Intel host,
// replaced with the error output on a PowerPC host).
#pragma once

#include <QString>
#include <QStringList>

// Path of a file in the temporary folder: strDestinationPath when set, else
// "/var/tmp/.KZTTemp/" under the host root. The folder is made safe (0700, no link) first.
QString KztTempFile(const QString &name);
// The temporary folder exists and is safe to use.
bool KztTempDirUsable();
// Removes a file of the temporary folder (a missing file is fine).
void RemoveKztFile(const QString &path);
// Lines of a file of the temporary folder; empty when it can't be opened.
QStringList ReadKztLines(const QString &path);
// True when the file can be opened for reading.
bool KztFileReadable(const QString &path);

// A tool's "Key: value" line for `key` ("Mount Point:"): the key starts the line, after leading
// blanks. A line that merely holds the text (a volume name can hold anything) is not one.
bool IsKeyLine(const QString &line, const QString &key);

// Runs a tool with the host's capture mode into outputFile, keeping only lines that contain
// keyFilter when it is given; waits for it. False when it could not be started.
bool RunDiskTool(const QString &program, const QStringList &args, const QString &outputFile,
                 const QString &keyFilter = QString());
// Runs a tool with its standard output appended to outputFile, on any host.
bool RunDiskToolAppend(const QString &program, const QStringList &args, const QString &outputFile,
                       const QString &keyFilter = QString());
// Runs a tool with its standard output and error appended to outputFile.
bool RunDiskToolWithErrors(const QString &program, const QStringList &args, const QString &outputFile);
// Runs a tool with its output on this program's standard output.
bool RunDiskToolEcho(const QString &program, const QStringList &args);
