// The master directory block of a plain HFS volume: load and check it, restore it from the
// alternate copy in the volume's second-to-last sector, and build the catalog and extents
// extent lists from it.
//
// The engine's positions cover the whole volume (its first sector is the partition's, where the
// master directory block lies 1024 bytes in); allocation blocks start drAlBlSt sectors into it.
#include "ClassicEngine.h"
#include "BTreeImage.h"
#include "DiskIO.h"
#include "HeaderCopies.h"
#include "ProcessState.h"
#include "RebuildThread.h"

#include <cstring>
#include <vector>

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

bool RebuildThread::IsHfsWrapper(const unsigned char *mdb) const
{
    auto signs = [](const unsigned char *m) {
        const uint16_t sig = hfs::be16(m + 124);
        return sig == hfs::kHFSPlusSigWord || sig == hfs::kHFSXSigWord;
    };
    auto givesExtent = [](const unsigned char *m) { return hfs::be16(m + 128) != 0; };
    // An HFS Plus volume header where the copy places the embedded volume.
    auto plusAt = [&](const unsigned char *m) {
        const qint64 embedded =
            qint64(hfs::be16(m + 28)) * 512 + qint64(hfs::be16(m + 126)) * qint64(hfs::be32(m + 20));
        unsigned char header[512];
        if (!ReadHeaderBytes(embedded + 1024, header))
            return false;
        const uint32_t bs = hfs::be32(header + 40);
        return header[0] == 'H' && (header[1] == '+' || header[1] == 'X') && bs >= 512 && (bs & (bs - 1)) == 0;
    };
    std::vector<const unsigned char *> copies;
    unsigned char other[512] = {};
    for (const unsigned char *m : {mdb, static_cast<const unsigned char *>(other)}) {
        if (m == other && !ReadHeaderBytes(AlternateHeaderByte(), other))
            continue;
        if (m[0] == 'B' && m[1] == 'D')
            copies.push_back(m);
    }
    if (copies.empty())
        return false;
    // An embedded extent that only one copy gives, with neither an embed signature nor an HFS
    // Plus volume behind it, is a damaged field of a plain HFS volume.
    bool everyGivesExtent = true;
    for (const unsigned char *m : copies) {
        if (signs(m) || plusAt(m))
            return true;
        everyGivesExtent = everyGivesExtent && givesExtent(m);
    }
    return everyGivesExtent;
}

bool RebuildThread::FillAllStructureTypesHfs()
{
    // Allocation blocks must also be whole sectors of this disk.
    auto sound = [&](const unsigned char *mdb) {
        return classicengine::mdbIsSound(mdb, quint64(VolumeByteCount())) && hfs::be32(mdb + 20) % SECTSIZE == 0;
    };
    unsigned char raw[512] = {}, alt[512] = {};
    const bool primaryRead = ReadHeaderBytes(PrimaryHeaderByte(), raw);
    if (primaryRead && IsHfsWrapper(raw)) {
        m_bLayoutRefused = true;
        return false;
    }
    const bool primaryOk = primaryRead && sound(raw);
    if (!primaryOk && bStopFlag)
        return true;
    const bool alternateOk = ReadHeaderBytes(AlternateHeaderByte(), alt) && sound(alt);
    if (!primaryOk && !alternateOk)
        return false;
    bool useAlternate = !primaryOk;
    // The volume's geometry (bitmap start, block count and size, first allocation block) never
    // changes after it is made: where two sound copies disagree on it, the primary was damaged.
    auto geometryDiffers = [&] {
        for (const auto &[at, n] : {std::pair<int, int>{14, 2}, {18, 6}, {28, 2}})
            if (std::memcmp(raw + at, alt + at, size_t(n)) != 0)
                return true;
        return false;
    };
    // An extent both copies give, differently: one of them was damaged. (An extent one copy lacks
    // is the catalog grown since the other was written.)
    auto conflict = [&](int at) {
        return std::memcmp(raw + at, alt + at, 4) != 0 && hfs::be16(raw + at + 2) != 0 && hfs::be16(alt + at + 2) != 0;
    };
    // Of those extents, the ones that start with what the volume should hold there: the header
    // node for a file's first extent, a sound node for a later one.
    auto nodesAt = [&](const unsigned char *mdb) {
        int n = 0;
        for (int at : {134, 138, 142, 150, 154, 158}) {
            if (!conflict(at))
                continue;
            const qint64 byte = qint64(hfs::be16(mdb + 28)) * 512 + qint64(hfs::be16(mdb + at)) * hfs::be32(mdb + 20);
            unsigned char node[512];
            quint32 size = 0;
            if (ReadHeaderBytes(byte, node))
                n += at == 134 || at == 150 ? catalogengine::soundHeaderNode(node, sizeof node, &size)
                                            : btree::nodeOffsets(node, sizeof node, nullptr);
        }
        return n;
    };
    bool conflicts = false;
    for (int at : {134, 138, 142, 150, 154, 158})
        conflicts = conflicts || conflict(at);
    if (primaryOk && alternateOk && geometryDiffers())
        useAlternate = true;
    else if (primaryOk && alternateOk && conflicts)
        useAlternate = headercopies::preferAlternate(nodesAt(raw), nodesAt(alt));
    if (useAlternate) {
        // The alternate copy over the primary; the primary's bytes are kept for the undo.
        if (!RestoreHeaderCopy(PrimaryHeaderByte(), alt))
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
