// The verifier's view of the volume's bytes; nothing outside its range is ever touched.
#include "CheckContext.h"

namespace hfscheck::detail {

// Limits a file or device to the byte range of one volume: open sets the range, narrow shrinks it,
// and write syncs after writing.
bool VolumeIo::open(const VolumeLocation &loc, bool writable) {
    if (!RawVolume::open(loc.path.c_str(), writable))
        return false;
    if (loc.offset > fileSize()) {
        close();
        return false;
    }
    const uint64_t rest = fileSize() - loc.offset;
    // A length of 0, or one reaching past the end, gives everything from the offset on.
    setRange(loc.offset, loc.length && loc.length < rest ? loc.length : rest);
    return true;
}

// The offset counts from the current base, so repeated calls can only shrink the range.
void VolumeIo::narrow(uint64_t offset, uint64_t length) {
    if (offset > this->length())
        offset = this->length();
    if (length > this->length() - offset)
        length = this->length() - offset;
    setRange(base() + offset, length);
}

bool VolumeIo::write(uint64_t offset, const void *buf, size_t n) const {
    return RawVolume::write(offset, buf, n) && sync();
}

} // namespace hfscheck::detail
