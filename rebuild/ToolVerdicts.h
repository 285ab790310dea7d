// Verdicts read from the system tools' output. A tool prints the volume's name in its lines, and
// a name can hold any text (a key, a verdict, even a line end): a verdict is taken from the
// tool's exit status and from lines whose fixed start says what they are, never from text found
// anywhere in a line.
#pragma once

#include "ToolRunner.h"

#include <QByteArray>
#include <QString>

namespace toolverdict {

// The mount point that `diskutil info` lines give: the value of the last line keyed "Mount
// Point:" (the volume name is printed before it), trimmed; empty when there is none.
QString mountPoint(const QByteArray &infoLines);

// The verifier (`diskutil verifyVolume`, `fsck_hfs -n`) found the volume sound: it ended by
// itself with exit status 0, and the last line that ends with a verdict ("... appears to be OK.",
// "... was found corrupt and needs to be repaired.", "... could not be verified completely.")
// ends with `okText` and a period.
bool verifierFoundOk(const kplatform::ToolResult &run, const QByteArray &output, const QString &okText);

// The verifier printed `message` as a line of its own (indented or not).
bool verifierReported(const QByteArray &output, const QByteArray &message);

} // namespace toolverdict
