// Switching a volume's journal on or off in place.
//
// Enabling allocates the journal info block and one contiguous run for the journal, adds the
// files ".journal_info_block" and ".journal" (hidden, name locked) with their threads to the
// catalog, sets the journaled attribute and the header's journal info block, and writes an empty
// journal. Disabling refuses a journal that still holds transactions, removes the two files and
// frees their blocks, and clears the attribute.
//
// The catalog is rebuilt whole from its records (by the shared B-tree builder) into its own fork.
// Everything that will be overwritten is first read and saved to a backup file (VolumeBackup.h);
// a write that fails puts the old bytes back, so the volume is never left half changed. A backup
// an interrupted switch left in the backup folder is put back before the volume is read.
#pragma once

#include "HfsWriter.h"

#include <QString>

namespace hfswriter {

struct JournalOptions {
    QString backupDir;         // where the backup of the overwritten bytes is kept while writing
    uint64_t journalBytes = 0; // 0: defaultJournalBytes() of the volume
    uint32_t sectorSize = 512; // the device's sector: the journal header's size
};

enum class JournalStatus {
    Changed,     // the journal was switched
    AlreadySo,   // the volume was already journaled (enable) or not (disable)
    NoSpace,     // no contiguous free run for the journal
    CatalogFull, // the catalog file has no room for the journal files' records
    NotEmpty,    // the journal holds transactions that were never replayed
    NameTaken,   // the root holds an item by a journal file's name that is not a journal file
    Failed,      // unreadable volume, or a write failed (and the old bytes were put back)
};

JournalStatus enableJournal(const VolumeTarget &target, const JournalOptions &options, QString *error);
JournalStatus disableJournal(const VolumeTarget &target, const JournalOptions &options, QString *error);

} // namespace hfswriter
