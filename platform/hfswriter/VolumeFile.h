// Raw access to a volume's byte range in a file or device: every read and write is checked
// against the range, and a short or failed transfer is an error.
#pragma once

#include "HfsWriter.h"

#include <QString>
#include <cstdint>

namespace hfswriter {

class VolumeFile {
  public:
    VolumeFile() = default;
    ~VolumeFile();
    VolumeFile(const VolumeFile &) = delete;
    VolumeFile &operator=(const VolumeFile &) = delete;

    // Opens the target; a length of 0 takes the range to the end of the file.
    bool open(const VolumeTarget &target, bool writable, QString *error);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint64_t length() const { return m_length; }

    // Positions are volume byte offsets. False when the range leaves the volume or the transfer
    // fails (a failed read leaves the buffer zeroed).
    bool read(uint64_t pos, void *buf, uint64_t len) const;
    bool write(uint64_t pos, const void *buf, uint64_t len) const;
    bool sync() const;
    // Byte size of the whole file or device the volume lies in.
    uint64_t fileSize() const { return m_fileSize; }

  private:
    int m_fd = -1;
    uint64_t m_base = 0;
    uint64_t m_length = 0;
    uint64_t m_fileSize = 0;
};

// Test seam: the n-th following volume write of this process (1 = the next) fails without
// writing; `sticky`: so does every write after it, as on a device that has gone away. 0 switches
// it off.
void setWriteFault(int n, bool sticky = false);

} // namespace hfswriter
