// The block-size query: the host description's value for a stand-in disk, the kernel's for a
// real block device.
#include "BlockSize.h"

#include "HostDescription.h"
#include "HostRoot.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kplatform {

namespace {
// Answers the block size of an open descriptor by comparing it with the disks of the host
// description first, and asking the kernel only when none matches and the descriptor is a block
// device. Files are compared by identity, not by name, so a link to a backing file still finds its
// disk. The path overload opens the device under the host root and passes the descriptor on.
bool sameFile(const struct stat &a, const QString &path)
{
    struct stat b;
    if (::stat(QFile::encodeName(path).constData(), &b) != 0)
        return false;
    // Two nodes with different inodes can stand for one device, so block devices are compared by
    // device number.
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace

int getDeviceBlockSize(int fd, uint32_t *blockSize)
{
    struct stat st;
    if (!blockSize || ::fstat(fd, &st) != 0) {
        if (blockSize)
            errno = EBADF;
        else
            errno = EFAULT;
        return -1;
    }
    const HostDescription desc = HostDescription::load();
    for (const HostDisk &d : desc.disks) {
        if (sameFile(st, d.backingPath())) {
            *blockSize = d.blockSize;
            return 0;
        }
    }
    if (S_ISBLK(st.st_mode)) {
        int size = 0;
        if (::ioctl(fd, BLKSSZGET, &size) != 0)
            return -1;
        *blockSize = uint32_t(size);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int getDeviceBlockSize(const QString &devicePath, uint32_t *blockSize)
{
    const int fd = ::open(QFile::encodeName(hostPath(devicePath)).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = getDeviceBlockSize(fd, blockSize);
    // close() may change errno, so the query's value is kept across it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

} // namespace kplatform
