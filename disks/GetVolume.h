// Volume discovery and naming: the volumes of every block-storage disk of the drive list, read
// from its partition map (Apple map, GPT, MBR with its extended chain, or a bare FAT volume),
// then given their BSD identifiers, mount state and system names.
//
// One GetVol object is made per device load on the device-load thread:
//   GetDisk(); GetVol vol; vol.GetLogicalVolumes();
#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <cstdint>

// One partition found on a GPT or MBR disk while that disk is scanned.
struct PartitionInfo {
    PartitionInfo *next;
    uint64_t startSector;
    uint64_t endSector;   // first sector after the partition
    uint8_t volumeKind;   // 0 HFS Plus, 1 HFSX, 2 FAT, 3 exFAT
    uint8_t mapScheme;    // 2 GPT, 3 MBR
    uint16_t name[32];
};

// The system's name of one medium, by BSD name.
struct VolumeNameInfo {
    uint16_t name[128];
    char bsdName[24];
    uint32_t nameLength;
    VolumeNameInfo *next;
};

// One MBR volume during the MBR pass.
struct MBRSectorInfo {
    uint64_t startSector;
    char bsdName[24];
    char diskPath[128]; // the raw path of its disk, so entries are matched disk by disk
    MBRSectorInfo *next;
};

extern PartitionInfo *StartEfs;
extern PartitionInfo *Efs;
extern uint32_t dwSectorNo;
extern uint32_t dwFirstExtendedOffset;
extern VolumeNameInfo *pVolumeNameStart;
extern VolumeNameInfo *pVolumeNameEnd;
extern MBRSectorInfo *pMBRStart;
extern MBRSectorInfo *pMBREnd;

// Reads the MBR or extended boot record at `sector` and appends its partitions to the
// found-partition list, following extended partitions. True when an entry was taken or followed.
bool ReturnLogicalDrivesInfo(unsigned char *path, unsigned long sector);

namespace kplatform {
class IORegistryObject;
}

// Appends one VolumeNameInfo per medium of the iterator that has a media name; waits for the
// registry to settle first (up to 10 s when wait is not 0, else 1 s).
void GetDisksFromRegistry(const QList<QSharedPointer<const kplatform::IORegistryObject>> &iterator, int wait, int);

class GetVol : public QObject
{
    Q_OBJECT
public:
    GetVol();
    ~GetVol() override;

    // Sets ProgramRunningOnPowerPc from Gestalt 'sysa'; returns the Gestalt result.
    int GetSystemInfo();
    // Scans every block-storage disk, then names the volumes (identifiers, mount state, names).
    void GetLogicalVolumes();
    // Appends the volume records of one whole disk (a DriveInfo*) to the drive list.
    void SearchVolumeStandard(void *disk);

    int GetCorrectNames();
    void FillIdentifierIntoList();
    QString GetAPMVolumeIdentifier(long long start, QString devicePath, unsigned char isIpod);
    QString GetGPTIdentifier(long long start, QString devicePath);
    void GetMBRSectorList();
    void FillMBRIdentifier(QString devicePath);
    void ReplaceMBRIdentifier();
    void ReplaceCorrectNames();

signals:
    void OnLoadingFinish();
};
