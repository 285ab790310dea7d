// The master directory block of a plain HFS volume: load and check it, restore it from the
// alternate copy in the volume's second-to-last sector, and build the catalog and extents
// extent lists from it.
//
// The engine's positions cover the whole volume (its first sector is the partition's, where the
// master directory block lies 1024 bytes in); allocation blocks start drAlBlSt sectors into it.
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "ProcessState.h"
#include "RebuildThread.h"

#include <cstring>

namespace {

ExtentInfo *listFromMdbRecord(const uint8_t *rec)
{
    ExtentInfo *head = nullptr;
    ExtentInfo **tail = &head;
    for (int i = 0; i < 3; ++i) {
        const uint16_t start = hfs::be16(rec + 4 * i), count = hfs::be16(rec + 4 * i + 2);
        if (count == 0)
            break;
        auto *n = new ExtentInfo;
        n->startBlock = start;
        n->blockCount = count;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

} // namespace

bool RebuildThread::FillAllStructureTypesHfs()
{
    // Allocation blocks must also be whole sectors of this disk.
    auto sound = [&](const unsigned char *mdb) {
        return classicengine::mdbIsSound(mdb, quint64(VolumeByteCount())) && hfs::be32(mdb + 20) % SECTSIZE == 0;
    };
    unsigned char raw[512] = {};
    if (!ReadHeaderBytes(PrimaryHeaderByte(), raw) || !sound(raw)) {
        // The alternate copy, written over the primary only when it can be trusted.
        if (bStopFlag)
            return true;
        unsigned char alt[512] = {};
        if (!ReadHeaderBytes(AlternateHeaderByte(), alt) || !sound(alt))
            return false;
        if (!WriteHeaderBytes(PrimaryHeaderByte(), alt))
            return false;
        std::memcpy(raw, alt, sizeof raw);
    }
    std::memcpy(&m_MDB, raw, sizeof m_MDB);
    if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
        Convert_MDB(&m_MDB);
    m_dwBlockSize = m_MDB.drAlBlkSiz;
    m_wSectorsPerBlock = uint16_t(m_MDB.drAlBlkSiz / SECTSIZE);
    m_dwCatalogFileNodeSize = hfs::kHFSNodeSize;
    m_dwExtentFileNodeSize = hfs::kHFSNodeSize;
    // The comparison sheet and the progress figures read the volume's counts from vib.
    vib = classicengine::headerFromMdb(raw);
    FreeExtentList(First_ExtentFile_extent);
    FreeExtentList(First_Catalog_extent);
    First_ExtentFile_extent = listFromMdbRecord(raw + 134);
    First_Catalog_extent = listFromMdbRecord(raw + 150);
    return true;
}
