// The stand-in verifier: a strict check of an HFS+/HFSX volume (and of a plain HFS volume), and the
// repair of what can be proved right. The tool texts built on it are in VerifyOutput.h.
//
// The passes run in the order the verifier prints them (CheckContext.h has the shared state):
//   header (HfsCheck.cpp, CheckHeader.cpp): primary header, else the alternate; HFS wrapper; block
//     size and count ("Invalid number of allocation blocks"); the special files' fork data ("Invalid
//     catalog PEOF"), compared with the alternate header's; the journal; each B-tree's header node
//     ("Invalid B-tree node size", "Invalid B-tree header"); the volume name from the root thread.
//   B-trees (CheckBTree.cpp): root, descriptors and offsets ("Invalid node structure", "Invalid node
//     height", "Invalid index link"), key lengths, key order, index keys, sibling links, leaf count,
//     map bits and map nodes, free nodes.
//   extents overflow file (CheckExtents.cpp); catalog file (CheckCatalog.cpp): records, BSD file
//     types, link counts, forks ("Invalid extent entry", "Incorrect block count for file"), threads;
//     multi-linked files; the hierarchy walked from the root (valences, HFSX folder counts and their
//     flag, volume counts); extended attributes and the has-attributes flag (CheckAttributes.cpp);
//     overlapped extents and the volume bitmap (CheckBitmap.cpp); the header's counts, next catalog
//     ID, encodings and alternate ("Volume header needs minor repair", HfsCheck.cpp); plain HFS
//     (CheckClassic.cpp).
// A fault in a tree's structure ends the check (nothing read through a broken tree is trusted):
// "could not be verified completely" for node size, header, key length, record type and block count
// faults, "needs to be repaired" for the rest. The header's file, folder and free block counts, next
// catalog ID and encodings, a lost primary header, the special files' places and a stale alternate
// header are the faults repairVolume sets right.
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

// Repairs only what can be proved right (file and folder counts, free-block count, next catalog ID,
// encodings, the alternate header from a sound primary, or the primary from a sound alternate) and
// rechecks.
RepairOutcome repairVolumeWithLog(const VolumeLocation &loc);

// The report of the check after the repair.
CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething = nullptr);

// Text printed for a verdict's volume name: the name, or one blank when it is unknown. Control
// characters are shown as "?" (a newline in a name must not split the verdict's line).
std::string shownName(const CheckReport &r);

// `text` with every control character shown as "?", as one line of output can carry it.
std::string oneLine(std::string text);

} // namespace hfscheck
