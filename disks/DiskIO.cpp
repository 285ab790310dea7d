// Raw sector I/O on device nodes and the byte-order accessors.
#include "DiskIO.h"

#include "HostRoot.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Reads and writes runs of bytes at sector positions and turns on-disk fields into host order. The
// path-based calls go through OpenDrive, which maps "/dev/" names under the host root, and then
// share readAt or the write loop in WriteDisk; the descriptor overload goes straight to readAt.
// Reads and writes scale by the global SECTSIZE, so it has to fit the disk before a call is made.
// The accessors and converters work on memory the caller supplies and can't check its length.
unsigned int SECTSIZE = 512;
std::atomic<bool> ProgramRunningOnPowerPc{false};

namespace {

// WriteDisk calls left until one fails on purpose; 0 means that no fault is pending.
std::atomic<int> writeFaultCountdown{0};

inline off_t bytePosition(long long sector)
{
    // Both factors are widened before multiplying: sector 8388608 at 512 bytes is byte 4294967296,
    // which no longer fits in 32 bits.
    return off_t(sector) * off_t(SECTSIZE);
}

// The seek moves the descriptor's own position, so a caller that keeps the descriptor can't rely
// on where it stood before.
int readAt(int fd, long long sector, unsigned char *buffer, unsigned int length)
{
    if (sector < 0 || !buffer)
        return -1;
    if (lseek(fd, bytePosition(sector), SEEK_SET) < 0)
        return -1;
    // Loop over partial reads so a long run is read whole unless the device ends.
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // An error after some data was read gives the count so far, so a caller has to compare
            // the result with length to notice it.
            return done ? int(done) : -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int(done);
}

void reverseInPlace(unsigned char *p, int width)
{
    for (int i = 0, j = width - 1; i < j; ++i, --j)
        std::swap(p[i], p[j]);
}

} // namespace

QByteArray ResolveDevicePath(const QByteArray &path)
{
    if (path.startsWith("/dev/"))
        return QFile::encodeName(kplatform::hostPath(QString::fromUtf8(path)));
    return path;
}

int OpenDrive(const char *path, int flags)
{
    if (!path || !*path)
        return -1;
    const QByteArray resolved = ResolveDevicePath(QByteArray(path));
    // O_CLOEXEC keeps the device from staying open in programs this process starts later.
    return ::open(resolved.constData(), flags | O_CLOEXEC);
}

int OpenDrive(const QString &path, int flags)
{
    return OpenDrive(path.toUtf8().constData(), flags);
}

