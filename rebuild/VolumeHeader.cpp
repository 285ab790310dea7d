// The volume header: load and check it (or the HFS master directory block), restore it from the
// alternate copy or from the journal, and build the four fork extent lists from it.
//
// Positions follow the published layout whatever the sector size: the primary header is the
// 512 bytes at byte 1024 of the volume, the alternate the 512 bytes at 1024 bytes before its
// end, and allocation blocks are the header's own block size. A header copy is written only
// after it passed the same checks as a primary, and only over the two header positions.
#include "RebuildThread.h"

#include "DiskIO.h"
#include "DriveInfo.h"
#include "ProcessState.h"
#include "SafeTempDir.h"

#include <QFile>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// On-disk structures are big-endian; the conversions apply on a little-endian host only. (The
// host description's processor changes how tool output is captured, not the real byte order.)
constexpr bool kHostIsBigEndian = Q_BYTE_ORDER == Q_BIG_ENDIAN;

bool hasPlusSignature(const unsigned char *p)
{
    return p[0] == 'H' && (p[1] == '+' || p[1] == 'X');
}

// Sum of a fork's eight block counts, 64-bit so a damaged header can't wrap it.
uint64_t extentSum(const hfs::HFSPlusForkData &f)
{
    uint64_t s = 0;
    for (const auto &e : f.extents)
        s += e.blockCount;
    return s;
}

// Every extent of the fork lies inside the volume's allocation blocks.
bool extentsInside(const hfs::HFSPlusForkData &f, uint32_t totalBlocks)
{
    for (const auto &e : f.extents) {
        if (uint64_t(e.startBlock) + e.blockCount > totalBlocks)
            return false;
    }
    return true;
}

bool forkIsEmpty(const hfs::HFSPlusForkData &f)
{
    return f.totalBlocks == 0 && f.clumpSize == 0 && extentSum(f) == 0;
}

// Into host order as the engine keeps `vib`, with every logicalSize recomputed from totalBlocks.
hfs::HFSPlusVolumeHeader hostHeader(const unsigned char *raw)
{
    hfs::HFSPlusVolumeHeader h;
    std::memcpy(&h, raw, sizeof h);
    if (!kHostIsBigEndian)
        Convert_Vib(reinterpret_cast<unsigned char *>(&h));
    for (hfs::HFSPlusForkData *f : {&h.catalogFile, &h.extentsFile, &h.allocationFile, &h.attributesFile, &h.startupFile})
        f->logicalSize = uint64_t(f->totalBlocks) * h.blockSize;
    return h;
}

} // namespace

void RebuildThread::MakeULongTwoByteCharPtr(unsigned char *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    hfs::put16(p, v);
}

void RebuildThread::ConvertDWord(unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    hfs::put32(p, v);
}

bool RebuildThread::HeaderIsSound(const hfs::HFSPlusVolumeHeader &h) const
{
    // The signature is kept as stored on disk by the conversion.
    if (!hasPlusSignature(reinterpret_cast<const unsigned char *>(&h.signature)))
        return false;
    // The block size must address whole sectors of this disk (at most 65535 a block).
    const uint32_t bs = h.blockSize;
    if (bs < 512 || (bs & (bs - 1)) != 0 || bs < SECTSIZE || bs / SECTSIZE > 0xFFFF)
        return false;

    // 1. The header's block total matches the volume (the last block may be one sector short).
    const qint64 bytes = VolumeByteCount();
    const uint64_t whole = uint64_t(bytes) / bs;
    const uint64_t rounded = uint64_t(bytes + 512) / bs;
    if (h.totalBlocks != whole && h.totalBlocks != rounded)
        return false;
    if (uint64_t(h.totalBlocks) * bs > uint64_t(bytes) + 512)
        return false;

    // 2. to 5. The system files' forks agree with their extents.
    auto forkOk = [&](const hfs::HFSPlusForkData &f, bool sumTest) {
        if (f.logicalSize == 0 || f.logicalSize / bs != f.totalBlocks)
            return false;
        if (!extentsInside(f, h.totalBlocks))
            return false;
        if (sumTest && (bStopFlag || extentSum(f) != f.totalBlocks))
            return false;
        return true;
    };
    if (!forkOk(h.allocationFile, true) || !forkOk(h.extentsFile, true) || !forkOk(h.catalogFile, false))
        return false;
    // A volume may have no attributes file at all; one that has one must be consistent.
    if (!forkIsEmpty(h.attributesFile) && !forkOk(h.attributesFile, true))
        return false;

    // 6. The startup fork.
    const hfs::HFSPlusForkData &s = h.startupFile;
    return s.logicalSize / bs == s.clumpSize / bs && s.logicalSize / bs == s.totalBlocks
           && extentSum(s) == s.totalBlocks && extentsInside(s, h.totalBlocks);
}

bool RebuildThread::FillVIBAndVerify(qint64 volumeByte)
{
    unsigned char raw[512] = {};
    if (!ReadHeaderBytes(volumeByte, raw) || !hasPlusSignature(raw))
        return false;

    vib = hostHeader(raw);
    const bool sound = HeaderIsSound(vib);
    // The catalog's node size comes from its header node once the header got this far.
    if (sound)
        GetInfoFromCatalogFileHeaderNode();
    return sound;
}

