// The output of the stand-in verify and repair tools, laid out and worded as the system's own
// fsck_hfs and diskutil print it, built from the checker's reports.
//
// The dispatcher (kestrune-hosttool) resolves the device or identifier, runs the check and prints
// `text` to standard output, then exits with `exitCode`.
#pragma once

#include "HfsCheck.h"

#include <string>

namespace hfscheck {

struct ToolOutput {
    std::string text; // complete standard output, every line ended by '\n'
    int exitCode = 0;
};

// fsck_hfs exit codes
constexpr int kFsckOk = 0;      // clean / appears to be OK
constexpr int kFsckDirty = 3;   // -q: not unmounted cleanly
constexpr int kFsckCorrupt = 8; // verify found damage, could not verify, or no HFS signature
// diskutil exit codes
constexpr int kDiskutilOk = 0;
constexpr int kDiskutilFailed = 1;

// "/dev/disk2s2" -> "/dev/rdisk2s2": fsck_hfs names the raw device in its first line.
std::string rawDevicePath(const std::string &devicePath);

// fsck_hfs -q DEVICE: one line "** QUICKCHECK ONLY; FILESYSTEM CLEAN" / "... FILESYSTEM DIRTY" /
// "... NO HFS SIGNATURE FOUND". `quick` is checkVolume(loc, true). A mounted volume without a
// journal is dirty, as on the system, which clears the clean-unmount bit while it is mounted; pass
// the mount state from the host description.
ToolOutput fsckQuickOutput(const CheckReport &quick, bool mounted = false);

// fsck_hfs -n / -fn DEVICE: "** /dev/rdisk2s2 (NO WRITE)", "   Executing fsck_hfs (version
// 540.1-Linux).", the volume kind, the name, the "** Checking ..." steps with the messages found,
// and the verdict line "** The volume NAME appears to be OK." (or "was found corrupt and needs to
// be repaired." / "could not be verified completely."). `shownDevice` is printed as given (pass
// rawDevicePath(...) of the device named on the command line).
ToolOutput fsckVerifyOutput(const std::string &shownDevice, const CheckReport &report);

// diskutil verifyVolume ID: "Started filesystem verification on disk2s2 NAME", the checker's
// lines, the verdict "The volume NAME appears to be OK." and "Finished filesystem verification on
// disk2s2 NAME", or after a fault "Error: -69845: File system verify or repair failed".
ToolOutput diskutilVerifyOutput(const std::string &bsdName, const CheckReport &report);

// diskutil repairVolume ID: "Started filesystem repair on disk2s2 NAME", the first check's lines,
// then, when something was repaired, "Repairing volume." / "Rechecking volume." and the recheck's
// lines; "The volume NAME was repaired successfully." and "Finished filesystem repair on ..." when
// the recheck is clean, otherwise "The volume NAME could not be repaired." and
// "Error: -69845: File system verify or repair failed".
ToolOutput diskutilRepairOutput(const std::string &bsdName, const RepairOutcome &outcome);

} // namespace hfscheck
