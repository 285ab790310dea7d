// The drive list: one DriveInfo record per whole disk, followed by the volumes of each disk.
//
// Records are zero-filled heap blocks owned by the list; GetDisk() frees them all at every
// device load and builds the list again. A record with parentId 0 is a whole disk; any other
// record is a volume (or a free-space area, isFreeSpace) of the disk whose driveId it names.
#pragma once

#include <QString>
#include <cstdint>

struct DriveInfo {
    uint16_t volumeName[128];   // display name, UTF-16, not terminated
    char devicePath[128];       // raw node of the whole disk ("/dev/rdisk1"), NUL-terminated
    char sizeText[32];          // size as shown (GetSizeString), NUL-terminated
    char bsdName[24];           // volume identifier ("disk1s2"), at most 23 characters
    uint64_t startSector;       // first sector, counted from the start of the disk
    uint64_t sectorCount;       // number of sectors
    uint32_t baseSector;        // start of the partition holding an HFS volume (low 32 bits)
    uint32_t diskType;          // disks: 1 block storage, 2 CD, 0 neither
    uint32_t driveId;           // identity within one load (1, 2, 3 ...)
    uint32_t parentId;          // 0 for a whole disk, else the driveId of its disk
    uint32_t sectorSize;        // bytes per sector of the disk
    uint32_t volumeNameLength;  // length of volumeName in bytes
    bool isRemovable;
    uint8_t fileSystemKind;     // volumes: 0 HFS Plus/HFSX, 1 HFS, 2 FAT, 3 exFAT
    bool isIpod;
    bool isStartupVolume;       // mounted at "/"
    bool isFreeSpace;           // a free-space area of an Apple partition map
    uint8_t mapScheme;          // volumes: 1 Apple map, 2 GPT, 3 MBR
    DriveInfo *next;
};

// Kinds of file system in fileSystemKind.
enum : uint8_t { kFsHfsPlus = 0, kFsHfs = 1, kFsFat = 2, kFsExFat = 3 };
// Partition-map schemes in mapScheme.
enum : uint8_t { kMapApple = 1, kMapGpt = 2, kMapMbr = 3 };

// Head of the drive list; null when empty.
extern DriveInfo *pDriveListStart;
// Last whole-disk record appended by GetDisk (volumes are appended behind it).
extern DriveInfo *pDriveListEnd;
// Identity counter; GetDisk sets it to 1, every new record takes it and increments it.
extern uint32_t dwGlobalId;

// Allocates a zero-filled record (not linked).
DriveInfo *NewDriveInfo();
// Frees every record of the drive list and empties it.
void FreeDriveList();

// Rebuilds the drive list with one record per whole medium (the volumes follow from
// GetVol::GetLogicalVolumes()).
void GetDisk();

// Writes the size of count x unit bytes ("465.76 GB") into text (at least 32 bytes).
void GetSizeString(long long count, unsigned char *text, unsigned int unit);

// Convenience readers of the text fields.
QString DriveVolumeName(const DriveInfo *d);
QString DriveDevicePath(const DriveInfo *d);
QString DriveBsdName(const DriveInfo *d);
// First sector of the volume's own structures: an HFS volume's startSector is its first allocation
// block, and its master directory block lies at its partition's start (baseSector).
uint64_t DriveVolumeStart(const DriveInfo *d);
// Stores name (at most 128 UTF-16 units) and its byte length.
void SetDriveVolumeName(DriveInfo *d, const QString &name);
// Copies text into a fixed NUL-terminated field of size bytes (cut to size - 1).
void SetDriveText(char *field, size_t size, const QByteArray &text);
// Finds a record by driveId; null when there is none.
DriveInfo *FindDriveById(uint32_t id);

// Called by GetDisk, on the device-load thread, for a whole medium without a "Size" property;
// it must show the "Size Missing" message on the GUI thread and return when it is closed.
// Without a handler the message goes to the standard error stream.
void SetSizeMissingHandler(void (*handler)());
