// The volume header from the journal: find the journal info block and the journal header, walk
// the chain of block lists, and copy the newest journaled block that holds a volume header into
// "VIBInfo". Without such a copy the current header is stamped with the volume's block total.
//
// The search is bounded: the journal info block is taken from the block numbers that either
// header still gives, else looked for in the first part of the volume, read in large pieces;
// every position of the journal is kept inside the journal, and the journal inside the volume.
// Each block list is read only within the bytes its header says it uses (where the chain's next
// list starts), so a journal of damaged headers is read a few times at most, never once a list.
#include "RebuildThread.h"

#include "DiskIO.h"
#include "ProcessState.h"
#include "SafeTempDir.h"

#include <QFile>
#include <algorithm>
#include <cstring>
#include <vector>

std::atomic<bool> GotVIB{false};
std::atomic<bool> bCheckOutLoop{false};
std::atomic<bool> m_bCheckJournalVIB{false};
QStringList m_strListTempFilePath;
std::atomic<unsigned char> m_bFileSystem{0};

namespace {

constexpr uint32_t kJournalMagic = 0x4a4e4c78;
// How far into the volume a journal info block is looked for when no header names it.
constexpr qint64 kJibSearchBytes = qint64(128) << 20;
constexpr qint64 kReadPiece = qint64(1) << 20;
// The largest journaled block or block list header taken into memory.
constexpr uint32_t kMaxJournalPiece = 16u << 20;

uint16_t le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool isBlockListHeader(const unsigned char *p)
{
    return p[0] == 0xFF && (p[1] == 0x03 || p[1] == 0x07);
}

bool hasPlusSignature(const unsigned char *p)
{
    return p[0] == 'H' && (p[1] == '+' || p[1] == 'X');
}

// The journal being read: disk sectors of its header and of the end of its buffer.
struct JournalBounds {
    qint64 headerSector = 0;
    qint64 endSector = 0; // first sector past the journal
};
thread_local JournalBounds g_journal;

// Journal sectors through a window of up to a read piece: a walk over many small block lists
// reads the journal in large pieces, not a sector at a time. The window moves to cover what is
// asked, ahead of it for a walk forward, behind it for one backward; never outside the journal
// when the request itself lies inside it.
class JournalWindow
{
public:
    explicit JournalWindow(const RebuildThread &t) : m_t(t) {}

    // `bytes` (a multiple of the sector size) at `sector`; nullptr when they can't be read.
    // Valid until the next call.
    const unsigned char *read(qint64 sector, qint64 bytes, bool backward)
    {
        const qint64 ss = qint64(SECTSIZE);
        if (bytes <= 0 || ss == 0)
            return nullptr;
        if (m_first >= 0 && sector >= m_first && (sector - m_first) * ss + bytes <= qint64(m_buf.size()))
            return m_buf.data() + (sector - m_first) * ss;
        const qint64 need = (bytes + ss - 1) / ss;
        const qint64 span = std::max(need, kReadPiece / ss);
        qint64 first = backward ? std::max(g_journal.headerSector, sector + need - span) : sector;
        qint64 last = std::min(first + span, g_journal.endSector);
        first = std::min(first, sector);
        last = std::max(last, sector + need);
        m_buf.assign(size_t((last - first) * ss), 0);
        if (m_t.ReadVolume(first, m_buf.data(), unsigned(m_buf.size())) != int(m_buf.size())) {
            first = sector;
            m_buf.assign(size_t(need * ss), 0);
            if (m_t.ReadVolume(sector, m_buf.data(), unsigned(m_buf.size())) != int(m_buf.size())) {
                m_first = -1;
                return nullptr;
            }
        }
        m_first = first;
        return m_buf.data() + (sector - first) * ss;
    }

private:
    const RebuildThread &m_t;
    qint64 m_first = -1;
    std::vector<unsigned char> m_buf;
};

// Takes the first 512 bytes of a header file into vib (host order, fork sizes recomputed).
bool loadVibFrom(const QString &path)
{
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::ReadOnly))
        return false;
    const QByteArray data = f.read(512);
    if (data.size() != 512)
        return false;
    hfs::HFSPlusVolumeHeader h;
    std::memcpy(&h, data.constData(), 512);
    if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
        Convert_Vib(reinterpret_cast<unsigned char *>(&h));
    for (hfs::HFSPlusForkData *fk : {&h.catalogFile, &h.extentsFile, &h.allocationFile, &h.attributesFile, &h.startupFile})
        fk->logicalSize = uint64_t(fk->totalBlocks) * h.blockSize;
    vib = h;
    return true;
}

} // namespace

