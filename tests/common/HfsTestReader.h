// Test-only reader of an HFS+/HFSX volume image: walks the catalog B-tree from its header node
// along the leaf chain, resolves each file's data fork through its extents and the extents
// overflow tree, and lists every regular file by path with its size and SHA-256, in the
// manifest's form. It shares no code with the rebuild engine, so it can judge its results.
#pragma once

#include "TestFixtures.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace testfix {

struct HfsListing {
    bool ok = false;
    QString error;                      // why the volume could not be read
    QMap<QString, ManifestEntry> files; // regular files (symbolic links left out), NFC paths
    QStringList folders;                // every folder path (root excluded)
    QMap<QString, quint32> ids;         // the catalog node ID of every folder and file path
    quint32 fileRecords = 0;            // catalog file records, folder records (root excluded)
    quint32 folderRecords = 0;
    quint32 threadRecords = 0;
    // For each listed file: the image byte ranges (offset, length) of its catalog record, of the
    // folder records of its ancestors up to the root's children, of the indirect node file's record
    // (a hard link) and of the extents overflow records of its data fork.
    QMap<QString, QList<QPair<qint64, int>>> recordSpans;
    // The data of the files under the folders asked for (keepContentsUnder), by path.
    QMap<QString, QByteArray> contents;
    // For each listed file: the image byte ranges (offset, length) of its data.
    QMap<QString, QList<QPair<qint64, qint64>>> dataSpans;
};

// Reads the volume that starts at byte `offset` of the image file; keeps the data of the files
// whose paths start with one of `keepContentsUnder` ("private/etc/", "mach_kernel").
HfsListing listHfsVolume(const QString &imagePath, qint64 offset = 0,
                         const QStringList &keepContentsUnder = QStringList());

// Image byte ranges (offset, length) of the volume's own structures, which a directory rebuild
// may write: both volume headers, the journal header, and every extent of the extents overflow,
// catalog, allocation and attributes files (their overflow extents included). volumeBytes 0: to
// the end of the image.
QList<QPair<qint64, qint64>> structureRanges(const QString &imagePath, qint64 offset = 0,
                                             qint64 volumeBytes = 0);

// The leaf records (key and data) of one of the volume's B-trees (3 extents overflow, 4 catalog,
// 8 attributes) along its leaf chain, read through the file's extents (the overflow ones included).
// Empty, with *error set, when the tree can't be read; empty without an error for an empty tree.
QList<QByteArray> treeLeafRecords(const QString &imagePath, quint32 fileId, QString *error = nullptr,
                                  qint64 offset = 0);

// The files a rebuild must bring back after damage: those of `healthy` (the listing of the
// volume before the damage, whose image is `healthyBytes`) whose catalog record and ancestors'
// folder records are byte for byte the same in the damaged image `damagedBytes`.
QStringList filesWithIntactRecords(const HfsListing &healthy, const QByteArray &healthyBytes,
                                   const QByteArray &damagedBytes);

} // namespace testfix