bool RebuildThread::FillMDB(qint64 sector)
{
    std::vector<unsigned char> buf(SECTSIZE, 0);
    if (ReadVolume(sector, buf.data(), SECTSIZE) <= 0)
        return false;
    if (buf[0] != 'B' || buf[1] != 'D')
        return false;
    std::memcpy(&m_MDB, buf.data(), sizeof m_MDB);
    if (!kHostIsBigEndian)
        Convert_MDB(&m_MDB);
    return true;
}

void RebuildThread::GetInfoFromCatalogFileHeaderNode()
{
    std::vector<unsigned char> buf(SECTSIZE, 0);
    qint64 sector;
    if (m_bFileSystem == kFsHfs) {
        if (m_MDB.drAlBlkSiz == 0 || SECTSIZE == 0)
            return;
        sector = qint64(m_MDB.drAlBlSt) + m_dwMdbBaseSector
                 + qint64(m_MDB.drCTExtRec[0]) * (m_MDB.drAlBlkSiz / SECTSIZE);
    } else {
        const qint64 byte = qint64(vib.catalogFile.extents[0].startBlock) * vib.blockSize;
        sector = qint64(m_llStartSector) + byte / SECTSIZE;
    }
    if (ReadVolume(sector, buf.data(), SECTSIZE) <= 0)
        return;
    // The node size drives every node loop of the engine: only the two sizes it knows are taken.
    const uint16_t size = hfs::be16(&buf[32]);
    m_dwCatalogFileNodeSize = (size == 4096 || size == 8192) ? size : 8192;
}

void RebuildThread::BuildExtentLists()
{
    BuildExtentListsFromVib();
}

bool RebuildThread::FillAllStructureTypes()
{
    if (m_bFileSystem == kFsHfs)
        return FillAllStructureTypesHfs();

    const qint64 primary = PrimaryHeaderByte();
    unsigned char raw[512] = {};
    // A master directory block at the header's place: plain HFS (in a partition that names no
    // file system) goes the HFS way; an HFS wrapper's positions are not the engine's, so the
    // wrapper is not touched.
    if (ReadHeaderBytes(primary, raw) && raw[0] == 'B' && raw[1] == 'D') {
        if (hfs::be16(raw + 124) != hfs::kHFSPlusSigWord) {
            m_bFileSystem = kFsHfs;
            return FillAllStructureTypesHfs();
        }
        m_bLayoutRefused = true;
        return false;
    }

    bool sound = FillVIBAndVerify(primary);

    if (!sound) {
        // The alternate header, 1024 bytes before the volume's end.
        if (bStopFlag)
            return true;
        const qint64 alternate = AlternateHeaderByte();
        unsigned char alt[512] = {};
        if (ReadHeaderBytes(alternate, alt) && hasPlusSignature(alt) && FillVIBAndVerify(alternate)) {
            if (!WriteHeaderBytes(primary, alt))
                return false;
            sound = true;
        }
    }

    if (!sound) {
        // The journal.
        if (!CheckifJournaledVolume())
            return false;
        bool found = JournalSearchForVIB(primary);
        if (bStopFlag)
            return true;

        QFile f(VibInfoPath());
        if (kplatform::openFileNoFollow(f, QIODevice::ReadOnly)) {
            const QByteArray data = f.read(512);
            f.close();
            if (data.size() < 512) {
                std::fprintf(stderr, "Error reading file\n");
                found = false;
            } else if (found) {
                // The copy must fit this volume as well as a primary would.
                const hfs::HFSPlusVolumeHeader h = hostHeader(reinterpret_cast<const unsigned char *>(data.constData()));
                if (!hasPlusSignature(reinterpret_cast<const unsigned char *>(data.constData())) || !HeaderIsSound(h)) {
                    std::fprintf(stderr, "Rebuild: the header copy does not fit the volume; nothing written\n");
                    found = false;
                } else {
                    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
                    if (!WriteHeaderBytes(primary, p) || !WriteHeaderBytes(AlternateHeaderByte(), p))
                        return false;
                    vib = h;
                    GetInfoFromCatalogFileHeaderNode();
                }
            }
        } else {
            found = false;
        }
        if (!found)
            return true;
    }

    m_dwBlockSize = vib.blockSize;
    m_wSectorsPerBlock = uint16_t(vib.blockSize / SECTSIZE);
    BuildExtentLists();
    return true;
}

// data: a header of 512 bytes in on-disk order (owned; released here).
void RebuildThread::UpdateVIB(unsigned char *data)
{
    const QString path = VibInfoPath();
    kplatform::removeFileNoFollow(path);
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::WriteOnly | QIODevice::Append)) {
        delete[] data;
        return;
    }
    // The block size the header gives when it is one; 4096 only when it gives none. The result
    // is checked like any header before it is written (FillAllStructureTypes).
    uint32_t bs = hfs::be32(data + 40);
    if (bs < 512 || (bs & (bs - 1)) != 0)
        bs = 4096;
    hfs::put32(data + 40, bs);
    hfs::put32(data + 44, uint32_t(uint64_t(VolumeByteCount()) / bs));
    f.write(reinterpret_cast<const char *>(data), 512);
    f.close();
    delete[] data;
}