bool RebuildThread::JournalSearchForVIB(qint64 primaryByte)
{
    m_bJournalCopyMissing = true;
    g_journal = JournalBounds();
    // Only a copy taken in this pass may be written over this volume.
    kplatform::removeFileNoFollow(VibInfoPath());

    JournalInfoBlockData(qint64(m_llStartSector) + 8 * 512 / SECTSIZE);

    bool answer = false;
    if (!bStopFlag)
        answer = loadVibFrom(VibInfoPath());

    if (!bStopFlag && m_bJournalCopyMissing) {
        if (!VerifyVolume()) {
            emit NotVerifyOk();
        } else {
            // Stamp the block total onto the current header. A header copy without an HFS Plus
            // signature has nothing worth keeping; the alternate stands in for a primary that
            // can't be read.
            unsigned char raw[512] = {};
            bool have = ReadHeaderBytes(primaryByte, raw) && hasPlusSignature(raw);
            if (!have)
                have = ReadHeaderBytes(AlternateHeaderByte(), raw) && hasPlusSignature(raw);
            if (have) {
                auto *data = new unsigned char[512];
                std::memcpy(data, raw, 512);
                UpdateVIB(data);
                answer = loadVibFrom(VibInfoPath());
            }
        }
    }
    return answer;
}

void RebuildThread::JournalInfoBlockData(qint64 firstSector)
{
    const qint64 volBytes = VolumeByteCount();
    std::vector<qint64> candidates; // volume byte positions of possible journal info blocks

    // The journal info block that either header names.
    for (qint64 at : {PrimaryHeaderByte(), AlternateHeaderByte()}) {
        unsigned char raw[512] = {};
        if (!ReadHeaderBytes(at, raw) || !hasPlusSignature(raw))
            continue;
        const uint32_t block = hfs::be32(raw + 12);
        const uint32_t bs = hfs::be32(raw + 40);
        if (block == 0 || bs < 512 || (bs & (bs - 1)) != 0)
            continue;
        const qint64 pos = qint64(block) * bs;
        if (pos + 512 <= volBytes && pos % SECTSIZE == 0
            && std::find(candidates.begin(), candidates.end(), pos) == candidates.end())
            candidates.push_back(pos);
    }

    auto tryJib = [&](const unsigned char *s) -> bool {
        const uint32_t flags = hfs::be32(s);
        if (flags < 1 || flags > 3)
            return false;
        if (!((s[8] == 0 && s[9] == 0) || (s[8] == 'Z' && s[9] == 'Z')))
            return false;
        const uint64_t offset = hfs::be64(s + 36);
        if (offset == 0 || s[4] != 0 || s[5] != 0)
            return false;
        if (offset % SECTSIZE != 0 || qint64(offset) + 512 > volBytes)
            return false;

        const qint64 h = qint64(m_llStartSector) + qint64(offset / SECTSIZE);
        std::vector<unsigned char> jh(SECTSIZE, 0);
        if (ReadVolume(h, jh.data(), SECTSIZE) != int(SECTSIZE))
            return false;
        if (le32(jh.data()) != kJournalMagic)
            return false;

        const uint64_t end = le64(jh.data() + 16);
        const uint64_t size = le64(jh.data() + 24);
        const uint32_t blhdrSize = le32(jh.data() + 32);
        const uint32_t jhdrSize = le32(jh.data() + 40);
        const uint64_t room = uint64_t(volBytes) - offset;
        if (size == 0 || size > room || jhdrSize == 0 || jhdrSize % SECTSIZE != 0 || jhdrSize >= size
            || blhdrSize < 32 || blhdrSize % SECTSIZE != 0 || blhdrSize > std::min<uint64_t>(size, kMaxJournalPiece)
            || end > size)
            return false;

        g_journal.headerSector = h;
        g_journal.endSector = h + qint64(size / SECTSIZE);
        m_llJournalEndSector = h + end / SECTSIZE;
        BlockListhdr(static_cast<unsigned long>(h + jhdrSize / SECTSIZE));
        GetStrToUpdate(blhdrSize);
        return true;
    };

    for (qint64 pos : candidates) {
        if (bStopFlag)
            return;
        std::vector<unsigned char> s(SECTSIZE, 0);
        if (ReadVolume(qint64(m_llStartSector) + pos / SECTSIZE, s.data(), SECTSIZE) != int(SECTSIZE))
            continue;
        if (tryJib(s.data()))
            return;
    }

    // No header names a usable journal: look through the first part of the volume.
    const qint64 firstByte = (firstSector - qint64(m_llStartSector)) * SECTSIZE;
    const qint64 limit = std::min(volBytes, kJibSearchBytes);
    std::vector<unsigned char> piece;
    for (qint64 at = std::max<qint64>(0, firstByte); at < limit && !bStopFlag; at += kReadPiece) {
        const qint64 len = std::min(kReadPiece, limit - at);
        piece.assign(size_t(len), 0);
        const int got = ReadVolume(qint64(m_llStartSector) + at / SECTSIZE, piece.data(), unsigned(len));
        if (got <= 0)
            return;
        for (qint64 o = 0; o + qint64(SECTSIZE) <= got && !bStopFlag; o += SECTSIZE) {
            if (std::find(candidates.begin(), candidates.end(), at + o) != candidates.end())
                continue;
            if (tryJib(piece.data() + o))
                return;
        }
    }
}

