// Raw reads and writes inside the volume's byte range; nothing outside it is ever touched.
#include "CheckContext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hfscheck::detail {

VolumeIo::~VolumeIo() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool VolumeIo::open(const VolumeLocation &loc, bool writable) {
    m_fd = ::open(loc.path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    uint64_t size = 0;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = uint64_t(st.st_size);
    } else {
        const off_t end = ::lseek(m_fd, 0, SEEK_END);
        size = end > 0 ? uint64_t(end) : 0;
    }
    if (loc.offset > size)
        return false;
    m_base = loc.offset;
    m_length = size - loc.offset;
    if (loc.length && loc.length < m_length)
        m_length = loc.length;
    return true;
}

void VolumeIo::narrow(uint64_t offset, uint64_t length) {
    if (offset > m_length)
        offset = m_length;
    if (length > m_length - offset)
        length = m_length - offset;
    m_base += offset;
    m_length = length;
}

bool VolumeIo::read(uint64_t offset, void *buf, size_t n) const {
    if (m_fd < 0 || offset > m_length || n > m_length - offset)
        return false;
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        const ssize_t got = ::pread(m_fd, p, n, off_t(m_base + offset));
        if (got <= 0)
            return false;
        p += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

void Mapping::reset() {
    if (address)
        ::munmap(address, length);
    address = nullptr;
    length = 0;
}

const uint8_t *VolumeIo::map(uint64_t offset, size_t n, Mapping &into) const {
    into.reset();
    if (m_fd < 0 || n == 0 || offset > m_length || n > m_length - offset)
        return nullptr;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t at = m_base + offset, start = at / page * page;
    const size_t length = size_t(at - start) + n;
    void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, m_fd, off_t(start));
    if (p == MAP_FAILED)
        return nullptr;
    into.address = p;
    into.length = length;
    return static_cast<const uint8_t *>(p) + (at - start);
}

bool VolumeIo::write(uint64_t offset, const void *buf, size_t n) const {
    if (m_fd < 0 || offset > m_length || n > m_length - offset)
        return false;
    auto *p = static_cast<const uint8_t *>(buf);
    while (n) {
        const ssize_t put = ::pwrite(m_fd, p, n, off_t(m_base + offset));
        if (put <= 0)
            return false;
        p += put;
        offset += uint64_t(put);
        n -= size_t(put);
    }
    return ::fsync(m_fd) == 0;
}

} // namespace hfscheck::detail
