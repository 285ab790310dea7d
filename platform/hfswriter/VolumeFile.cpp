// Raw, range-checked reads and writes of a volume's bytes.
#include "VolumeFile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hfswriter {

namespace {
std::atomic<int> g_writeFault{0};
std::atomic<bool> g_stickyFault{false};
} // namespace

void setWriteFault(int n, bool sticky) {
    g_writeFault = n;
    g_stickyFault = sticky && n > 0;
}

VolumeFile::~VolumeFile() {
    close();
}

bool VolumeFile::open(const VolumeTarget &target, bool writable, QString *error) {
    close();
    m_fd = ::open(QFile::encodeName(target.path).constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(target.path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st {};
    uint64_t size = 0;
    if (::fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        if (::ioctl(m_fd, BLKGETSIZE64, &size) != 0)
            size = 0;
    } else {
        size = uint64_t(st.st_size);
    }
    m_fileSize = size;
    if (target.offset > size || (target.length && target.length > size - target.offset)) {
        if (error)
            *error = QStringLiteral("%1: the volume's range lies past the end").arg(target.path);
        close();
        return false;
    }
    m_base = target.offset;
    m_length = target.length ? target.length : (size > target.offset ? size - target.offset : 0);
    return true;
}

void VolumeFile::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool VolumeFile::read(uint64_t pos, void *buf, uint64_t len) const {
    std::memset(buf, 0, len);
    if (m_fd < 0 || pos > m_length || len > m_length - pos)
        return false;
    auto *p = static_cast<char *>(buf);
    uint64_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(m_fd, p + done, len - done, off_t(m_base + pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += uint64_t(n);
    }
    return true;
}

bool VolumeFile::write(uint64_t pos, const void *buf, uint64_t len) const {
    if (m_fd < 0 || pos > m_length || len > m_length - pos)
        return false;
    if (g_writeFault > 0 && --g_writeFault == 0) {
        if (g_stickyFault)
            g_writeFault = 1;
        return false;
    }
    const auto *p = static_cast<const char *>(buf);
    uint64_t done = 0;
    while (done < len) {
        const ssize_t n = ::pwrite(m_fd, p + done, len - done, off_t(m_base + pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += uint64_t(n);
    }
    return true;
}

bool VolumeFile::sync() const {
    return m_fd >= 0 && ::fsync(m_fd) == 0;
}

} // namespace hfswriter
