// What a repaired volume is judged by, independently of the engine (with filesWithIntactRecords of
// the test reader): which files a rebuild can't be held to, whether the files that must come back
// did with their content, and whether anything outside the volume's own structures was written.
#pragma once

#include "HfsTestReader.h"
#include "TestFixtures.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace testfix {

// Paths of the healthy volume's files a rebuild can't be held to: those whose data the damage
// changed, and those whose data holds bytes of the volume's structures (`structures`, as
// structureRanges gives them: the journal file holds the journal header).
QStringList filesOutOfScope(const HfsListing &healthy, const QByteArray &healthyBytes,
                            const QByteArray &damagedBytes, const QList<QPair<qint64, qint64>> &structures,
                            qint64 offset = 0);

struct FilesVerdict {
    QStringList missing; // must-have paths not found
    QStringList wrong;   // manifest paths found with other content
    int present = 0;     // manifest paths found
};
// Must-have paths missing from `found`, and manifest paths found with other content (`exempt`
// ones aside).
FilesVerdict judgeFiles(const QMap<QString, ManifestEntry> &manifest, const QStringList &mustHave,
                        const QMap<QString, ManifestEntry> &found, const QStringList &exempt = {});

// The first bytes (as "byte N") that differ between `before` and `after` outside `allowed`
// (structureRanges of the repaired image); at most `limit` of them.
QStringList changesOutside(const QByteArray &before, const QByteArray &after,
                           const QList<QPair<qint64, qint64>> &allowed, int limit = 5);

} // namespace testfix
