// New raw disk images with an Apple partition map and a formatted HFS Plus volume.
#include "DiskImage.h"

#include "HfsFormat.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hfswriter {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kMapBlocks = 63;               // the partition map's own partition, from block 1
// Block 0 holds the driver descriptor map and blocks 1 to 63 the partition map, so the volume
// begins at block 64, byte 32768.
constexpr uint32_t kVolumeStart = 1 + kMapBlocks; // first block of the HFS partition

// One partition map entry (a 512-byte block).
void mapEntry(uint8_t *b, uint32_t entries, uint32_t start, uint32_t count, const char *name,
              const char *type, uint32_t status) {
    std::memset(b, 0, kSector);
    b[0] = 'P';
    b[1] = 'M';
    hfs::put32(b + 4, entries);
    hfs::put32(b + 8, start);
    hfs::put32(b + 12, count);
    std::strncpy(reinterpret_cast<char *>(b + 16), name, 32);
    std::strncpy(reinterpret_cast<char *>(b + 48), type, 32);
    hfs::put32(b + 84, count); // data area: the whole partition
    hfs::put32(b + 88, status);
}

QString sysError() {
    return QString::fromLocal8Bit(strerror(errno));
}

} // namespace

VolumeTarget imageVolume(const QString &path, uint64_t imageBytes, ImageLayout layout) {
    if (layout == ImageLayout::None)
        return {path, 0, imageBytes};
    // A 10 MiB image has 20480 blocks, which under SPUD gives offset 32768 and length 20416 * 512
    // = 10452992. An image of 64 blocks or fewer yields length 0 instead of a wrapped difference.
    const uint64_t blocks = imageBytes / kSector;
    return {path, uint64_t(kVolumeStart) * kSector,
            blocks > kVolumeStart ? (blocks - kVolumeStart) * kSector : 0};
}

bool createDiskImage(const QString &path, uint64_t imageBytes, ImageLayout layout, bool overwrite,
                     const FormatOptions &format, QString *error) {
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // A trailing part of a block is dropped, so 1000 bytes become 512.
    imageBytes = imageBytes / kSector * kSector;
    // The partition map stores block counts in 32 bits; the limit applies to both layouts.
    if (imageBytes / kSector > UINT32_MAX)
        return fail(QStringLiteral("the image is too large"));
    const QFileInfo fi(path);
    // exists() follows links and is false for a dangling one, hence the separate isSymLink() test.
    if (!overwrite && (fi.exists() || fi.isSymLink()))
        return fail(QStringLiteral("File exists"));
    if (fi.isDir())
        return fail(QStringLiteral("Is a directory"));
    // The temporary file sits in the destination's folder, since rename() and link() work only
    // within one file system. mkstemp() writes the chosen name into tmpl, which the final step
    // uses.
    QByteArray tmpl = QFile::encodeName(fi.absolutePath() + QStringLiteral("/.") + fi.fileName() +
                                        QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return fail(sysError());
    const QString temp = QFile::decodeName(tmpl);
    auto abandon = [&](const QString &why) {
        QFile::remove(temp);
        return fail(why);
    };
    bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, off_t(imageBytes)) == 0;
    if (ok && layout == ImageLayout::SPUD) {
        const uint32_t blocks = uint32_t(imageBytes / kSector);
        std::vector<uint8_t> head(kSector * 3, 0);
        // Driver descriptor map: signature, block size, block count.
        head[0] = 'E';
        head[1] = 'R';
        hfs::put16(head.data() + 2, kSector);
        hfs::put32(head.data() + 4, blocks);
        // Both entries carry the map's total of 2 entries, and the rest of its 63 blocks stay
        // zero.
        mapEntry(head.data() + kSector, 2, 1, kMapBlocks, "Apple", "Apple_partition_map", 0x3);
        mapEntry(head.data() + 2 * kSector, 2, kVolumeStart, blocks - kVolumeStart, "disk image",
                 format.caseSensitive ? "Apple_HFSX" : "Apple_HFS", 0x40000033);
        ok = ::pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size());
    }
    // errno is read before close(), which may change it.
    const QString why = sysError();
    ::close(fd);
    if (!ok)
        return abandon(why);
    QString formatError;
    // The volume is formatted through the temporary path, so a failure here removes the unfinished
    // image and leaves the destination untouched.
    if (!formatVolume(imageVolume(temp, imageBytes, layout), format, &formatError))
        return abandon(formatError);
    // Without overwrite an existing file wins: link() refuses to replace it.
    const int placed = overwrite ? ::rename(tmpl.constData(), QFile::encodeName(path).constData())
                                 : ::link(tmpl.constData(), QFile::encodeName(path).constData());
    if (placed != 0)
        return abandon(errno == EEXIST ? QStringLiteral("File exists") : sysError());
    // link() leaves the image with two names, so the temporary one goes; after rename() it is
    // already gone.
    if (!overwrite)
        QFile::remove(temp);
    return true;
}

} // namespace hfswriter
