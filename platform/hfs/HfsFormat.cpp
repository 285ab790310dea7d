// HFS Plus format helpers: byte-order conversion of the structures and key comparison.
#include "HfsFormat.h"

#include <cstring>

namespace hfs {

namespace {
template <typename T> void sw(T &v)
{
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i)
        std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
}

// Only little-endian hosts need the swap; on a big-endian host the structures are already in order.
constexpr bool hostIsLittle()
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#else
    return true;
#endif
}
} // namespace

void swapForkData(HFSPlusForkData &f)
{
    if (!hostIsLittle())
        return;
    sw(f.logicalSize);
    sw(f.clumpSize);
    sw(f.totalBlocks);
    for (auto &e : f.extents) {
        sw(e.startBlock);
        sw(e.blockCount);
    }
}

void swapVolumeHeader(HFSPlusVolumeHeader &v)
{
    if (!hostIsLittle())
        return;
    sw(v.signature);
    sw(v.version);
    sw(v.attributes);
    sw(v.lastMountedVersion);
    sw(v.journalInfoBlock);
    sw(v.createDate);
    sw(v.modifyDate);
    sw(v.backupDate);
    sw(v.checkedDate);
    sw(v.fileCount);
    sw(v.folderCount);
    sw(v.blockSize);
    sw(v.totalBlocks);
    sw(v.freeBlocks);
    sw(v.nextAllocation);
    sw(v.rsrcClumpSize);
    sw(v.dataClumpSize);
    sw(v.nextCatalogID);
    sw(v.writeCount);
    sw(v.encodingsBitmap);
    for (auto &w : v.finderInfo)
        sw(w);
    swapForkData(v.allocationFile);
    swapForkData(v.extentsFile);
    swapForkData(v.catalogFile);
    swapForkData(v.attributesFile);
    swapForkData(v.startupFile);
}

void swapHeaderRec(BTHeaderRec &h)
{
    if (!hostIsLittle())
        return;
    sw(h.treeDepth);
    sw(h.rootNode);
    sw(h.leafRecords);
    sw(h.firstLeafNode);
    sw(h.lastLeafNode);
    sw(h.nodeSize);
    sw(h.maxKeyLength);
    sw(h.totalNodes);
    sw(h.freeNodes);
    sw(h.reserved1);
    sw(h.clumpSize);
    sw(h.attributes);
}

void swapNodeDescriptor(BTNodeDescriptor &n)
{
    if (!hostIsLittle())
        return;
    sw(n.fLink);
    sw(n.bLink);
    sw(n.numRecords);
    sw(n.reserved);
}

void swapMasterDirectoryBlock(HFSMasterDirectoryBlock &m)
{
    if (!hostIsLittle())
        return;
    sw(m.drSigWord);
    sw(m.drCrDate);
    sw(m.drLsMod);
    sw(m.drAtrb);
    sw(m.drNmFls);
    sw(m.drVBMSt);
    sw(m.drAllocPtr);
    sw(m.drNmAlBlks);
    sw(m.drAlBlkSiz);
    sw(m.drClpSiz);
    sw(m.drAlBlSt);
    sw(m.drNxtCNID);
    sw(m.drFreeBks);
    sw(m.drVolBkUp);
    sw(m.drVSeqNum);
    sw(m.drWrCnt);
    sw(m.drXTClpSiz);
    sw(m.drCTClpSiz);
    sw(m.drNmRtDirs);
    sw(m.drFilCnt);
    sw(m.drDirCnt);
    for (auto &w : m.drFndrInfo)
        sw(w);
    sw(m.drEmbedSigWord);
    sw(m.drEmbedStartBlock);
    sw(m.drEmbedBlockCount);
    sw(m.drXTFlSize);
    for (auto &w : m.drXTExtRec)
        sw(w);
    sw(m.drCTFlSize);
    for (auto &w : m.drCTExtRec)
        sw(w);
}

HFSPlusVolumeHeader readVolumeHeader(const uint8_t *raw)
{
    HFSPlusVolumeHeader v;
    std::memcpy(&v, raw, sizeof v);
    swapVolumeHeader(v);
    return v;
}

void writeVolumeHeader(const HFSPlusVolumeHeader &hostOrder, uint8_t *raw)
{
    HFSPlusVolumeHeader v = hostOrder;
    swapVolumeHeader(v);
    std::memcpy(raw, &v, sizeof v);
}

