// Raw sector I/O on a device node and the byte-order accessors for on-disk fields.
//
// Every call turns its sector number into a byte position as sector x SECTSIZE (64-bit). The
// path-based calls open and close the device within the call; a "/dev/..." path is resolved
// under the host root (the stand-in layer links <host root>/dev/rdiskN to the disk's backing
// file), any other path is used as given. Reads report nothing and return what read() gave;
// WriteDisk reports "open"/"lseek" failures on stderr and returns true only when every byte
// was written.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdint>

// Bytes per sector of the disk being read or written; 512 at start.
extern unsigned int SECTSIZE;
// The host description names a PowerPC host (set by GetVol::GetSystemInfo from Gestalt
// 'sysa'); it chooses how tool output is captured.
extern std::atomic<bool> ProgramRunningOnPowerPc;
// The byte order this program really runs in. On the system the two coincide; under the
// stand-in host a "powerpc" description runs on a little-endian processor, and on-disk fields
// must still be read in the processor's order, so the byte-order choices test this value.
constexpr bool HostIsBigEndian = Q_BYTE_ORDER == Q_BIG_ENDIAN;

// Host path of a device node: "/dev/..." under the host root, anything else unchanged.
QByteArray ResolveDevicePath(const QByteArray &path);

// Opens a device node (resolved as above) with the given open(2) flags; -1 on failure.
// The caller closes the descriptor. Used for scans that read node after node.
int OpenDrive(const QString &path, int flags);
int OpenDrive(const char *path, int flags);

// Reads length bytes at sector x SECTSIZE into buffer. Result: bytes read, 0 at the end of the
// device, -1 when it can't be opened or read. The rest of the buffer keeps what it held.
int ReadDisk(const unsigned char *path, long long sector, unsigned char *buffer, unsigned int length);
int ReadDisk(const char *path, long long sector, unsigned char *buffer, unsigned int length);
int ReadDiskForUnicode(const QString &path, long long sector, unsigned char *buffer, unsigned int length);
// The same on a descriptor the caller opened and keeps (neither opened nor closed here).
int ReadDiskForUnicode(int fd, long long sector, unsigned char *buffer, unsigned int length);

// Writes length bytes at sector x SECTSIZE. True only when every byte was written.
bool WriteDisk(const unsigned char *path, long long sector, const unsigned char *data, unsigned int length);
bool WriteDisk(const char *path, long long sector, const unsigned char *data, unsigned int length);

// WriteDisk that first checks that the whole write, in sectors of SECTSIZE, lies inside
// [firstSector, endSector) - the sector range of the volume being repaired. A write that would
// leave it is refused (reported on stderr, nothing written, false).
bool WriteDiskInRange(const char *path, long long sector, const unsigned char *data, unsigned int length,
                      unsigned long long firstSector, unsigned long long endSector);

// Test seam: make the n-th following WriteDisk (1 = the next one) fail as a short write
// after writing nothing; 0 switches it off.
void SetDiskWriteFault(int n);

// Byte-reversing accessors (big-endian field into host order on this little-endian host, and
// back again). A null field gives 0.
uint32_t GetDword(const unsigned char *field);
uint16_t GetWord(const unsigned char *field);
uint64_t GetLargeInteger(const unsigned char *field);
// Field stored in the given order (1 big-endian, anything else little-endian); host order out.
uint64_t GetLargeInteger(const unsigned char *field, unsigned char order);
int16_t GetWordValue(const unsigned char *field, unsigned char order);
// Little-endian 32-bit first sector at byte 8 of a 16-byte MBR partition entry.
uint32_t ReturnRelativeSector(const unsigned char *entry);

// In-place conversions of a whole HFS master directory block (162 bytes) or HFS Plus volume
// header (512 bytes); signature, version, names and Finder information stay as stored.
// Converting twice gives back the original bytes.
void Convert_MDB(void *mdb);
void Convert_Vib(unsigned char *vib);
// Swaps the bytes of every 16-bit unit below byteCount in place.
void GetUnicodeStringForPowerPC(unsigned char *text, int byteCount);
