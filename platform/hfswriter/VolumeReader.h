// Reading a sound HFS Plus volume back: its header, the leaf records of its B-trees along their
// leaf chains, the extents of any fork (the extents overflow records included), and the whole
// tree of folders, files, symbolic links and hard links as the writer takes it.
//
// This reader is for volumes that verify (the tools check first); it refuses what it can't walk
// (a node that isn't sound, a broken leaf chain) rather than guess. Damaged volumes are the
// rebuild engine's business.
#pragma once

#include "HfsFormat.h"
#include "HfsWriter.h"
#include "VolumeFile.h"

#include <QByteArray>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

namespace hfswriter {

class VolumeReader {
  public:
    // Opens the volume and reads its header and extents overflow records.
    bool open(const VolumeTarget &target, QString *error);

    const hfs::HFSPlusVolumeHeader &header() const { return m_vh; }
    const VolumeFile &file() const { return m_file; }
    uint32_t blockSize() const { return m_vh.blockSize; }

    // Every extent of a fork: the eight of its fork data, then those of its overflow records.
    hfs::ExtentList forkExtents(uint32_t fileID, uint8_t forkType, const hfs::HFSPlusForkData &fork) const;
    // The header's fork of a special file (extents, catalog, allocation, attributes), complete.
    hfs::ExtentList specialFork(uint32_t fileID) const;
    // Reads fork bytes through its extents.
    bool readFork(const hfs::ExtentList &extents, uint64_t offset, void *buf, uint64_t len) const;

    // A B-tree file's header record (false when its header node isn't sound).
    bool treeHeader(uint32_t fileID, hfs::BTHeaderRec *header) const;
    // A B-tree file's header record and its leaf records in key order (key and data each).
    bool leafRecords(uint32_t fileID, std::vector<QByteArray> *records, hfs::BTHeaderRec *header,
                     QString *error) const;

  private:
    VolumeFile m_file;
    hfs::HFSPlusVolumeHeader m_vh{};
    // Overflow records by (file ID << 8 | fork type), by the fork block each starts at.
    std::map<uint64_t, std::map<uint32_t, hfs::ExtentList>> m_overflow;
};

// A volume's tree as the writer takes it, with where each file's data lies.
struct VolumeTree {
    Tree tree;                         // item 0 is the root; every item after its parent
    std::vector<hfs::ExtentList> data; // per item: its data fork's extents (a hard link: its indirect node's)
    std::vector<uint32_t> cnids;       // per item
    FormatOptions format;              // the volume's own settings: name, case, journal, sizes, dates, id
    // What the tree can't carry (resource forks, extended attributes, special files, hard links to
    // folders), one line each; those items are left out of the tree.
    QStringList unkept;
};

// The settings of a volume as the writer takes them: block and node sizes, case sensitivity,
// journal and its size, creation date and volume identifier (the name is left as it is).
bool readVolumeFormat(const VolumeReader &reader, FormatOptions *format);

// Reads the whole tree of a volume (the journal files and the hard-link metadata are the
// volume's own and are left out).
bool readVolumeTree(const VolumeTarget &target, VolumeTree *out, QString *error);

// Reads the tree's file data from the volume it came from.
std::unique_ptr<DataSource> volumeDataSource(const VolumeTarget &target, const VolumeTree &tree);

} // namespace hfswriter