void RebuildThread::BlockListhdr(unsigned long firstSector)
{
    const qint64 first = qint64(firstSector);
    const qint64 end = g_journal.endSector;
    std::vector<unsigned char> piece;
    const qint64 perPiece = kReadPiece / SECTSIZE;
    for (qint64 s = first; s < end && !bStopFlag; s += perPiece) {
        const qint64 n = std::min(perPiece, end - s);
        piece.assign(size_t(n * SECTSIZE), 0);
        const int got = ReadVolume(s, piece.data(), unsigned(n * SECTSIZE));
        if (got <= 0)
            return;
        for (qint64 k = 0; (k + 1) * qint64(SECTSIZE) <= got; ++k) {
            if (isBlockListHeader(piece.data() + k * SECTSIZE)) {
                GetAnthrBlhdr(long(s + k));
                return;
            }
        }
    }
}

void RebuildThread::GetAnthrBlhdr(long sector)
{
    qint64 s = sector;
    JournalWindow window(*this);
    const qint64 end = g_journal.endSector;
    while (!bStopFlag && s < end) {
        const unsigned char *buf = window.read(s, SECTSIZE, false);
        if (!buf || !isBlockListHeader(buf))
            return;
        if (s != 0)
            m_listBlockListSectors.append(s);
        const uint32_t used = le32(buf + 4);
        if (used < SECTSIZE)
            return;
        s += used / SECTSIZE;
    }
}

