// HFS Plus on-disk format (and what plain HFS needs of its own): structures, constants, big-endian
// field access and key comparison.
//
// The structures mirror the published layout byte for byte (checked below with static_assert);
// on disk every field is big-endian. Code that keeps a structure in host order converts it with
// the swap functions; code that works on raw node buffers uses the be*/put* accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hfs {

// ---- big-endian access on raw buffers ----
inline uint16_t be16(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint16_t((b[0] << 8) | b[1]);
}
inline uint32_t be32(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint64_t be64(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return (uint64_t(be32(b)) << 32) | be32(b + 4);
}
inline void put16(void *p, uint16_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void put32(void *p, uint32_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void put64(void *p, uint64_t v)
{
    put32(p, uint32_t(v >> 32));
    put32(static_cast<uint8_t *>(p) + 4, uint32_t(v));
}

// ---- constants ----
constexpr uint16_t kHFSPlusSigWord = 0x482B; // "H+"
constexpr uint16_t kHFSXSigWord = 0x4858;    // "HX"
constexpr uint16_t kHFSSigWord = 0x4244;     // "BD", HFS master directory block
constexpr uint32_t kVolumeHeaderOffset = 1024; // from the start of the volume
constexpr uint32_t kAlternateHeaderFromEnd = 1024;

enum : uint32_t {
    kHFSRootParentID = 1,
    kHFSRootFolderID = 2,
    kHFSExtentsFileID = 3,
    kHFSCatalogFileID = 4,
    kHFSBadBlockFileID = 5,
    kHFSAllocationFileID = 6,
    kHFSStartupFileID = 7,
    kHFSAttributesFileID = 8,
    kHFSRepairCatalogFileID = 14,
    kHFSBogusExtentFileID = 15,
    kHFSFirstUserCatalogNodeID = 16,
};

// volume attributes
enum : uint32_t {
    kHFSVolumeUnmountedBit = 8,
    kHFSVolumeSparedBlocksBit = 9,
    kHFSVolumeInconsistentBit = 11,
    kHFSVolumeJournaledBit = 13,
    kHFSVolumeUnmountedMask = 1u << 8,
    kHFSVolumeInconsistentMask = 1u << 11,
    kHFSCatalogNodeIDsReusedMask = 1u << 12,
    kHFSVolumeJournaledMask = 1u << 13,
};

// B-tree node kinds
enum : int8_t { kBTLeafNode = -1, kBTIndexNode = 0, kBTHeaderNode = 1, kBTMapNode = 2 };

// B-tree header attributes and key compare types
enum : uint32_t { kBTBadCloseMask = 1u << 0, kBTBigKeysMask = 1u << 1, kBTVariableIndexKeysMask = 1u << 2 };
enum : uint8_t { kHFSCaseFolding = 0xCF, kHFSBinaryCompare = 0xBC };

// catalog record types
enum : int16_t {
    kHFSPlusFolderRecord = 0x0001,
    kHFSPlusFileRecord = 0x0002,
    kHFSPlusFolderThreadRecord = 0x0003,
    kHFSPlusFileThreadRecord = 0x0004,
};

// catalog file flags
enum : uint16_t {
    kHFSFileLockedMask = 0x0001,
    kHFSThreadExistsMask = 0x0002,
    kHFSHasAttributesMask = 0x0004,
    kHFSHasSecurityMask = 0x0008,
    kHFSHasFolderCountMask = 0x0010,
    kHFSHasLinkChainMask = 0x0020,
};

constexpr uint8_t kHFSDataForkType = 0x00;
constexpr uint8_t kHFSResourceForkType = 0xFF;

#pragma pack(push, 1)

struct HFSPlusExtentDescriptor {
    uint32_t startBlock;
    uint32_t blockCount;
};

struct HFSPlusForkData {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    HFSPlusExtentDescriptor extents[8];
};

struct HFSPlusVolumeHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint32_t finderInfo[8];
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;
};

struct BTNodeDescriptor {
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

struct BTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

struct HFSMasterDirectoryBlock {
    uint16_t drSigWord;
    uint32_t drCrDate;
    uint32_t drLsMod;
    uint16_t drAtrb;
    uint16_t drNmFls;
    uint16_t drVBMSt;
    uint16_t drAllocPtr;
    uint16_t drNmAlBlks;
    uint32_t drAlBlkSiz;
    uint32_t drClpSiz;
    uint16_t drAlBlSt;
    uint32_t drNxtCNID;
    uint16_t drFreeBks;
    uint8_t drVN[28];
    uint32_t drVolBkUp;
    uint16_t drVSeqNum;
    uint32_t drWrCnt;
    uint32_t drXTClpSiz;
    uint32_t drCTClpSiz;
    uint16_t drNmRtDirs;
    uint32_t drFilCnt;
    uint32_t drDirCnt;
    uint32_t drFndrInfo[8];
    uint16_t drEmbedSigWord;
    uint16_t drEmbedStartBlock;
    uint16_t drEmbedBlockCount;
    uint32_t drXTFlSize;
    uint16_t drXTExtRec[6];
    uint32_t drCTFlSize;
    uint16_t drCTExtRec[6];
};

// journal info block (big-endian) and journal header (in the journal's own byte order)
struct JournalInfoBlock {
    uint32_t flags;
    uint32_t device_signature[8];
    uint64_t offset;
    uint64_t size;
    uint32_t reserved[32];
};

struct journal_header {
    uint32_t magic;
    uint32_t endian;
    uint64_t start;
    uint64_t end;
    uint64_t size;
    uint32_t blhdr_size;
    uint32_t checksum;
    uint32_t jhdr_size;
};

struct block_info {
    uint64_t bnum;
    uint32_t bsize;
    uint32_t next;
};

struct block_list_header {
    uint16_t max_blocks;
    uint16_t num_blocks;
    uint32_t bytes_used;
    uint32_t checksum;
    uint32_t pad;
    block_info binfo[1];
};

#pragma pack(pop)

static_assert(sizeof(HFSPlusExtentDescriptor) == 8, "extent descriptor");
static_assert(sizeof(HFSPlusForkData) == 80, "fork data");
static_assert(sizeof(HFSPlusVolumeHeader) == 512, "volume header");
static_assert(offsetof(HFSPlusVolumeHeader, fileCount) == 32, "volume header fileCount");
static_assert(offsetof(HFSPlusVolumeHeader, blockSize) == 40, "volume header blockSize");
static_assert(offsetof(HFSPlusVolumeHeader, nextCatalogID) == 64, "volume header nextCatalogID");
static_assert(offsetof(HFSPlusVolumeHeader, allocationFile) == 112, "volume header allocationFile");
static_assert(offsetof(HFSPlusVolumeHeader, extentsFile) == 192, "volume header extentsFile");
static_assert(offsetof(HFSPlusVolumeHeader, catalogFile) == 272, "volume header catalogFile");
static_assert(offsetof(HFSPlusVolumeHeader, attributesFile) == 352, "volume header attributesFile");
static_assert(offsetof(HFSPlusVolumeHeader, startupFile) == 432, "volume header startupFile");
static_assert(sizeof(BTNodeDescriptor) == 14, "node descriptor");
static_assert(sizeof(BTHeaderRec) == 106, "B-tree header record");
static_assert(offsetof(BTHeaderRec, nodeSize) == 18, "header nodeSize");
static_assert(offsetof(BTHeaderRec, totalNodes) == 22, "header totalNodes");
static_assert(offsetof(BTHeaderRec, keyCompareType) == 37, "header keyCompareType");
static_assert(offsetof(HFSMasterDirectoryBlock, drEmbedSigWord) == 124, "MDB embed signature");
static_assert(offsetof(HFSMasterDirectoryBlock, drCTExtRec) == 150, "MDB catalog extents");
static_assert(sizeof(HFSMasterDirectoryBlock) == 162, "MDB");
static_assert(sizeof(JournalInfoBlock) == 180, "journal info block");
static_assert(sizeof(journal_header) == 44, "journal header");
static_assert(sizeof(block_info) == 16, "block info");

// Conversions between on-disk (big-endian) and host order, in place. Applying one twice restores
// the original, so each serves both directions.
void swapVolumeHeader(HFSPlusVolumeHeader &vh);
void swapForkData(HFSPlusForkData &fork);
void swapHeaderRec(BTHeaderRec &rec);
void swapNodeDescriptor(BTNodeDescriptor &nd);
void swapMasterDirectoryBlock(HFSMasterDirectoryBlock &mdb);

// Parses a header from 512 raw bytes into host order.
HFSPlusVolumeHeader readVolumeHeader(const uint8_t *raw);
void writeVolumeHeader(const HFSPlusVolumeHeader &hostOrder, uint8_t *raw);
BTHeaderRec readHeaderRec(const uint8_t *raw);
void writeHeaderRec(const BTHeaderRec &hostOrder, uint8_t *raw);
BTNodeDescriptor readNodeDescriptor(const uint8_t *raw);
void writeNodeDescriptor(const BTNodeDescriptor &hostOrder, uint8_t *raw);

// The bit of the volume header's encodingsBitmap that a record's text encoding needs, as the
// system's verifier computes it: the encoding's low 7 bits, where 0-47 name their own bit and
// every other value bit 0 (so MacFarsi, 140, needs bit 12 and MacUkrainian, 152, bit 24).
inline int encodingsBitmapBit(uint32_t encoding)
{
    const uint32_t e = encoding & 0x7F;
    return e < 48 ? int(e) : 0;
}

// ---- key comparison ----

// Folds one UTF-16 unit as the case-insensitive HFS+ comparison does; ignorable characters fold to 0.
uint16_t foldCase(uint16_t c);

// Case-insensitive comparison of two HFS+ names (-1, 0, +1), ignoring the ignorable characters.
int compareUnicodeFolded(const uint16_t *a, size_t na, const uint16_t *b, size_t nb);
// Binary comparison of two HFSX names, unit by unit.
int compareUnicodeBinary(const uint16_t *a, size_t na, const uint16_t *b, size_t nb);

// Catalog keys: parent ID first, then the name in the volume's order.
int compareCatalogKeys(uint32_t parentA, const uint16_t *nameA, size_t lenA, uint32_t parentB,
                       const uint16_t *nameB, size_t lenB, bool caseSensitive);
// Catalog keys as stored in a node: keyLength(2) parentID(4) nameLength(2) name; lengths are
// checked against the given sizes, a malformed key sorts as an error (returns false in ok).
int compareRawCatalogKeys(const uint8_t *a, size_t aMax, const uint8_t *b, size_t bMax, bool caseSensitive,
                          bool *ok = nullptr);

// Extents overflow keys: fileID, then fork type, then start block.
int compareExtentKeys(uint32_t fileA, uint8_t forkA, uint32_t startA, uint32_t fileB, uint8_t forkB,
                      uint32_t startB);

// ---- plain HFS ----

// Catalog record types of plain HFS (the first byte of a record's data) and record sizes.
enum : uint8_t { kHFSFolderRecord = 1, kHFSFileRecord = 2, kHFSFolderThreadRecord = 3, kHFSFileThreadRecord = 4 };
constexpr size_t kHFSFolderRecordSize = 70;
constexpr size_t kHFSFileRecordSize = 102;
constexpr size_t kHFSThreadRecordSize = 46;
constexpr size_t kHFSMaxNameLength = 31;      // catalog names, in bytes
constexpr uint16_t kHFSCatalogKeyMaximumLength = 37;
constexpr uint16_t kHFSExtentKeyMaximumLength = 7;
constexpr uint32_t kHFSNodeSize = 512;        // both B-trees of a plain HFS volume

// The rank of a Mac Roman character in the order of plain HFS catalog names.
uint8_t macRomanRank(uint8_t c);
// Two plain HFS names (Mac Roman bytes) in catalog order: -1, 0 (equal for the catalog), +1.
int compareMacRomanNames(const uint8_t *a, size_t na, const uint8_t *b, size_t nb);
// Plain HFS catalog keys: parent ID first, then the name.
int compareClassicCatalogKeys(uint32_t parentA, const uint8_t *nameA, size_t lenA, uint32_t parentB,
                              const uint8_t *nameB, size_t lenB);

// ---- names ----
std::u16string toUtf16(const std::string &utf8);
std::string toUtf8(const uint16_t *s, size_t n);

// ---- a fork as a list of extents ----
struct Extent {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};
using ExtentList = std::vector<Extent>;

ExtentList forkExtents(const HFSPlusForkData &hostOrderFork);

} // namespace hfs
