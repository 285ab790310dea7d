// The catalog engine's plain HFS pieces. A plain HFS volume goes through the same passes as an
// HFS Plus one: its master directory block stands in for the volume header, its records are read
// into the engine's HFS Plus form (with the HFS record bytes kept behind it) so that the one
// clean-up serves both, and the new trees are written back in HFS's own record formats.
#pragma once

#include "EngineContext.h"

#include <QByteArray>
#include <QString>

namespace classicengine {

// The 512 bytes hold a plain HFS master directory block (not an HFS wrapper: no embed signature,
// no embedded extent).
bool isPlainHfsMdb(const uint8_t *raw512);
// A master directory block (raw, on-disk order) that can be trusted on a volume of `volumeBytes`:
// geometry, bitmap and the catalog and extents files inside the volume.
bool mdbIsSound(const uint8_t *raw512, quint64 volumeBytes);
// A plain HFS master directory block as an HFS Plus header in host order (the counts, block
// geometry, next CNID and the catalog and extents forks), for the engine and the comparison sheet.
hfs::HFSPlusVolumeHeader headerFromMdb(const uint8_t *raw512);

// Looks at the volume: a plain HFS volume sets d.classic and d.allocStart.
void detect(CatalogRebuild::Impl &d, const VolumeGeometry &geo);
// The engine's header, forks and bitmap of a plain HFS volume; opens d.io.
bool loadHeader(CatalogRebuild::Impl &d, const VolumeGeometry &geo, QString *error);

// The catalog's extents (d.catFork, found from d.vh and the overflow records; *complete when they
// hold its whole size) settled: they end before the first overflow extent that holds no catalog
// node, so that noise in an overflow record can't send the new catalog onto another file's
// blocks; and where they then fall short of the primary's size, the alternate master directory
// block's size (same first extents) is taken when the extents hold exactly that, else one
// damaged overflow record of the catalog is mended where exactly one mend completes them.
void settleCatalogFork(CatalogRebuild::Impl &d, bool *complete);

// One HFS catalog or extents leaf record at `off` (ending at or before `end`), in the engine's form.
// A catalog record's name and data go into the record store (threads keep their name only).
bool parseCatalogRecord(const uint8_t *node, quint32 off, quint32 end, bool strict, CatalogRebuild::Impl &d,
                        _CatalogAttributeInfo &r, quint32 *taken);
bool parseExtentRecord(const uint8_t *node, quint32 off, quint32 end, const CatalogRebuild::Impl &d,
                       _ExtentAttributeInfo &r);

// The new catalog's leaf records in HFS key order (d.leafOrder: 2i item i's record, 2i + 1 its
// thread), with the counts of g_rebuildResult. False (and g_rebuildResult.error) when two keys
// are equal.
bool buildCatalogRecords(CatalogRebuild::Impl &d);
// Leaf record k of d.leafOrder in the HFS format (key and record), written at `out`; its length.
size_t leafRecord(const CatalogRebuild::Impl &d, quint32 k, char *out);
// One extents overflow leaf record in the HFS format.
QByteArray extentRecord(const _ExtentAttributeInfo &r);

// The volume bitmap of a rebuilt plain HFS volume as a fork of 512-byte sectors.
ForkMap bitmapFork(const RebuildResult &res, quint32 totalBlocks);
// The master directory block with the counts, free blocks, next CNID and volume name of the new
// catalog, and the fields the system's verifier judges settled (attribute bits, clump sizes) from
// the block itself, else from `alternate512` (the other copy, null when it is no master directory
// block), else the format's defaults.
void updateMdb(uint8_t *raw512, const RebuildResult &res, const uint8_t *alternate512);

} // namespace classicengine
