// The stand-in verifier: the checks of the system's verifier on an HFS+/HFSX volume (with or without
// an HFS wrapper) and on a plain HFS volume, with its messages and outcomes, and the repair of what
// can be proved right. The tool texts built on it are in VerifyOutput.h.
//
// The passes run in the order the verifier prints them (CheckContext.h has the shared state):
//   header (CheckHeader.cpp): primary and alternate header, HFS wrapper; the journal ("Invalid
//     content in journal", "Journal need to be replayed ..."); the header used, which is the
//     alternate whenever it is valid: block count and size, the special files' extents and sizes
//     ("Invalid extent file PEOF", "Invalid catalog PEOF"), each B-tree's header node ("Invalid
//     B-tree node size"); the volume name and the catalog's first record (CheckCatalog.cpp).
//   B-trees (CheckBTree.cpp): every node read judged ("Invalid record count", "Invalid node
//     structure", "Invalid key length"); a depth-first walk (node kinds and heights, sibling links,
//     keys in order, index keys, child links); leaf count, map chain and bits, unused nodes erased,
//     the header's fields.
//   extents overflow file (CheckExtents.cpp, with the rules of every extent record); catalog file
//     (CheckCatalog.cpp): record lengths, IDs, flags, BSD file types, names (CheckNames.cpp), forks,
//     threads and their counts; multi-linked files and directories (CheckLinks.cpp); the hierarchy
//     walked from the root (valences, what it reaches, HFSX folder counts); extended attributes
//     (CheckAttributes.cpp); overlapped extents and the volume bitmap (CheckBitmap.cpp); the primary
//     header against the counts and the header used, and the wrapper's copies (CheckVolumeInfo.cpp);
//     plain HFS (CheckClassic.cpp).
// A fault after which the volume can't be read on ends the check: "could not be verified
// completely" (a node that can't be read, a record of no known kind or length, a bad ID), or "was
// found corrupt and needs to be repaired" (a B-tree the repair would rebuild). The primary header's
// counts, clump sizes, dates and special files, and a lost primary or alternate header, are the
// faults repairVolume sets right.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfscheck {

// Where the volume lies: a file or block device, and the volume's byte range in it.
struct VolumeLocation {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0; // 0: to the end of the file
};

enum class Verdict {
    Ok,             // "appears to be OK"
    NeedsRepair,    // "was found corrupt and needs to be repaired"
    CouldNotVerify, // "could not be verified completely"
    NoSignature,    // no HFS+/HFSX (or HFS) volume there
};

// One line of the check's log, in the order the verifier prints them.
struct LogLine {
    enum Kind {
        Step,    // "Checking catalog file."             (fsck_hfs prints "** " before it)
        Note,    // "The volume name is NAME"            ("   " before it)
        Message, // "Invalid node structure"             ("   " before it)
        Detail,  // "(4, 318)" (as is), "(It should be 5 instead of 6)"  ("   " before it)
        Problem, // "Problem: b-tree key for ... is out of order."  (as is; a message)
    };
    Kind kind;
    std::string text;
};

struct CheckReport {
    Verdict verdict = Verdict::CouldNotVerify;
    std::string volumeName; // UTF-8, from the catalog's root folder thread; empty when not found
    bool journaled = false;
    bool hfsx = false;
    bool plainHfs = false;     // an HFS master directory block with no embedded volume
    bool wrapped = false;      // HFS+ embedded in an HFS wrapper
    bool cleanUnmount = false; // not marked inconsistent, and journaled or unmounted cleanly (fsck_hfs -q)
    std::vector<std::string> messages; // the checker's messages, in order ("Invalid B-tree node size", ...)
    std::vector<LogLine> log;          // everything the verifier prints between its banner and its verdict
    // What a repair may set right (filled by the check): true when every fault found is one of them.
    bool onlyMinorFaults = false;
};

// Checks the volume. `quick` only looks at the header's clean-unmount and consistency state, as
// fsck_hfs -q does.
CheckReport checkVolume(const VolumeLocation &loc, bool quick = false);

struct RepairOutcome {
    CheckReport first;             // the check before any repair
    std::vector<std::string> done; // what was repaired
    CheckReport after;             // the recheck (equal to `first` when nothing was repaired)
    bool repairedSomething = false;
};

// Repairs only what can be proved right: when the check found nothing but faults of the primary or
// alternate header (counts, next catalog ID, encodings, clump sizes, dates, the special files'
// places, a lost copy), both headers are rewritten from the one the check worked from with what it
// counted; then the volume is checked again.
RepairOutcome repairVolumeWithLog(const VolumeLocation &loc);

// The report of the check after the repair.
CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething = nullptr);

// Text printed for a verdict's volume name: the name, or one blank when it is unknown. Control
// characters are shown as "?" (a newline in a name must not split the verdict's line).
std::string shownName(const CheckReport &r);

// `text` with every control character shown as "?", as one line of output can carry it.
std::string oneLine(std::string text);

} // namespace hfscheck
