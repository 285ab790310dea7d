// Opening a writer's target as a raw volume.
#include "VolumeFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace hfswriter {

// Opens the target's file and narrows the reads and writes of the base class to the volume's
// range, closing the file again if that range doesn't fit.
bool VolumeFile::open(const VolumeTarget &target, bool writable, QString *error) {
    if (!RawVolume::open(QFile::encodeName(target.path).constData(), writable)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(target.path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const uint64_t size = fileSize();
    // Subtracting avoids the overflow that offset + length could have. For a 1000-byte file and
    // offset 600, length 400 passes and 401 is refused.
    if (target.offset > size || (target.length && target.length > size - target.offset)) {
        if (error)
            *error = QStringLiteral("%1: the volume's range lies past the end").arg(target.path);
        close();
        return false;
    }
    setRange(target.offset, target.length ? target.length : size - target.offset);
    return true;
}

} // namespace hfswriter
