// The backup of the bytes an in-place change of a volume overwrites (the journal switch): saved
// and flushed, folder included, before the first write, removed once every write has reached the
// volume. A backup still there later belongs to a change that never finished (the process died,
// or the old bytes could not be put back), and is put back before the volume is used again.
//
// A backup file "VolumeBackup-XXXXXX" holds "KZTVOLUMEBACKUP2\n", the absolute path of the file
// or device, "OFFSET LENGTH\n" of the volume in it, "COUNT\n", then COUNT pieces: the volume byte
// position and the length (big-endian, 8 bytes each), then the old bytes.
#pragma once

#include "HfsWriter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace hfswriter {

struct BackupPiece {
    uint64_t pos = 0; // volume byte position
    QByteArray old;   // the bytes there before the change
};

// Writes the backup of `pieces` for `target` into `dir` and flushes it and the folder; *path is
// the new file.
bool saveVolumeBackup(const QString &dir, const VolumeTarget &target, const std::vector<BackupPiece> &pieces,
                      QString *path, QString *error);

// Removes a backup once the change is complete, and flushes its folder.
void removeVolumeBackup(const QString &path);

// Puts back every complete backup in `dir` that names the file or device at `path` (the same file,
// whatever path it was named by), then removes it; one cut short was written before anything of
// its change, and is removed. `restored` lists the backups put back. False, with the
// reason, when one can't be put back: it is kept, and the volume must not be used.
bool restoreVolumeBackups(const QString &path, const QString &dir, QStringList *restored, QString *error);

} // namespace hfswriter
