// Raw reads and writes of one volume's byte range in a disk image or device: the one piece of
// code through which the formatter, the tree writer, the rebuild engine and the verifier touch a
// volume's bytes.
//
// Positions are volume byte offsets, and no transfer may leave the volume's range. With a sector
// size above 1 the device only ever sees whole sectors: a range that starts or ends inside a
// sector is read whole and written back whole (read-modify-write), as a disk of 4096-byte
// sectors needs. A short or failed transfer is an error.
#pragma once

#include <cstdint>
#include <functional>

namespace hfs {

// A read-only mapping of part of a volume, unmapped with its owner.
class Mapping {
  public:
    Mapping() = default;
    ~Mapping() { reset(); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    void reset();

  private:
    friend class RawVolume;
    void *m_address = nullptr;
    uint64_t m_length = 0;
};

class RawVolume {
  public:
    RawVolume() = default;
    ~RawVolume();
    RawVolume(const RawVolume &) = delete;
    RawVolume &operator=(const RawVolume &) = delete;

    // Opens a file or device (false with errno set when it can't be). The range is then the
    // whole file, and transfers are not aligned.
    bool open(const char *path, bool writable);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // Byte size of the whole file or device (0 when it can't be told).
    uint64_t fileSize() const { return m_fileSize; }

    // The volume: `length` bytes from byte `base` of the file, taken as given.
    void setRange(uint64_t base, uint64_t length);
    uint64_t base() const { return m_base; }
    uint64_t length() const { return m_length; }
    // Unit of every device transfer: a power of two, 1 for any byte range.
    void setSectorSize(uint32_t bytes) { m_sector = bytes ? bytes : 1; }
    uint32_t sectorSize() const { return m_sector; }

    // False when the range leaves the volume or a transfer is short or fails; a failed read
    // leaves the buffer zeroed where nothing was read.
    bool read(uint64_t pos, void *buf, uint64_t len) const;
    bool write(uint64_t pos, const void *buf, uint64_t len) const;
    bool sync() const;
    // Maps len bytes at pos read-only, without copying them (pages are read as they are first
    // touched); nullptr when the range leaves the volume or can't be mapped.
    const uint8_t *map(uint64_t pos, uint64_t len, Mapping &into) const;

  private:
    bool inRange(uint64_t pos, uint64_t len) const;
    template <typename Whole, typename Part>
    bool bySectors(uint64_t pos, uint64_t len, Whole whole, Part part) const;
    bool readDevice(uint64_t pos, char *buf, uint64_t len) const;
    bool writeDevice(uint64_t pos, const char *buf, uint64_t len) const;

    int m_fd = -1;
    uint64_t m_fileSize = 0;
    uint64_t m_base = 0;
    uint64_t m_length = 0;
    uint32_t m_sector = 1;
};

// Test seams for every RawVolume of the process.
// The n-th following write (1 = the next) fails without writing anything, or after writing its
// first `writtenBytes` (a torn write); `sticky`: so does every write after it, as on a device that
// has gone away. 0 switches it off.
void setWriteFault(int n, bool sticky = false, uint64_t writtenBytes = 0);
// Called with the file byte position and length of every transfer a write hands the device; an
// empty function switches it off.
void setWriteObserver(std::function<void(uint64_t filePos, uint64_t length)> observer);

} // namespace hfs
