// New disk images: a raw, sparse file holding one HFS Plus volume, alone or in an Apple
// partition map.
#pragma once

#include "HfsWriter.h"

#include <QString>

namespace hfswriter {

enum class ImageLayout {
    None, // the volume is the whole image
    SPUD, // an Apple partition map: the map (63 blocks from block 1), then one Apple_HFS partition
};

// Start and length in bytes of the volume a layout gives an image of `imageBytes`.
VolumeTarget imageVolume(const QString &path, uint64_t imageBytes, ImageLayout layout);

// Makes the image at `path` (mode 0600, sparse), its partition map and its formatted volume. The
// image is written under a temporary name and put in place only when complete; an existing file
// at `path` is replaced only with `overwrite`.
bool createDiskImage(const QString &path, uint64_t imageBytes, ImageLayout layout, bool overwrite,
                     const FormatOptions &format, QString *error);

} // namespace hfswriter
