// The stand-in verifier: a strict check of an HFS+/HFSX volume, and the output of the verify and
// repair tools built on it, worded as the system's own tools word it.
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

struct CheckReport {
    Verdict verdict = Verdict::CouldNotVerify;
    std::string volumeName;            // UTF-8, from the catalog's root folder thread
    bool journaled = false;
    bool hfsx = false;
    bool plainHfs = false;             // an HFS master directory block with no embedded volume
    std::vector<std::string> messages; // the checker's messages, in order ("Invalid B-tree node size", ...)
};

// Checks the volume. `quick` only looks at the header's clean-unmount and consistency state, as
// fsck_hfs -q does.
CheckReport checkVolume(const VolumeLocation &loc, bool quick = false);

// Repairs only what can be proved right (file and folder counts, free-block count); returns the
// report of the check after the repair.
CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething = nullptr);

} // namespace hfscheck
