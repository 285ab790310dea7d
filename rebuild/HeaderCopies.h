// Where a volume header (or a plain HFS master directory block) places the volume's own
// structures, and which of the two header copies to believe when they disagree.
//
// A header whose special files overlap each other or the header sectors would make the
// write-back write one tree over another: such a copy is never used nor written.
#pragma once

#include "HfsFormat.h"

#include <QtGlobal>
#include <functional>
#include <vector>

struct ForkMap;

namespace headercopies {

// Volume bytes [start, end).
struct Range {
    quint64 start = 0;
    quint64 end = 0;
};

// No two non-empty ranges overlap and each lies inside a volume of volumeBytes.
bool disjointInside(std::vector<Range> ranges, quint64 volumeBytes);

// The two header sectors of a volume (bytes 1024 and volumeBytes - 1024, 512 bytes each).
void addHeaders(std::vector<Range> &ranges, quint64 volumeBytes);
// Every extent of a fork, as volume bytes.
void addFork(std::vector<Range> &ranges, const ForkMap &fork);

// An HFS Plus header (host order): its header sectors and the extents of its special files
// neither overlap nor leave the volume.
bool plusLayoutSound(const hfs::HFSPlusVolumeHeader &h, quint64 volumeBytes);
// A plain HFS master directory block (on-disk order): both copies' sectors, the volume bitmap
// and the extents of the catalog and extents files neither overlap nor leave the volume.
bool mdbLayoutSound(const uint8_t *raw512, quint64 volumeBytes);

// The blocks an HFS Plus header's allocation bitmap must mark: those of its header sectors and
// of the special files' extents (as far as they lie inside its blocks).
std::vector<hfs::Extent> plusStructureBlocks(const hfs::HFSPlusVolumeHeader &h, quint64 volumeBytes);
// Whether a bitmap marks every one of `blocks`. `readBytes(first, count, out)` reads bitmap bytes
// and fails where the bitmap does not reach.
bool bitmapMarks(const std::vector<hfs::Extent> &blocks,
                 const std::function<bool(quint64 first, quint64 count, uint8_t *out)> &readBytes);

// Both copies are sound but place the special files differently. Of the B-tree files they place
// differently, `primaryNodes` and `alternateNodes` count those whose first block holds a sound
// B-tree header node under each copy (and, where they place the allocation file differently, one
// more for a copy whose bitmap marks its own structures). The copy that agrees with the volume better is
// believed; where neither can be told from the volume (a damaged header node), the alternate is.
bool preferAlternate(int primaryNodes, int alternateNodes);

} // namespace headercopies
