// The rules of the system's verifier on a volume's catalog records, its B-tree nodes and its
// bitmap's tail that a rebuilt HFS Plus volume must meet, checked on the volume's bytes without
// the engine or the stand-in verifier: BSD file types by record kind, folder flags, text
// encodings against the header's bitmap, illegal names, hard-link groups (flags, chains, counts,
// dates, empty forks), link counts of ordinary files, unused B-tree nodes erased, bitmap bits past
// the last block clear; and, on a journaled volume, the journal info block held by its file.
#pragma once

#include <QString>
#include <QStringList>

namespace testfix {

// The faults found, one line each ("Invalid BSD file type (id = 23)"); empty when none. `offset`:
// the volume's first byte in the image.
QStringList recordRuleFaults(const QString &imagePath, qint64 offset = 0);

} // namespace testfix