int ReadDisk(const char *path, long long sector, unsigned char *buffer, unsigned int length)
{
    int fd = OpenDrive(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = readAt(fd, sector, buffer, length);
    ::close(fd);
    return n;
}

int ReadDisk(const unsigned char *path, long long sector, unsigned char *buffer, unsigned int length)
{
    return ReadDisk(reinterpret_cast<const char *>(path), sector, buffer, length);
}

int ReadDiskForUnicode(const QString &path, long long sector, unsigned char *buffer, unsigned int length)
{
    return ReadDisk(path.toUtf8().constData(), sector, buffer, length);
}

int ReadDiskForUnicode(int fd, long long sector, unsigned char *buffer, unsigned int length)
{
    if (fd < 0)
        return -1;
    return readAt(fd, sector, buffer, length);
}

void SetDiskWriteFault(int n)
{
    writeFaultCountdown = n < 0 ? 0 : n;
}

bool WriteDisk(const char *path, long long sector, const unsigned char *data, unsigned int length)
{
    int fd = OpenDrive(path, O_WRONLY);
    if (fd < 0) {
        perror("open");
        return false;
    }
    // Shared advisory lock for as long as the descriptor is open.
    flock(fd, LOCK_SH | LOCK_NB);
    if (sector < 0 || lseek(fd, bytePosition(sector), SEEK_SET) < 0) {
        if (sector < 0)
            errno = EINVAL;
        perror("lseek");
        ::close(fd);
        return false;
    }
    // Counted only once open and seek have succeeded. With 2 set, the first write takes the count
    // to 1 and goes through, the second takes it to 0 and fails, and later writes run normally.
    if (writeFaultCountdown > 0 && --writeFaultCountdown == 0) {
        ::close(fd);
        return false;
    }
    bool ok = data != nullptr || length == 0;
    size_t done = 0;
    while (ok && done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure, since retrying it might never end.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // close can report a delayed write error, so its result counts too.
    if (::close(fd) != 0)
        ok = false;
    return ok && done == length;
}

bool WriteDisk(const unsigned char *path, long long sector, const unsigned char *data, unsigned int length)
{
    return WriteDisk(reinterpret_cast<const char *>(path), sector, data, length);
}

bool WriteDiskInRange(const char *path, long long sector, const unsigned char *data, unsigned int length,
                      unsigned long long firstSector, unsigned long long endSector)
{
    const unsigned long long size = SECTSIZE ? SECTSIZE : 512;
    // Rounded up, so a partly covered sector counts whole: 513 bytes at 512 per sector are 2
    // sectors.
    const unsigned long long sectors = (length + size - 1) / size;
    // sector is known to be at most endSector before the subtraction, which would otherwise wrap
    // round. With firstSector 100 and endSector 200, a write at sector 199 may take 1 sector but
    // not 2.
    if (sector < 0 || (unsigned long long)sector < firstSector || (unsigned long long)sector > endSector
        || sectors > endSector - (unsigned long long)sector) {
        fprintf(stderr, "write refused: sectors %lld..%llu lie outside the volume (%llu..%llu)\n", sector,
                (unsigned long long)sector + sectors, firstSector, endSector);
        return false;
    }
    return WriteDisk(path, sector, data, length);
}

// The first byte is the most significant: 00 01 02 03 gives 66051.
uint32_t GetDword(const unsigned char *field)
{
    if (!field)
        return 0;
    return (uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) | (uint32_t(field[2]) << 8) | field[3];
}

uint16_t GetWord(const unsigned char *field)
{
    if (!field)
        return 0;
    return uint16_t((field[0] << 8) | field[1]);
}

uint64_t GetLargeInteger(const unsigned char *field)
{
    if (!field)
        return 0;
    return (uint64_t(GetDword(field)) << 32) | GetDword(field + 4);
}

uint64_t GetLargeInteger(const unsigned char *field, unsigned char order)
{
    if (!field)
        return 0;
    // On a little-endian host, order 1 needs its bytes reversed and any other order is copied as
    // stored.
    const bool reverse = (order == 1) != HostIsBigEndian;
    if (reverse)
        return GetLargeInteger(field);
    uint64_t v;
    memcpy(&v, field, 8);
    return v;
}

int16_t GetWordValue(const unsigned char *field, unsigned char order)
{
    if (!field)
        return 0;
    const bool reverse = (order == 1) != HostIsBigEndian;
    uint16_t v;
    if (reverse)
        v = GetWord(field);
    else
        memcpy(&v, field, 2);
    // The cast brings back the sign: on a little-endian host, FF FE in order 1 gives -2.
    return int16_t(v);
}

uint32_t ReturnRelativeSector(const unsigned char *entry)
{
    if (!entry)
        return 0;
    if (HostIsBigEndian)
        return GetDword(entry + 8);
    uint32_t v;
    // memcpy is used because the field need not be aligned: the first MBR entry starts at byte
    // 446, which puts this field at byte 454. The stored bytes 3F 00 00 00 give 63.
    memcpy(&v, entry + 8, 4);
    return v;
}

void Convert_MDB(void *mdb)
{
    if (!mdb)
        return;
    auto *b = static_cast<unsigned char *>(mdb);
    // (offset, width) of every converted field; signature, name and Finder information stay.
    static const int fields[][2] = {
        {2, 4},  {6, 4},  {10, 2}, {12, 2}, {14, 2}, {16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 2},
        {30, 4}, {34, 2}, {64, 4}, {68, 2}, {70, 4}, {74, 4}, {78, 4}, {82, 2}, {84, 4}, {88, 4},
        {124, 2}, {126, 2}, {128, 2}, {130, 4}, {146, 4},
    };
    for (const auto &f : fields)
        reverseInPlace(b + f[0], f[1]);
    // The extent records of the extents and catalog files, three start and length pairs each: six
    // 16-bit words at 134..145 and six at 150..161.
    for (int i = 0; i < 6; ++i) {
        reverseInPlace(b + 134 + 2 * i, 2);
        reverseInPlace(b + 150 + 2 * i, 2);
    }
}

void Convert_Vib(unsigned char *vib)
{
    if (!vib)
        return;
    // Seventeen 32-bit fields fill bytes 4..71. The field at 72 is 64 bits wide and must be
    // reversed as a whole; done as two 4-byte halves, the halves would stay in the wrong order.
    for (int off = 4; off < 72; off += 4)
        reverseInPlace(vib + off, 4);
    reverseInPlace(vib + 72, 8);
    // Five fork data records from offset 112; Finder information (80..111) stays.
    for (int fork = 0; fork < 5; ++fork) {
        unsigned char *f = vib + 112 + 80 * fork;
        // Each record is a 64-bit size followed by 32-bit values up to byte 80, so the fifth ends
        // exactly at byte 512 of the header.
        reverseInPlace(f, 8);
        for (int off = 8; off < 80; off += 4)
            reverseInPlace(f + off, 4);
    }
}

void GetUnicodeStringForPowerPC(unsigned char *text, int byteCount)
{
    if (!text)
        return;
    // An odd last byte stays as it is: with byteCount 5, only bytes 0..3 are swapped in pairs.
    for (int i = 0; i + 1 < byteCount; i += 2)
        std::swap(text[i], text[i + 1]);
}
