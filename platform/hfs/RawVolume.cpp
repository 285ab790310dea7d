// Raw, range-checked reads and writes of a volume's bytes, in whole sectors where the device
// needs them.
#include "RawVolume.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hfs {

namespace {

std::atomic<int> g_writeFault{0};
std::atomic<bool> g_stickyFault{false};
std::atomic<uint64_t> g_tornBytes{0};
std::function<void(uint64_t, uint64_t)> g_writeObserver;

// True when the next write is to fail (the fault hook counts writes down to it).
bool writeFaults() {
    if (g_writeFault <= 0 || --g_writeFault != 0)
        return false;
    if (g_stickyFault)
        g_writeFault = 1;
    return true;
}

uint64_t deviceSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return uint64_t(st.st_size);
    uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) == 0)
        return size;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? uint64_t(end) : 0;
}

// All len bytes at file byte `at` through pread or pwrite, again after an interruption; false
// when the transfer comes up short or fails.
template <typename Call, typename Byte>
bool transfer(Call call, int fd, Byte *buf, uint64_t len, uint64_t at) {
    for (uint64_t done = 0; done < len;) {
        const ssize_t n = call(fd, buf + done, len - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += uint64_t(n);
    }
    return true;
}

} // namespace

void setWriteFault(int n, bool sticky, uint64_t writtenBytes) {
    g_writeFault = n;
    g_stickyFault = sticky && n > 0;
    g_tornBytes = n > 0 ? writtenBytes : 0;
}

void setWriteObserver(std::function<void(uint64_t, uint64_t)> observer) {
    g_writeObserver = std::move(observer);
}

RawVolume::~RawVolume() {
    close();
}

bool RawVolume::open(const char *path, bool writable) {
    close();
    m_fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_fileSize = deviceSize(m_fd);
    m_base = 0;
    m_length = m_fileSize;
    m_sector = 1;
    return true;
}

void RawVolume::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void RawVolume::setRange(uint64_t base, uint64_t length) {
    m_base = base;
    m_length = length;
}

bool RawVolume::readDevice(uint64_t pos, char *buf, uint64_t len) const {
    return transfer(::pread, m_fd, buf, len, m_base + pos);
}

bool RawVolume::writeDevice(uint64_t pos, const char *buf, uint64_t len) const {
    if (g_writeObserver)
        g_writeObserver(m_base + pos, len);
    return transfer(::pwrite, m_fd, buf, len, m_base + pos);
}

// Splits a volume byte range into runs of whole sectors, whole(pos, done, n), and the sectors it
// covers only in part, part(sector position, sector bytes as read, offset in the sector, done, n);
// done counts the range's bytes before the piece.
template <typename Whole, typename Part>
bool RawVolume::bySectors(uint64_t pos, uint64_t len, Whole whole, Part part) const {
    std::vector<char> sector;
    for (uint64_t done = 0; done < len;) {
        const uint64_t at = pos + done, off = at % m_sector, left = len - done;
        const bool run = off == 0 && left >= m_sector;
        const uint64_t n = run ? left - left % m_sector : std::min<uint64_t>(m_sector - off, left);
        if (!run) {
            sector.resize(m_sector);
            if (!readDevice(at - off, sector.data(), m_sector))
                return false;
        }
        if (!(run ? whole(at, done, n) : part(at - off, sector.data(), off, done, n)))
            return false;
        done += n;
    }
    return true;
}

bool RawVolume::inRange(uint64_t pos, uint64_t len) const {
    return m_fd >= 0 && pos <= m_length && len <= m_length - pos;
}

bool RawVolume::read(uint64_t pos, void *buf, uint64_t len) const {
    std::memset(buf, 0, len);
    if (!inRange(pos, len))
        return false;
    auto *p = static_cast<char *>(buf);
    return bySectors(
        pos, len, [&](uint64_t at, uint64_t done, uint64_t n) { return readDevice(at, p + done, n); },
        [&](uint64_t, const char *sector, uint64_t off, uint64_t done, uint64_t n) {
            std::memcpy(p + done, sector + off, n);
            return true;
        });
}

bool RawVolume::write(uint64_t pos, const void *buf, uint64_t len) const {
    if (!inRange(pos, len))
        return false;
    // A failing write of the test seam puts only its first bytes, if any, on the device.
    const bool fault = writeFaults();
    const uint64_t upto = fault ? std::min<uint64_t>(g_tornBytes, len) : len;
    const auto *p = static_cast<const char *>(buf);
    // A sector the range covers only in part keeps its other bytes.
    const bool written = bySectors(
        pos, upto, [&](uint64_t at, uint64_t done, uint64_t n) { return writeDevice(at, p + done, n); },
        [&](uint64_t at, char *sector, uint64_t off, uint64_t done, uint64_t n) {
            std::memcpy(sector + off, p + done, n);
            return writeDevice(at, sector, m_sector);
        });
    return written && !fault;
}

bool RawVolume::sync() const {
    return m_fd >= 0 && ::fsync(m_fd) == 0;
}

void Mapping::reset() {
    if (m_address)
        ::munmap(m_address, size_t(m_length));
    m_address = nullptr;
    m_length = 0;
}

const uint8_t *RawVolume::map(uint64_t pos, uint64_t len, Mapping &into) const {
    into.reset();
    // Never past the end of the file: a page there can't be read.
    if (m_fd < 0 || len == 0 || len > SIZE_MAX / 2 || !inRange(pos, len) || m_base + pos + len > m_fileSize)
        return nullptr;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t at = m_base + pos, start = at / page * page;
    const uint64_t length = at - start + len;
    void *p = ::mmap(nullptr, size_t(length), PROT_READ, MAP_PRIVATE, m_fd, off_t(start));
    if (p == MAP_FAILED)
        return nullptr;
    into.m_address = p;
    into.m_length = length;
    return static_cast<const uint8_t *>(p) + (at - start);
}

} // namespace hfs
