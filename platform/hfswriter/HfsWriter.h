// Writing HFS Plus volumes: formatting an empty volume and writing a whole tree of folders, files,
// symbolic links and hard links into a fresh volume, on the format library and the shared B-tree
// builder.
//
// A volume is always written whole: the layout (bitmap, journal, extents, catalog and attributes
// files), the catalog built from the tree in key order, the extents overflow records of forks
// that need more than eight extents, the data, and both volume headers. Changing a volume in
// place is JournalSwitch.h; reading one back is VolumeReader.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hfswriter {

// Where a volume lies: a file or block device and the volume's byte range in it.
struct VolumeTarget {
    QString path;
    uint64_t offset = 0;
    uint64_t length = 0; // bytes of the volume
};

struct FormatOptions {
    QString volumeName = QStringLiteral("untitled");
    bool caseSensitive = false; // HFSX with binary key compare
    bool journaled = false;
    uint32_t blockSize = 4096;    // power of two, 512 to 65536
    uint32_t catalogNodeSize = 0; // 0: 8192 when journaled, else 4096
    uint32_t extentsNodeSize = 4096;
    uint32_t attributesNodeSize = 8192;
    uint64_t journalBytes = 0; // 0: defaultJournalBytes()
    uint32_t sectorSize = 512; // the device's sector, the size of the journal's header
    // The root folder of an empty volume (formatVolume); writeVolume takes the tree's item 0.
    uint32_t rootUid = 0, rootGid = 0;
    uint16_t rootMode = 0755; // permission bits
    uint32_t createDate = 0;  // HFS time of the volume's creation; 0: now
    uint64_t volumeId = 0;    // Finder info [6..7]; 0: a new random one
};

// Bytes of the journal the formatter gives a volume of this size.
uint64_t defaultJournalBytes(uint64_t volumeBytes);

// One item of a tree to write. Item 0 is the root folder (the volume's name is the format's);
// every other item comes after its parent.
struct TreeItem {
    enum Kind : uint8_t { Folder, File, Symlink };
    Kind kind = File;
    uint32_t parent = 0; // index of the parent folder
    QString name;        // POSIX name (":" stands for the "/" of HFS names), any normalisation
    uint32_t uid = 0, gid = 0;
    uint16_t mode = 0; // permission bits (type bits are taken from `kind`)
    uint32_t createDate = 0, modifyDate = 0, changeDate = 0, accessDate = 0; // HFS times; 0: now
    uint64_t size = 0;                                                       // bytes of the data fork (files)
    int32_t linkGroup = -1; // files of one group are hard links to one content (>= 0)
    QByteArray linkTarget;  // symbolic links: the target path, UTF-8
};

// What an item keeps of the HFS metadata a host folder can't hold, carried from the volume it
// was read from to the volume it is written to.
struct ItemExtras {
    bool hasFinderInfo = false;
    uint8_t finderInfo[32] = {}; // userInfo then finderInfo, as on disk
    uint8_t adminFlags = 0, ownerFlags = 0;
    uint32_t createDate = 0; // kept when the host can't record it
    uint32_t textEncoding = 0;
};

struct Tree {
    std::vector<TreeItem> items;
    std::unordered_map<uint32_t, ItemExtras> extras; // by item index
    // The blessed system folder and boot file: item indexes, -1 for none.
    int64_t blessedFolder = -1;
    int64_t bootFile = -1;
};

// Supplies the data of the tree's files while they are written.
class DataSource {
  public:
    virtual ~DataSource() = default;
    // Fills `len` bytes of item `index` from `offset`; false with the reason on a failure.
    virtual bool read(uint32_t index, uint64_t offset, char *buf, size_t len, QString *error) = 0;
    // True when the item's data is all zeros (it is then not read, and not written to a target
    // that reads as zeros already).
    virtual bool zeroFilled(uint32_t index) const {
        (void)index;
        return false;
    }
};

struct WriteOptions {
    // The target is known to read as zeros (a new sparse file): blocks of zeros are not written.
    bool targetZeroed = false;
    // Test seam: each file's data is laid out in pieces of at most this many blocks, with a free
    // block between pieces, so that forks spill into the extents overflow file. 0: contiguous.
    uint32_t fragmentBlocks = 0;
    // Progress of the data written, 0 to 1 (called now and then).
    std::function<void(double)> progress;
};

// Facts of a volume just written.
struct WriteResult {
    uint32_t totalBlocks = 0, freeBlocks = 0;
    uint32_t fileCount = 0, folderCount = 0;
    uint32_t catalogNodes = 0, extentsNodes = 0;
    uint32_t overflowRecords = 0; // extents overflow records written
    std::vector<uint32_t> cnids;  // CNID of each tree item (a hard link: its link file)
};

// Writes a new volume holding `tree` over the target's byte range (the range's old contents are
// lost). False with the reason when the tree can't be written (names that clash in the volume's
// order, too little space, a read or write failure).
bool writeVolume(const VolumeTarget &target, const FormatOptions &format, const Tree &tree, DataSource *data,
                 const WriteOptions &options, QString *error, WriteResult *result = nullptr);

// An empty volume: the root folder alone (owner, group and mode from `format`).
bool formatVolume(const VolumeTarget &target, const FormatOptions &format, QString *error,
                  WriteResult *result = nullptr);

// HFS name of a POSIX name: canonically decomposed as HFS Plus stores names (the ranges the
// format leaves alone kept as they are), ":" turned into "/". Empty when the name is empty.
std::u16string hfsName(const QString &posixName);
// POSIX name of an HFS name: "/" turned into ":".
QString posixName(const std::u16string &hfsName);

// HFS times: seconds since 1904-01-01 GMT.
uint32_t hfsTime(int64_t unixSeconds);
int64_t unixTime(uint32_t hfsSeconds);
uint32_t hfsNow();

} // namespace hfswriter
