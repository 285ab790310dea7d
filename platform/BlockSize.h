// The device block-size query (the disk ioctl that gives a raw node's block size).
#pragma once

#include <QString>
#include <cstdint>

namespace kplatform {

// Block size of the device open on `fd`: the host description's blockSize of the disk whose
// backing file it is (512 or 4096), or the kernel's logical block size for a real block device.
// Returns 0, or -1 with errno set (ENOTTY for a file that backs no disk) as the ioctl would.
int getDeviceBlockSize(int fd, uint32_t *blockSize);

// The same for a device path ("/dev/rdisk1", resolved under the host root).
int getDeviceBlockSize(const QString &devicePath, uint32_t *blockSize);

} // namespace kplatform
