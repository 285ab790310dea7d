// HFS Plus format helpers: byte-order conversion of the structures and key comparison.
#include "HfsFormat.h"

#include <cstring>
#include <type_traits>

namespace hfs {

namespace {
// Reverses the bytes of one field in place. Fields of the packed structures may be misaligned, so
// they are addressed as bytes, never through a reference of the field's type.
void reverseBytes(void *p, size_t n)
{
    // The loop stops at the middle, so a one-byte field is left alone. The on-disk bytes 48 2B
    // become 2B 48, which a little-endian host reads as 0x482B.
    auto *b = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n / 2; ++i)
        std::swap(b[i], b[n - 1 - i]);
}

// Works from the address of the whole structure plus the field's offset. remove_reference_t is
// needed because s is often a reference, and offsetof accepts only the class type itself.
#define SW(s, f) \
    reverseBytes(reinterpret_cast<uint8_t *>(&(s)) + offsetof(std::remove_reference_t<decltype(s)>, f), sizeof((s).f))
// Reverses each element separately; reversing the array as one block would also reverse the order
// of its elements. It expands to a bare for statement, with i_ as its own counter.
#define SW_ARRAY(s, f) \
    for (size_t i_ = 0; i_ < sizeof((s).f) / sizeof((s).f[0]); ++i_) \
        reverseBytes(reinterpret_cast<uint8_t *>(&(s)) + offsetof(std::remove_reference_t<decltype(s)>, f) + \
                         i_ * sizeof((s).f[0]), \
                     sizeof((s).f[0]))

// Only little-endian hosts need the swap; on a big-endian host the structures are already in order.
constexpr bool hostIsLittle()
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#else
    // A compiler that does not define __BYTE_ORDER__ also ends up here and is treated as
    // little-endian.
    return true;
#endif
}
} // namespace

// Converts all eight extents, used or not, so a second call restores the record exactly.
void swapForkData(HFSPlusForkData &f)
{
    if (!hostIsLittle())
        return;
    SW(f, logicalSize);
    SW(f, clumpSize);
    SW(f, totalBlocks);
    for (auto &e : f.extents) {
        SW(e, startBlock);
        SW(e, blockCount);
    }
}

// Converts the five embedded forks as well. Calling swapForkData on one of them afterwards would
// turn it back to the other byte order.
void swapVolumeHeader(HFSPlusVolumeHeader &v)
{
    if (!hostIsLittle())
        return;
    SW(v, signature);
    SW(v, version);
    SW(v, attributes);
    SW(v, lastMountedVersion);
    SW(v, journalInfoBlock);
    SW(v, createDate);
    SW(v, modifyDate);
    SW(v, backupDate);
    SW(v, checkedDate);
    SW(v, fileCount);
    SW(v, folderCount);
    SW(v, blockSize);
    SW(v, totalBlocks);
    SW(v, freeBlocks);
    SW(v, nextAllocation);
    SW(v, rsrcClumpSize);
    SW(v, dataClumpSize);
    SW(v, nextCatalogID);
    SW(v, writeCount);
    SW(v, encodingsBitmap);
    SW_ARRAY(v, finderInfo);
    swapForkData(v.allocationFile);
    swapForkData(v.extentsFile);
    swapForkData(v.catalogFile);
    swapForkData(v.attributesFile);
    swapForkData(v.startupFile);
}

// btreeType and keyCompareType are single bytes and need no swap. reserved3 keeps its on-disk byte
// order even in a host-order record, so reading and rewriting a header leaves it unchanged.
void swapHeaderRec(BTHeaderRec &h)
{
    if (!hostIsLittle())
        return;
    SW(h, treeDepth);
    SW(h, rootNode);
    SW(h, leafRecords);
    SW(h, firstLeafNode);
    SW(h, lastLeafNode);
    SW(h, nodeSize);
    SW(h, maxKeyLength);
    SW(h, totalNodes);
    SW(h, freeNodes);
    SW(h, reserved1);
    SW(h, clumpSize);
    SW(h, attributes);
}

// kind and height are single bytes and read the same in either order.
void swapNodeDescriptor(BTNodeDescriptor &n)
{
    if (!hostIsLittle())
        return;
    SW(n, fLink);
    SW(n, bLink);
    SW(n, numRecords);
    SW(n, reserved);
}

