// Listing and unpacking the update archive, a ZIP file, without trusting it.
//
// The whole central directory is read and checked before anything is written: every entry must
// lie inside the one top folder, with no absolute path, no "." or ".." component, no name twice,
// nothing below a symbolic link, and every link must point inside the top folder once the
// archive's own links are followed. The entries may hold no more than a bound in all. Unpacking
// then writes each entry exactly as listed: a file whose data inflates to more or less than its
// listed size, or whose checksum is wrong, stops it. Files and folders are created fresh (never
// through a link) and the links come last.
#pragma once

#include <QList>
#include <QString>

namespace kupdate {

// Bounds on what an update may be; tests lower them.
struct UpdateLimits {
    qint64 maxBytes = qint64(1) << 30; // of the archive, and of everything it unpacks to
    int maxEntries = 200000;
};
UpdateLimits &updateLimits();

// A size for the user ("512 KB", "1 GB").
QString SizeText(qint64 bytes);

struct ArchiveEntry {
    QByteArray name; // as stored, "/"-separated; a folder's without its final "/"
    enum Kind { File, Folder, Link } kind = File;
    unsigned mode = 0;  // permission bits
    quint16 method = 0; // 0 stored, 8 deflated
    quint32 crc = 0;
    qint64 packedSize = 0;
    qint64 size = 0;
    qint64 dataOffset = 0; // where the entry's data begins in the archive
    QByteArray linkTarget; // for a link
};

// Reads and checks the archive's listing. `topFolder` is the one folder every entry must lie in
// ("VelmoraKestrune.app"). On refusal *error is a sentence for the user.
bool ListArchive(const QString &zipPath, const QString &topFolder, QList<ArchiveEntry> *entries,
                 QString *error);

// Lists and checks the archive, then unpacks it into `destDir`, an empty private folder.
bool UnpackArchive(const QString &zipPath, const QString &topFolder, const QString &destDir, QString *error);

} // namespace kupdate