BTHeaderRec readHeaderRec(const uint8_t *raw)
{
    BTHeaderRec h;
    std::memcpy(&h, raw, sizeof h);
    swapHeaderRec(h);
    return h;
}

void writeHeaderRec(const BTHeaderRec &hostOrder, uint8_t *raw)
{
    BTHeaderRec h = hostOrder;
    swapHeaderRec(h);
    std::memcpy(raw, &h, sizeof h);
}

BTNodeDescriptor readNodeDescriptor(const uint8_t *raw)
{
    BTNodeDescriptor n;
    std::memcpy(&n, raw, sizeof n);
    swapNodeDescriptor(n);
    return n;
}

void writeNodeDescriptor(const BTNodeDescriptor &hostOrder, uint8_t *raw)
{
    BTNodeDescriptor n = hostOrder;
    swapNodeDescriptor(n);
    std::memcpy(raw, &n, sizeof n);
}

int compareUnicodeFolded(const uint16_t *a, size_t na, const uint16_t *b, size_t nb)
{
    for (;;) {
        uint16_t c1 = 0, c2 = 0;
        while (na && c1 == 0) {
            c1 = foldCase(*a++);
            --na;
        }
        while (nb && c2 == 0) {
            c2 = foldCase(*b++);
            --nb;
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (c1 == 0)
            return 0;
    }
}

int compareUnicodeBinary(const uint16_t *a, size_t na, const uint16_t *b, size_t nb)
{
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int compareCatalogKeys(uint32_t parentA, const uint16_t *nameA, size_t lenA, uint32_t parentB,
                       const uint16_t *nameB, size_t lenB, bool caseSensitive)
{
    if (parentA != parentB)
        return parentA < parentB ? -1 : 1;
    return caseSensitive ? compareUnicodeBinary(nameA, lenA, nameB, lenB)
                         : compareUnicodeFolded(nameA, lenA, nameB, lenB);
}

namespace {
// Decodes a raw catalog key into parent and host-order name; false when it does not fit.
bool decodeCatalogKey(const uint8_t *k, size_t max, uint32_t &parent, std::vector<uint16_t> &name)
{
    if (max < 8)
        return false;
    const size_t keyLength = be16(k);
    const size_t nameLength = be16(k + 6);
    if (keyLength < 6 || keyLength + 2 > max || nameLength > 255 || 6 + 2 * nameLength > keyLength)
        return false;
    parent = be32(k + 2);
    name.resize(nameLength);
    for (size_t i = 0; i < nameLength; ++i)
        name[i] = be16(k + 8 + 2 * i);
    return true;
}
} // namespace

int compareRawCatalogKeys(const uint8_t *a, size_t aMax, const uint8_t *b, size_t bMax, bool caseSensitive,
                          bool *ok)
{
    uint32_t pa = 0, pb = 0;
    std::vector<uint16_t> na, nb;
    const bool good = decodeCatalogKey(a, aMax, pa, na) && decodeCatalogKey(b, bMax, pb, nb);
    if (ok)
        *ok = good;
    if (!good)
        return 0;
    return compareCatalogKeys(pa, na.data(), na.size(), pb, nb.data(), nb.size(), caseSensitive);
}

int compareExtentKeys(uint32_t fileA, uint8_t forkA, uint32_t startA, uint32_t fileB, uint8_t forkB,
                      uint32_t startB)
{
    if (fileA != fileB)
        return fileA < fileB ? -1 : 1;
    if (forkA != forkB)
        return forkA < forkB ? -1 : 1;
    if (startA != startB)
        return startA < startB ? -1 : 1;
    return 0;
}

std::u16string toUtf16(const std::string &s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t c = uint8_t(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n > 1) {
            c &= (0x7F >> n);
            for (size_t j = 1; j < n && i + j < s.size(); ++j)
                c = (c << 6) | (uint8_t(s[i + j]) & 0x3F);
        }
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 | (c >> 10)));
            out.push_back(char16_t(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string toUtf8(const uint16_t *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

ExtentList forkExtents(const HFSPlusForkData &f)
{
    ExtentList list;
    for (const auto &e : f.extents) {
        if (e.blockCount == 0)
            break;
        list.push_back({e.startBlock, e.blockCount});
    }
    return list;
}

} // namespace hfs
