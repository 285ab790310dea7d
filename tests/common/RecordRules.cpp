/*
 * Checks the catalog's records against consistency rules and returns one message for each fault
 * found. recordRuleFaults turns the leaf records from treeLeafRecords into Record values, then
 * tests each alone while it sorts hard links and indirect node files into maps. Rules that span
 * records, such as link chains and the encodings bitmap, run after that pass because they need
 * those maps complete. The allocation bitmap's tail and the trees' unused nodes are read straight
 * from the image at the end.
 */
#include "RecordRules.h"

#include "HfsFormat.h"
#include "HfsNames.h"
#include "HfsTestReader.h"

#include <QFile>
#include <map>
#include <vector>

namespace testfix {

namespace {

using hfs::be16;
using hfs::be32;

constexpr quint32 kHardLinkType = 0x686C6E6B, kHardLinkCreator = 0x6866732B; // 'hlnk' 'hfs+'

// data starts at the record type, after the key, so the offsets given to at() are those within a
// catalog folder or file record. Nothing here checks that data is long enough for them.
struct Record {
    quint32 parent = 0, cnid = 0;
    quint16 type = 0;
    std::u16string name;
    QByteArray data;
    quint16 flags() const { return be16(data.constData() + 2); }
    quint32 at(int off) const { return be32(data.constData() + off); }
    bool isLink() const { return type == 2 && at(48) == kHardLinkType && at(52) == kHardLinkCreator; }
};

QString id(const Record &r) {
    return QString("(id = %1)").arg(r.cnid);
}

// Nodes of a B-tree file (its own extents; the special files here have no overflow) that the
// header's map calls free but that hold bytes.
void unusedNodes(QFile &f, qint64 offset, quint32 blockSize, const uint8_t *fork80, const char *tree,
                 QStringList *faults) {
    // A logical size of 0 means the volume has no such tree, which is not a fault.
    const quint64 bytes = hfs::be64(fork80);
    if (bytes == 0)
        return;
    std::vector<std::pair<quint64, quint64>> extents;
    for (int i = 0; i < 8; ++i)
        if (be32(fork80 + 20 + 8 * i))
            extents.push_back({quint64(be32(fork80 + 16 + 8 * i)) * blockSize,
                               quint64(be32(fork80 + 20 + 8 * i)) * blockSize});
    QByteArray all;
    // The extents are joined in fork order, so node n starts at n * nodeSize in the result.
    for (const auto &[at, len] : extents) {
        f.seek(offset + qint64(at));
        all += f.read(qint64(len));
    }
    if (all.size() < 512)
        return;
    const auto *h = reinterpret_cast<const uint8_t *>(all.constData());
    const quint32 nodeSize = be16(h + 32), totalNodes = be32(h + 36);
    // An implausible header ends the check without a fault, as the map could not be located with
    // it.
    if (nodeSize < 512 || quint64(totalNodes) * nodeSize > quint64(all.size()))
        return;
    // The header's map record (record 2); trees this size need no map nodes.
    const quint32 mapAt = be16(h + nodeSize - 6), mapEnd = be16(h + nodeSize - 8);
    // Offsets are stored backwards from the node's end, so record 2 starts at the third entry and
    // ends at the fourth. Node 0 is the header and always in use, so the loop starts at 1.
    for (quint32 n = 1; n < totalNodes; ++n) {
        if (mapAt + n / 8 >= mapEnd)
            return;
        // The high bit comes first: node 10 is in byte 1 under the mask 0x80 >> 2 = 0x20. A set
        // bit means in use.
        if (h[mapAt + n / 8] & (0x80 >> (n % 8)))
            continue;
        const QByteArray node = all.mid(qint64(n) * nodeSize, nodeSize);
        // Only the first such node of a tree is reported.
        if (node.count('\0') != node.size()) {
            *faults << QString("Unused node is not erased (node = %1) in the %2 tree").arg(n).arg(tree);
            return;
        }
    }
}

} // namespace

// An empty list means no rule was broken. An unreadable image or catalog gives a single message
// and no further checks.
QStringList recordRuleFaults(const QString &imagePath, qint64 offset) {
    QStringList faults;
    QFile f(imagePath);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset + 1024))
        return {"can't read the image"};
    const QByteArray vhBytes = f.read(512);
    const auto *vh = reinterpret_cast<const uint8_t *>(vhBytes.constData());
    const auto header = hfs::readVolumeHeader(vh);
    QString error;
    const QList<QByteArray> leaves = treeLeafRecords(imagePath, hfs::kHFSCatalogFileID, &error, offset);
    if (!error.isEmpty())
        return {"catalog: " + error};

    std::vector<Record> records;
    for (const QByteArray &raw : leaves) {
        const auto *p = reinterpret_cast<const uint8_t *>(raw.constData());
        if (raw.size() < 10)
            continue;
        // The key length doesn't count its own two bytes, so the data begins at 2 + keyLength.
        const quint32 keyLength = be16(p);
        const quint16 type = be16(p + 2 + keyLength);
        if (type != 1 && type != 2)
            continue;
        Record r;
        r.parent = be32(p + 2);
        r.type = type;
        for (quint32 i = 0; i < be16(p + 6); ++i)
            r.name.push_back(char16_t(be16(p + 8 + 2 * i)));
        r.data = raw.mid(int(2 + keyLength));
        r.cnid = r.at(8);
        records.push_back(r);
    }
    const std::u16string privateName = std::u16string(4, u'\0') + u"HFS+ Private Data";
    // These pointers, and those in the maps below, point into records, which must not grow or be
    // reordered from here on.
    const Record *privateFolder = nullptr, *root = nullptr;
    for (const Record &r : records) {
        if (r.type == 1 && r.parent == 2 && r.name == privateName)
            privateFolder = &r;
        if (r.cnid == 2)
            root = &r;
    }
    // 0 stands for no private folder.
    const quint32 privateId = privateFolder ? privateFolder->cnid : 0;

    quint64 encodings = 0;
    std::map<quint32, const Record *> byId;
    std::map<quint32, std::vector<const Record *>> linksTo; // link reference -> links
    std::map<quint32, const Record *> inodes;               // link reference -> indirect node file
    for (const Record &r : records) {
        byId[r.cnid] = &r;
        // Gathers the bit of each encoding used by a name, to be held against the header's bitmap
        // after the loop.
        encodings |= quint64(1) << hfs::encodingsBitmapBit(r.at(80));
        // The mode's top four bits give the file type. A mode of 0 means no permissions were
        // stored and passes for folders and files alike.
        const quint16 mode = be16(r.data.constData() + 42), kind = mode & 0170000;
        std::u16string fixed;
        if (hfs::isDotName(r.name) || hfs::fixLegacyDecomposition(r.name, &fixed))
            faults << "Illegal name " + id(r);
        if (r.type == 1) {
            if (mode != 0 && kind != 0040000)
                faults << "Invalid BSD file type " + id(r);
            if (r.flags() & 0x0003)
                faults << "Reserved fields in the catalog record have incorrect data " + id(r);
            if (r.flags() & 0x0020)
                faults << "Folder with the link-chain flag (a directory inode) " + id(r);
            continue;
        }
        // The kinds let through are FIFO, character device, block device, regular file, symbolic
        // link and socket.
        if (mode != 0 && kind != 0010000 && kind != 0020000 && kind != 0060000 && kind != 0100000 &&
            kind != 0120000 && kind != 0140000)
            faults << "Invalid BSD file type " + id(r);
        const QString name = QString::fromStdU16String(r.name);
        if (r.isLink()) {
            linksTo[r.at(44)].push_back(&r);
            // Byte 88 starts the data fork and 12 bytes on is its total block count. A link keeps
            // its content in the indirect node file, so it must own no blocks.
            if (r.at(88 + 12) != 0)
                faults << "Hard link record has data extents " + id(r);
            // Byte 12 is the creation date. A link has to carry the date of the private folder or
            // of the root folder, and the rule is skipped if either is absent.
            if (privateFolder && root && r.at(12) != privateFolder->at(12) && r.at(12) != root->at(12))
                faults << "Bad hard link creation date " + id(r);
        } else if (privateId && r.parent == privateId && name.startsWith("iNode")) {
            // "iNode57" is filed under 57, the number its links hold at byte 44.
            inodes[name.mid(5).toUInt()] = &r;
        } else {
            if ((r.flags() & 0x0020) && r.parent != privateId)
                faults << "File record has hard link chain flag " + id(r);
            const bool journalFile = r.parent == 2 && (name == ".journal" || name == ".journal_info_block");
            // Byte 44 is a link count only in a file that isn't a hard link, where 0 and 1 are
            // both accepted.
            if (kind == 0100000 && !journalFile && r.at(44) > 1)
                faults << "File has incorrect number of links " + id(r);
        }
    }
    // Only absent bits count: a header of 0x1 with 0x3 in use is a fault, a header of 0x7 is not.
    if (header.encodingsBitmap != (header.encodingsBitmap | encodings))
        faults << "Volume header needs minor repair (encodings bitmap)";
    // A journaled volume's journal info block is a file's, or its blocks are free for others.
    if ((header.attributes & hfs::kHFSVolumeJournaledMask) && header.journalInfoBlock &&
        header.journalInfoBlock < header.totalBlocks) {
        bool held = false;
        // The file must lie in the root folder, and its first extent must be exactly that one
        // block.
        for (const Record &r : records)
            held = held || (r.type == 2 && r.parent == 2 && r.name == u".journal_info_block" &&
                            r.at(88 + 16) == header.journalInfoBlock && r.at(88 + 20) == 1);
        if (!held)
            faults << "No file holds the journal info block";
    }

    // Hard-link groups: old style (no chain flag anywhere, no chain fields) or chained (flag on
    // all, the indirect node's first link, each link's previous and next), linkCount = links.
    for (const auto &[ref, inode] : inodes) {
        const auto links = linksTo.count(ref) ? linksTo[ref] : std::vector<const Record *>();
        const QString group = QString("Incorrect number of file hard links (iNode%1)").arg(ref);
        // An indirect node's byte 44 counts its links. A count of 0 is a fault even when no link
        // refers to it.
        if (inode->at(44) == 0 || inode->at(44) != links.size()) {
            faults << group;
            continue;
        }
        const bool chained = inode->flags() & 0x0020;
        if (!chained) {
            if (inode->at(4) != 0)
                faults << "Incorrect flags for file inode " + id(*inode);
            for (const Record *l : links)
                if ((l->flags() & 0x0020) || l->at(32) != 0 || l->at(36) != 0)
                    faults << group;
            continue;
        }
        // The indirect node's field at 4 names the first link, and each link holds the previous
        // one at 32 and the next at 36. For links 21 and 22 the node holds 21, link 21 has 0 and
        // 22, link 22 has 21 and 0, and the walk ends with at = 0 and walked = 2.
        quint32 prev = 0, at = inode->at(4);
        size_t walked = 0;
        // The limit on steps ends a chain that runs in a circle.
        while (at && walked <= links.size()) {
            const auto found = byId.find(at);
            const Record *l = found == byId.end() ? nullptr : found->second;
            if (!l || !l->isLink() || !(l->flags() & 0x0020) || l->at(44) != ref || l->at(32) != prev)
                break;
            prev = at;
            at = l->at(36);
            ++walked;
        }
        // A nonzero at means the chain broke or ran too long. A low count means some links are not
        // on it.
        if (at != 0 || walked != links.size())
            faults << group;
    }
    for (const auto &[ref, links] : linksTo)
        if (!inodes.count(ref))
            faults << QString("Incorrect number of file hard links (no iNode%1)").arg(ref);

    // Bitmap bits past the last block, up to the end of its 1024-bit group.
    const quint64 total = header.totalBlocks;
    // With 5000 blocks the group ends at 5120, so the 15 bytes from byte 625 are read and bits
    // 5000 to 5119 must be clear. A total that is a multiple of 1024 leaves nothing to test.
    const quint64 groupEnd = (total + 1023) / 1024 * 1024;
    // Takes the bitmap as one run from its first extent.
    const quint64 bitmapStart = quint64(header.allocationFile.extents[0].startBlock) * header.blockSize;
    if (f.seek(offset + qint64(bitmapStart + total / 8))) {
        const QByteArray tail = f.read(qint64((groupEnd - total / 8 * 8) / 8));
        for (quint64 b = total; b < groupEnd; ++b) {
            // The tail was read from byte total / 8, so bit positions are shifted by that many
            // bytes.
            const quint64 i = b / 8 - total / 8;
            if (i < quint64(tail.size()) && (uint8_t(tail[int(i)]) & (0x80 >> (b % 8)))) {
                faults << QString("Volume bitmap needs minor repair for orphaned blocks (bit %1 past the end)").arg(b);
                break;
            }
        }
    }
    // 192, 272 and 352 are where the volume header keeps the fork data of the three trees.
    unusedNodes(f, offset, header.blockSize, vh + 192, "extents", &faults);
    unusedNodes(f, offset, header.blockSize, vh + 272, "catalog", &faults);
    unusedNodes(f, offset, header.blockSize, vh + 352, "attributes", &faults);
    return faults;
}

} // namespace testfix
