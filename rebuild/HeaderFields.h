// The fields of a rebuilt volume's header that the system's verifier judges beyond the counts the
// rebuild sets: the version that goes with the signature, the mount version a failed repair
// leaves, the next allocation hint and the clump sizes. A field that can't be trusted is set to
// the value the system's own repair takes: the other copy's where that one is valid, else the
// format's default. The special files' sizes, which the verifier never compares but the system
// reads the files by, are those of their blocks.
#pragma once

#include "HfsFormat.h"

namespace headerfields {

// Settles `h` (host order, about to be written to both copies); `other` is the other copy as it
// is on the volume, or null when it is not a valid header.
void settle(hfs::HFSPlusVolumeHeader &h, const hfs::HFSPlusVolumeHeader *other);

} // namespace headerfields
