// Catalog and extents overflow records as raw leaf records (key and data, big-endian), and the
// few fixed values the system gives its special catalog items.
#pragma once

#include "HfsFormat.h"

#include <QByteArray>
#include <cstdint>
#include <string>

namespace hfswriter {

// File types and creators of the format's special files.
constexpr uint32_t kHardLinkFileType = 0x686C6E6B; // 'hlnk'
constexpr uint32_t kHFSPlusCreator = 0x6866732B;   // 'hfs+'
constexpr uint32_t kSymLinkFileType = 0x736C6E6B;  // 'slnk'
constexpr uint32_t kSymLinkCreator = 0x72686170;   // 'rhap'
constexpr uint32_t kJournalFileType = 0x6A726E6C;  // 'jrnl'
// Finder flags
constexpr uint16_t kHasBeenInited = 0x0100;
constexpr uint16_t kNameLocked = 0x1000;
constexpr uint16_t kIsInvisible = 0x4000;
constexpr uint16_t kHasFolderCountMask = 0x0010;

constexpr uint32_t kLastMountedVersion = 0x31302E30;          // '10.0'
constexpr uint32_t kLastMountedVersionJournaled = 0x4846534A; // 'HFSJ'

constexpr uint32_t kJournalInFSMask = 0x00000001;
constexpr uint32_t kJournalOnOtherDeviceMask = 0x00000002;
constexpr uint32_t kJournalNeedInitMask = 0x00000004;

// The hard-link metadata folder: four NULs and "HFS+ Private Data".
std::u16string privateDataFolderName();
const char16_t *const kJournalFileName = u".journal";
const char16_t *const kJournalInfoBlockFileName = u".journal_info_block";

// One folder or file record, in host order, as the record builders take it.
struct CatalogEntry {
    bool folder = false;
    uint32_t cnid = 0;
    uint32_t parent = 0;
    std::u16string name;
    uint16_t flags = 0;
    uint32_t valence = 0;     // folders
    uint32_t folderCount = 0; // folders, with kHasFolderCountMask
    uint32_t createDate = 0, contentModDate = 0, attributeModDate = 0, accessDate = 0, backupDate = 0;
    uint32_t owner = 0, group = 0;
    uint8_t adminFlags = 0, ownerFlags = 0;
    uint16_t mode = 0;
    uint32_t special = 0;  // link count, indirect node number or raw device
    uint8_t info[32] = {}; // userInfo, then finderInfo
    uint32_t textEncoding = 0;
    uint8_t dataFork[80] = {};
    uint8_t resourceFork[80] = {};
};

// keyLength, parentID, name (length and UTF-16BE units).
QByteArray catalogKey(uint32_t parent, const std::u16string &name);
// The folder or file record of `e`, keyed by its parent and name.
QByteArray catalogRecord(const CatalogEntry &e);
// The thread record of `e`, keyed by its own CNID.
QByteArray threadRecord(const CatalogEntry &e);
// Reads a folder or file record back (false when it is neither, or too short).
bool parseCatalogRecord(const uint8_t *rec, size_t len, CatalogEntry *e);

// Raw fork data (80 bytes) from a logical size, clump and up to eight extents.
void putForkData(uint8_t *raw, uint64_t logicalSize, uint32_t clumpSize, uint32_t totalBlocks,
                 const hfs::Extent *extents, size_t count);

// One extents overflow record: its key and eight extent descriptors.
QByteArray extentRecord(uint32_t fileID, uint8_t forkType, uint32_t startBlock, const hfs::Extent *extents,
                        size_t count);

// The journal header of an empty journal (one sector of `sectorSize` bytes, little-endian as on
// an Intel host), and its checksum routine.
QByteArray emptyJournalHeader(uint64_t journalBytes, uint32_t sectorSize);
uint32_t journalChecksum(const uint8_t *p, size_t len);
// A journal info block naming a journal inside the volume (one allocation block).
QByteArray journalInfoBlock(uint64_t journalOffset, uint64_t journalBytes, uint32_t blockSize);

} // namespace hfswriter