// drVN is a byte array, so it is left out. The extent records are arrays of 16-bit values and are
// swapped value by value.
void swapMasterDirectoryBlock(HFSMasterDirectoryBlock &m)
{
    if (!hostIsLittle())
        return;
    SW(m, drSigWord);
    SW(m, drCrDate);
    SW(m, drLsMod);
    SW(m, drAtrb);
    SW(m, drNmFls);
    SW(m, drVBMSt);
    SW(m, drAllocPtr);
    SW(m, drNmAlBlks);
    SW(m, drAlBlkSiz);
    SW(m, drClpSiz);
    SW(m, drAlBlSt);
    SW(m, drNxtCNID);
    SW(m, drFreeBks);
    SW(m, drVolBkUp);
    SW(m, drVSeqNum);
    SW(m, drWrCnt);
    SW(m, drXTClpSiz);
    SW(m, drCTClpSiz);
    SW(m, drNmRtDirs);
    SW(m, drFilCnt);
    SW(m, drDirCnt);
    SW_ARRAY(m, drFndrInfo);
    SW(m, drEmbedSigWord);
    SW(m, drEmbedStartBlock);
    SW(m, drEmbedBlockCount);
    SW(m, drXTFlSize);
    SW_ARRAY(m, drXTExtRec);
    SW(m, drCTFlSize);
    SW_ARRAY(m, drCTExtRec);
}

HFSPlusVolumeHeader readVolumeHeader(const uint8_t *raw)
{
    HFSPlusVolumeHeader v;
    // Copying avoids any alignment demand on raw, which must supply the full 512 bytes.
    std::memcpy(&v, raw, sizeof v);
    swapVolumeHeader(v);
    return v;
}

void writeVolumeHeader(const HFSPlusVolumeHeader &hostOrder, uint8_t *raw)
{
    // The swap runs on a copy, so the caller's structure stays in host order and remains usable
    // after the write.
    HFSPlusVolumeHeader v = hostOrder;
    swapVolumeHeader(v);
    std::memcpy(raw, &v, sizeof v);
}

BTHeaderRec readHeaderRec(const uint8_t *raw)
{
    // raw must point at the header record itself, not at the start of its node; 106 bytes are
    // read.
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

// Each round takes the next unit that does not fold to 0 from either name. Names that differ only
// in ignorable characters therefore compare equal, although their lengths differ.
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
        // A value of 0 here means that the name has run out. It is below every remaining folded
        // unit, so a name that is a prefix of the other sorts first.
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
    // With a common prefix, the shorter name sorts first. Units are compared as plain 16-bit
    // values, so a surrogate pair starting with 0xD800 sorts before the single unit 0xFFFD.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int compareCatalogKeys(uint32_t parentA, const uint16_t *nameA, size_t lenA, uint32_t parentB,
                       const uint16_t *nameB, size_t lenB, bool caseSensitive)
{
    // Because the parent decides first, all entries of one folder are neighbours in the tree,
    // whatever their names.
    if (parentA != parentB)
        return parentA < parentB ? -1 : 1;
    return caseSensitive ? compareUnicodeBinary(nameA, lenA, nameB, lenB)
                         : compareUnicodeFolded(nameA, lenA, nameB, lenB);
}

namespace {
// Decodes a raw catalog key into parent and host-order name; false when it does not fit.
bool decodeCatalogKey(const uint8_t *k, size_t max, uint32_t &parent, std::vector<uint16_t> &name)
{
    // The fixed part takes 2 + 4 + 2 = 8 bytes; with fewer, even the name length cannot be read.
    if (max < 8)
        return false;
    const size_t keyLength = be16(k);
    const size_t nameLength = be16(k + 6);
    // keyLength does not count its own two bytes. A five-unit name needs a keyLength of at least 6
    // + 10 = 16 and 18 bytes of buffer; a larger keyLength is accepted as long as it fits.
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
    // A malformed key yields 0, the same result as equal keys, so only ok tells the two apart.
    if (!good)
        return 0;
    return compareCatalogKeys(pa, na.data(), na.size(), pb, nb.data(), nb.size(), caseSensitive);
}

// The fork type is compared unsigned, so a file's data fork (0x00) comes before its resource fork
// (0xFF). Differences are not subtracted, since they could wrap.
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
        // The lead byte gives the sequence length. A stray continuation byte or a byte from 0xF8
        // up counts as length 1 and is passed on as a unit of the same value.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n > 1) {
            // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for two,
            // three or four bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
            c &= (0x7F >> n);
            for (size_t j = 1; j < n && i + j < s.size(); ++j)
                c = (c << 6) | (uint8_t(s[i + j]) & 0x3F);
        }
        i += n;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower bits 0x200 give the pair D83D
            // DE00.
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
        // Only a complete pair is joined. A lone surrogate goes through the three-byte branch
        // below, and toUtf16 turns those bytes back into the same unit.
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

// Expects host order and returns the extents in file order. At most eight fit in the record; if
// they add up to less than totalBlocks, the remainder is in the extents overflow file.
ExtentList forkExtents(const HFSPlusForkData &f)
{
    ExtentList list;
    for (const auto &e : f.extents) {
        // The first empty extent ends the list; entries behind it are not looked at.
        if (e.blockCount == 0)
            break;
        list.push_back({e.startBlock, e.blockCount});
    }
    return list;
}

} // namespace hfs
