// A volume's byte range in a file or device, opened for the writer from its target: every read
// and write is checked against the range, and a short or failed transfer is an error.
#pragma once

#include "HfsWriter.h"
#include "RawVolume.h"

#include <QString>

namespace hfswriter {

class VolumeFile : public hfs::RawVolume {
  public:
    // Opens the target; a length of 0 takes the range to the end of the file. A range past the
    // end of the file is refused.
    bool open(const VolumeTarget &target, bool writable, QString *error);
};

} // namespace hfswriter
