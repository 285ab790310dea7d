// The stand-in verifier: a strict check of an HFS+/HFSX volume (and of a plain HFS volume), and the
// repair of what can be proved right. The tool texts built on it are in VerifyOutput.h.
//
// The passes run in the order the verifier prints them (CheckContext.h has the shared state):
//   header (HfsCheck.cpp, CheckHeader.cpp): primary header, else the alternate ("Volume header needs
//     minor repair"); HFS wrapper; block size and count ("Invalid number of allocation blocks"); the
//     special files' fork data; the journal; each B-tree's header node ("Invalid B-tree node size",
//     "Invalid B-tree header").
//   B-trees (CheckBTree.cpp): descriptors and offsets ("Invalid node structure", "Invalid node
//     height"), key lengths ("Invalid key length"), key order ("Keys out of order"), index keys
//     ("Invalid index key"), sibling links ("Invalid sibling link"), leaf count ("Invalid leaf record
//     count"), map bits and map nodes ("Invalid map node"), free nodes ("Invalid free node count").
//   extents overflow file (CheckExtents.cpp), catalog file and hierarchy (CheckCatalog.cpp), extended
//     attributes (CheckAttributes.cpp), volume bitmap (CheckBitmap.cpp), counts (HfsCheck.cpp),
//     plain HFS (CheckClassic.cpp).
// A fault in a tree's structure ends the check (nothing read through a broken tree is trusted):
// "could not be verified completely" for node size, header, key length and block count faults,
// "needs to be repaired" for the rest. The header's file, folder and free block counts and its
// next catalog ID, and a lost primary header, are the faults repairVolume sets right.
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
        Detail,  // "(4, 318)", "(It should be 5 instead of 6)"  (as is)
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

// Repairs only what can be proved right (file and folder counts, free-block count, the alternate
// header from a sound primary, or the primary from a sound alternate) and rechecks.
RepairOutcome repairVolumeWithLog(const VolumeLocation &loc);

// The report of the check after the repair.
CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething = nullptr);

// Text printed for a verdict's volume name: the name, or one blank when it is unknown.
std::string shownName(const CheckReport &r);

} // namespace hfscheck