void RebuildThread::GetStrToUpdate(unsigned long blhdrSize)
{
    GotVIB = false;
    bCheckOutLoop = false;
    JournalWindow window(*this);
    for (int i = int(m_listBlockListSectors.size()) - 1; i >= 1 && !bStopFlag && !bCheckOutLoop; --i) {
        const qint64 s = m_listBlockListSectors.at(i);
        if (s >= qint64(m_llJournalEndSector))
            continue;
        // A block list and its blocks take the bytes its header says it uses, and the chain's
        // next list starts there: nothing past that is read for this one, so each journal byte
        // is read once here however the headers are damaged.
        const unsigned char *first = window.read(s, SECTSIZE, true);
        if (!first)
            continue;
        const qint64 listEnd = std::min<qint64>(g_journal.endSector, s + le32(first + 4) / SECTSIZE);
        const qint64 hdrBytes = std::min<qint64>(qint64(blhdrSize), (listEnd - s) * SECTSIZE);
        if (hdrBytes < qint64(SECTSIZE))
            continue;
        const unsigned char *hdr = window.read(s, hdrBytes, true);
        if (!hdr)
            continue;
        const uint16_t num = le16(hdr + 2);
        if (num == 0)
            continue;
        qint64 data = s + qint64(blhdrSize / SECTSIZE);
        for (uint32_t k = 0; k < num && 32 + 16 * (k + 1) <= hdrBytes && !bStopFlag; ++k) {
            const unsigned char *e = hdr + 32 + 16 * k;
            if (e[0] == 0x5A && e[1] == 0x5A && e[2] == 0x5A && e[3] == 0x5A)
                break;
            const uint64_t bnum = le64(e);
            const uint32_t bsize = le32(e + 8);
            if (bsize % SECTSIZE != 0 || bsize > kMaxJournalPiece || data + qint64(bsize / SECTSIZE) > listEnd)
                break;
            if (bnum == 0 && bsize) {
                ScanBuffer(bsize, static_cast<unsigned long>(data));
                if (bCheckOutLoop)
                    break;
            } else if (bnum == 2 && bsize) {
                m_listJournalHeaderBlocks.append(bnum);
                m_listJournalHeaderSectors.append(data);
                m_bCheckJournalVIB = true;
                CreateVIBBackup(data, bsize);
                bCheckOutLoop = true;
                break;
            }
            data += bsize / SECTSIZE;
        }
    }
}

void RebuildThread::ScanBuffer(unsigned long size, unsigned long sector)
{
    if (size == 0 || size > kMaxJournalPiece)
        return;
    std::vector<unsigned char> buf(size, 0);
    if (ReadVolume(qint64(sector), buf.data(), unsigned(size)) != int(size))
        return;
    // The header lies at byte 1024 of the volume's first block whatever the sector size, so
    // look at every 512 bytes of the block.
    for (unsigned long o = 0; o + 512 <= size; o += 512) {
        if (!hasPlusSignature(buf.data() + o))
            continue;
        if (o % SECTSIZE == 0) {
            CreateVIBBackup(qint64(sector + o / SECTSIZE), size);
        } else {
            emit ColorChangeY();
            m_bJournalCopyMissing = false;
            const QString path = VibInfoPath();
            QFile f(path);
            if (kplatform::openFileNoFollow(f, QIODevice::WriteOnly | QIODevice::Append)) {
                m_strListTempFilePath.append(path);
                f.write(reinterpret_cast<const char *>(buf.data() + o), qint64(size - o));
                f.close();
            }
        }
        GotVIB = true;
        bCheckOutLoop = true;
        return;
    }
}

void RebuildThread::CreateVIBBackup(qint64 sector, unsigned long length)
{
    emit ColorChangeY();
    m_bJournalCopyMissing = false;
    if (length == 0 || length > kMaxJournalPiece)
        return;
    // Never past the journal's end (a copy found late in a block runs for the block's size).
    if (g_journal.endSector > 0)
        length = std::min<qint64>(length, (g_journal.endSector - sector) * SECTSIZE);
    std::vector<unsigned char> buf(length, 0);
    if (ReadVolume(sector, buf.data(), unsigned(length)) <= 0)
        return;
    const QString path = VibInfoPath();
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::WriteOnly | QIODevice::Append))
        return;
    m_strListTempFilePath.append(path);
    f.write(reinterpret_cast<const char *>(buf.data()), qint64(length));
    f.close();
}
