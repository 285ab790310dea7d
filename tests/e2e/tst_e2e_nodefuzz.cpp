// Hostile, node-level damage on HFS+, HFSX, journaled, wrapped and plain HFS volumes and on whole
// disks with Apple, GPT and MBR partition maps: B-tree header fields and node descriptors set to
// extremes, sibling cycles, record offsets and key lengths out of range, index pointers anywhere,
// sound nodes planted where they don't belong, volume header, wrapper and partition map fields at
// extremes, and journals whose fields are out of range (with both volume headers lost, so that
// the header is looked for in the journal).
//
// Each damaged image goes through every reader of outside input in this process (the verifier,
// the partition map reader and the volume probe, the volume writer's reader), then a whole repair
// through build/bin/repair-image, and, when the damaged volume still verifies, `hdiutil attach`
// and `detach` on a host root of its own. Nothing may crash or hang; a repair ends repaired (or
// found OK) with a volume that verifies and nothing written outside the volume's structures, or
// fails with the image as it was; nothing outside the volume's partition ever changes.
//
// KESTRUNE_FUZZ_SEEDS=N runs N seeds (36 unless told) from KESTRUNE_FUZZ_FIRST_SEED (1);
// KESTRUNE_FUZZ_KEEP=DIR keeps each damaged image there (seedN.img) to replay a seed with
// repair-image.
#include "SoundnessSupport.h"

#include "HostDescription.h"
#include "PartitionMap.h"
#include "VolumeProbe.h"
#include "VolumeReader.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <random>

namespace {

using hfs::be16;
using hfs::be32;

// One healthy starting image. `disk` decides whether the partition map is damaged and read; the
// partition bounds tell layoutOf where to look for the volume. Callers that already have an image
// in memory pass an empty fixture name, as layoutOf doesn't read it.
struct Base {
    const char *fixture;
    qint64 partitionStart; // bytes; the volume's partition (0, 0: the whole image)
    qint64 partitionBytes;
    bool disk;
};

// A seed picks its base by its remainder on division by the length of this table: with nine
// entries, seed 1 gets volumes/journaled and seed 9 volumes/plain. Adding or reordering entries
// changes what a seed number replays. The disk entries give their bounds as sectors times 512, so
// 2048 * 512 starts at byte 1048576.
const Base kBases[] = {
    {"volumes/plain", 0, 0, false},
    {"volumes/journaled", 0, 0, false},
    {"volumes/casesens", 0, 0, false},
    {"volumes/wrapped", 0, 0, false},
    {"volumes/classic", 0, 0, false},
    {"volumes/hfs-standard", 0, 0, false},
    {"disks/disk-apm", 2048 * 512, 32768 * 512, true},
    {"disks/disk-gpt", 18432 * 512, 32768 * 512, true},
    {"disks/disk-mbr", 18432 * 512, 32768 * 512, true},
};
constexpr int kBaseCount = int(sizeof kBases / sizeof kBases[0]);

// Where the HFS Plus or plain HFS volume lies in an image (inside a wrapper's partition, the
// embedded volume), read from the healthy image.
struct Layout {
    qint64 partition = 0, partitionBytes = 0; // the partition (the whole image for a bare volume)
    qint64 volume = 0, volumeBytes = 0;       // the volume the engine repairs
    bool classic = false;
    bool wrapped = false;
};

// Takes the partition as the volume, then narrows it if the block at byte 1024 has the plain HFS
// signature. Anything else, a ruined header included, keeps the whole partition as an HFS Plus
// volume, so the result is where a volume would lie and no proof that one is there.
Layout layoutOf(const QByteArray &img, const Base &b) {
    Layout l;
    l.partition = b.partitionStart;
    l.partitionBytes = b.partitionBytes ? b.partitionBytes : img.size();
    l.volume = l.partition;
    l.volumeBytes = l.partitionBytes;
    const auto *m = reinterpret_cast<const uint8_t *>(img.constData()) + l.partition + 1024;
    if (be16(m) == hfs::kHFSSigWord) {
        // A plain HFS block that also carries the HFS Plus signature at byte 124 is a wrapper;
        // without it the volume is plain HFS.
        if (be16(m + 124) == hfs::kHFSPlusSigWord) {
            l.wrapped = true;
            // The first allocation block is given in 512-byte sectors, the embedded start in
            // allocation blocks. With 16 at byte 28, a start of 2 and blocks of 4096 bytes, the
            // volume begins 16 * 512 + 2 * 4096 = 16384 bytes into the partition. The casts keep
            // the products from wrapping at 32 bits.
            l.volume = l.partition + qint64(be16(m + 28)) * 512 + qint64(be16(m + 126)) * be32(m + 20);
            l.volumeBytes = qint64(be16(m + 128)) * be32(m + 20);
        } else {
            l.classic = true;
        }
    }
    return l;
}

// One B-tree of the volume: where each node lies in the image, by its fork's own extents.
struct Tree {
    const char *name = "";
    // Byte offsets in the image, in file order; nodes[0] is the header node. readTrees keeps a
    // tree only if this isn't empty, so nodes[0] can be used without a check.
    std::vector<qint64> nodes;
    quint32 size = 0;
};

// Edits the caller's image in place. Block size and node positions are read once, from the image
// as it was handed over, so a second or third damage still finds the trees after the first has
// ruined a header. Every choice comes from one generator, so adding or removing a draw changes all
// later damage of the same seed.
class Damager {
  public:
    Damager(QByteArray &img, const Layout &l, bool disk, std::mt19937 &rng)
        : m_img(img), m_l(l), m_disk(disk), m_rng(rng) {
        // Needs the image and the layout, which the initialisers above have already set.
        readTrees();
    }

    // Applies 1 to 3 damages; the text says what was done.
    QString apply() {
        QStringList done;
        // One to three tries. A kind of damage that finds nothing to work on returns an empty text
        // and isn't replaced, so a run can end with fewer damages than drawn, or with "nothing".
        const int count = 1 + int(pick(3));
        for (int i = 0; i < count; ++i) {
            const QString what = one();
            if (!what.isEmpty())
                done << what;
        }
        return done.isEmpty() ? QStringLiteral("nothing") : done.join(QStringLiteral("; "));
    }

  private:
    QByteArray &m_img;
    Layout m_l;
    bool m_disk;
    std::mt19937 &m_rng;
    std::vector<Tree> m_trees;
    quint32 m_blockSize = 0;

    // Below n, or 0 for an empty range, in which case nothing is drawn from the generator. A draw
    // has 32 bits, so a larger n is not covered in full.
    quint64 pick(quint64 n) { return n ? quint64(m_rng() % n) : 0; }
    // The list must not be empty. Its elements are worked out before the choice, so a random
    // element uses up a draw even when another one is picked.
    template <typename T> T pickOf(std::initializer_list<T> l) { return *(l.begin() + pick(l.size())); }

    // No bounds check: callers test with fits first or use offsets already checked. The non-const
    // data() makes the image's own copy of shared bytes, which keeps the healthy image untouched.
    uint8_t *at(qint64 off) { return reinterpret_cast<uint8_t *>(m_img.data()) + off; }
    bool fits(qint64 off, qint64 len) const { return off >= 0 && len >= 0 && off + len <= m_img.size(); }

    // Big-endian, as HFS structures and the Apple map are stored: 0x1234 in two bytes becomes 12
    // 34. Bytes of `v` above the width are dropped. A field outside the image is silently left
    // alone, so that wild offsets can't write out of bounds here.
    void put(qint64 off, int width, quint64 v) {
        if (!fits(off, width))
            return;
        for (int i = 0; i < width; ++i)
            at(off)[i] = uint8_t(v >> (8 * (width - 1 - i)));
    }
    // The same for little-endian fields: the journal header, block lists, GPT and MBR.
    void putLe(qint64 off, int width, quint64 v) {
        if (!fits(off, width))
            return;
        for (int i = 0; i < width; ++i)
            at(off)[i] = uint8_t(v >> (8 * i));
    }
    // A value at an extreme for a field of `width` bytes; `count` a count that means something
    // there (nodes of the tree, blocks of the volume).
    quint64 extreme(int width, quint64 count) {
        // Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined.
        const quint64 max = width >= 8 ? ~quint64(0) : (quint64(1) << (8 * width)) - 1;
        // For two bytes and a count of 40 the choices are 0, 1, 65535, 65534, 32768 (the sign bit
        // alone), 40, 41, 39 and a random number. The random one isn't cut to the width; put and
        // putLe do that, so the damage text may show a larger number than was stored.
        switch (pick(9)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return max;
        case 3: return max - 1;
        case 4: return (max >> 1) + 1;
        case 5: return count & max;
        case 6: return (count + 1) & max;
        case 7: return count ? (count - 1) & max : 0;
        default: return quint64(m_rng()) << 32 ^ m_rng();
        }
    }

    // Finds the trees through the extents in the volume's own header: three per file on plain HFS,
    // eight on HFS Plus. Extents kept in the overflow file are not followed, so nodes beyond them
    // are not damaged.
    void readTrees() {
        const qint64 v = m_l.volume;
        if (!fits(v + 1024, 512))
            return;
        // Extents are pairs of byte offset and byte length. `fallback` is the node size used when
        // the header node gives an impossible one.
        auto addTree = [&](const char *name, std::vector<std::pair<qint64, qint64>> extents, quint32 fallback) {
            Tree t;
            t.name = name;
            // 34 is the end of the node size field: the header record follows the 14-byte node
            // descriptor and holds the size 18 bytes in, at byte 32.
            if (extents.empty() || !fits(extents[0].first + 34, 0))
                return;
            t.size = be16(at(extents[0].first + 32));
            // A node size is a power of two from 512 to 32768. For one, size & (size - 1) is 0:
            // 4096 & 4095 is 0, while 5000 & 4999 is not.
            if (t.size < 512 || t.size > 32768 || (t.size & (t.size - 1)))
                t.size = fallback;
            // Each extent is cut into whole nodes and a shorter tail is dropped: 10000 bytes with
            // nodes of 4096 give nodes at 0 and 4096. The check against the image keeps every
            // listed node readable in full.
            for (const auto &[start, bytes] : extents)
                for (qint64 o = start; o + t.size <= start + bytes && fits(o, t.size); o += t.size)
                    t.nodes.push_back(o);
            if (!t.nodes.empty())
                m_trees.push_back(t);
        };
        if (m_l.classic) {
            const uint8_t *m = at(v + 1024);
            // Plain HFS counts blocks from the first allocation block, which lies some 512-byte
            // sectors into the volume. HFS Plus, below, counts them from the start of the volume
            // and needs no such base.
            const qint64 alloc = v + qint64(be16(m + 28)) * 512;
            m_blockSize = be32(m + 20);
            // Each extent is a two-byte start and a two-byte count, so the second extent of the
            // catalog is at 154 and 156. Extents with a count of 0 are unused and skipped.
            for (const auto &[name, off] : {std::pair<const char *, int>{"extents", 134}, {"catalog", 150}}) {
                std::vector<std::pair<qint64, qint64>> ext;
                for (int i = 0; i < 3; ++i)
                    if (be16(m + off + 4 * i + 2))
                        ext.push_back({alloc + qint64(be16(m + off + 4 * i)) * m_blockSize,
                                       qint64(be16(m + off + 4 * i + 2)) * m_blockSize});
                addTree(name, ext, 512);
            }
            return;
        }
        const uint8_t *vh = at(v + 1024);
        m_blockSize = be32(vh + 40);
        // Each fork record is 80 bytes, with its extents from byte 16 on, eight bytes apiece. The
        // second extent of the catalog starts at 272 + 16 + 8 = 296, with its count at 300. The
        // fork at 112 is the allocation file, which is a bitmap and not a tree.
        for (const auto &[name, off] :
             {std::pair<const char *, int>{"extents", 192}, {"catalog", 272}, {"attributes", 352}}) {
            std::vector<std::pair<qint64, qint64>> ext;
            for (int i = 0; i < 8; ++i)
                if (be32(vh + off + 16 + 8 * i + 4))
                    ext.push_back({v + qint64(be32(vh + off + 16 + 8 * i)) * m_blockSize,
                                   qint64(be32(vh + off + 16 + 8 * i + 4)) * m_blockSize});
            addTree(name, ext, 4096);
        }
    }

    // Null only when no tree was found at all. The list doesn't change after construction, so once
    // a call has given a tree, later calls do too.
    const Tree *tree() { return m_trees.empty() ? nullptr : &m_trees[pick(m_trees.size())]; }
    // A node in use (one with records), else any node.
    qint64 usedNode(const Tree &t, int kind = 99) {
        // Skips the header node. `kind` is compared as a signed byte, since a leaf is -1 (0xFF)
        // and an index node 0; 99 takes any kind. It looks at the image as it is now, so earlier
        // damage to a node's kind or record count counts. With no match any node may come back,
        // even the header node, and callers that need a kind or records must check again.
        std::vector<qint64> used;
        for (size_t k = 1; k < t.nodes.size(); ++k) {
            const uint8_t *n = at(t.nodes[k]);
            if (be16(n + 10) && (kind == 99 || int8_t(n[8]) == kind))
                used.push_back(t.nodes[k]);
        }
        if (used.empty())
            return t.nodes[pick(t.nodes.size())];
        return used[pick(used.size())];
    }

    QString one() {
        // KindCount must stay last: it is the number of kinds to draw from.
        enum { HeaderField, Descriptor, Siblings, Offsets, KeyLength, IndexPointer, Planted, VolumeHeader,
               Journal, PartitionMap, Wrapper, KindCount };
        // What only some images have (a journal, a map, a wrapper) is damaged a third of the time.
        if (pick(3) == 0) {
            // A plain image has none of these and goes on to the general draw below.
            if (journaled())
                return journal();
            if (m_disk)
                return partitionMap();
            if (m_l.wrapped)
                return wrapper();
        }
        // A kind the image doesn't have breaks out of the switch and is drawn again. With three of
        // the eleven kinds missing, eight misses in a row are about 3 in 100000, and then nothing
        // is damaged.
        for (int tries = 0; tries < 8; ++tries) {
            switch (pick(KindCount)) {
            case HeaderField: return headerField();
            case Descriptor: return descriptor();
            case Siblings: return siblings();
            case Offsets: return offsets();
            case KeyLength: return keyLength();
            case IndexPointer: return indexPointer();
            case Planted: return planted();
            case VolumeHeader: return volumeHeader();
            case Journal:
                if (journaled())
                    return journal();
                break;
            case PartitionMap:
                if (m_disk)
                    return partitionMap();
                break;
            case Wrapper:
                if (m_l.wrapped)
                    return wrapper();
                break;
            }
        }
        return QString();
    }

    QString headerField() {
        const Tree *t = tree();
        if (!t)
            return QString();
        // Offsets are from the start of the node, so the 14 bytes of its descriptor are already in
        // them: treeDepth, the first field of the header record, is at 14.
        static const struct {
            const char *name;
            int at, width;
        } fields[] = {{"treeDepth", 14, 2},    {"rootNode", 16, 4},    {"leafRecords", 20, 4},
                      {"firstLeafNode", 24, 4}, {"lastLeafNode", 28, 4}, {"nodeSize", 32, 2},
                      {"maxKeyLength", 34, 2},  {"totalNodes", 36, 4},  {"freeNodes", 40, 4},
                      {"clumpSize", 46, 4},     {"btreeType", 50, 1},   {"keyCompareType", 51, 1},
                      {"attributes", 52, 4}};
        const auto &f = fields[pick(sizeof fields / sizeof fields[0])];
        quint64 v = extreme(f.width, t->nodes.size());
        // Half the time the node size is a legal one that doesn't fit this tree, or one just
        // outside the rule, such as 256 or 511. A plain extreme would mostly be turned down by a
        // simple range check and reach no further.
        if (f.at == 32 && pick(2))
            v = pickOf<quint64>({0, 256, 511, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535});
        put(t->nodes[0] + f.at, f.width, v);
        return QStringLiteral("%1 header %2 = %3").arg(t->name, f.name).arg(v);
    }

    QString descriptor() {
        const Tree *t = tree();
        if (!t)
            return QString();
        // Three times in four a node with records, else the header node, whose descriptor has the
        // same fields.
        const qint64 node = pick(4) ? usedNode(*t) : t->nodes[0];
        const int field = int(pick(5));
        // The three arrays go together: `field` indexes all of them.
        static const int at[] = {0, 4, 8, 9, 10}, width[] = {4, 4, 1, 1, 2};
        static const char *const names[] = {"fLink", "bLink", "kind", "height", "numRecords"};
        quint64 v = extreme(width[field], t->nodes.size());
        // 0xFF, 0, 1 and 2 are the real kinds (leaf, index, header, map); the other four are not
        // node kinds at all. A real but wrong kind makes a reader take the records for something
        // else.
        if (field == 2)
            v = pickOf<quint64>({0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x7F, 0x80});
        put(node + at[field], width[field], v);
        return QStringLiteral("%1 node %2 %3 = %4").arg(t->name).arg((node - t->nodes[0]) / t->size).arg(names[field]).arg(v);
    }

    QString siblings() {
        const Tree *t = tree();
        if (!t || t->nodes.size() < 2)
            return QString();
        // Leaves if there are any, as a reader walks those from link to link.
        const qint64 node = usedNode(*t, -1);
        const quint32 self = quint32((node - t->nodes[0]) / t->size);
        switch (pick(3)) {
        // Byte 0 is the forward link and byte 4 the backward one; one of them is set.
        case 0:
            put(node + int(pick(2)) * 4, 4, self);
            return QStringLiteral("%1 node %2 links to itself").arg(t->name).arg(self);
        case 1: {
            // From 0 to the node itself, so the forward chain runs back to an earlier node, the
            // header node or this one. The backward links stay as they were.
            const quint32 back = quint32(pick(self + 1));
            put(node, 4, back);
            return QStringLiteral("%1 node %2 forward link back to %3").arg(t->name).arg(self).arg(back);
        }
        default: {
            // May draw the same node again; then both its links point to itself.
            const qint64 other = usedNode(*t, -1);
            const quint32 o = quint32((other - t->nodes[0]) / t->size);
            put(node, 4, o);
            put(node + 4, 4, o);
            put(other, 4, self);
            put(other + 4, 4, self);
            return QStringLiteral("%1 nodes %2 and %3 link to each other").arg(t->name).arg(self).arg(o);
        }
        }
    }

    // A node's record offsets are a table of two-byte entries that grows backward from its end,
    // with one more entry than records, for the start of the free space. One entry is changed and
    // the records stay where they are.
    QString offsets() {
        const Tree *t = tree();
        if (!t)
            return QString();
        const qint64 node = pick(5) ? usedNode(*t) : t->nodes[0];
        const quint32 records = be16(at(node + 10));
        // The cap keeps the entry inside the node even when earlier damage has set the record
        // count to 65535. A 512-byte node has room for (512 - 14) / 2 = 249 entries, so the
        // highest slot is 248, at 512 - 2 - 496 = 14, right after the descriptor.
        const quint32 slot = quint32(pick(std::min<quint32>(records, (t->size - 14) / 2 - 1) + 1));
        const qint64 where = node + t->size - 2 - 2 * qint64(slot);
        // The entry before this one lies two bytes higher. Repeating its value makes the record
        // between them empty, and one more makes it a single byte.
        const quint32 prev = slot ? be16(at(where + 2)) : 0;
        // 13 points into the descriptor and 14 is the first offset a record can have; the values
        // round the node's size try the other end.
        const quint64 v = pickOf<quint64>({0, 1, 13, 14, 15, prev, prev + 1, t->size - 2, t->size - 1, t->size,
                                           t->size + 2, 0xFFFE, 0xFFFF, quint64(pick(0x10000))});
        put(where, 2, v);
        return QStringLiteral("%1 node %2 record offset %3 = %4")
            .arg(t->name).arg((node - t->nodes[0]) / t->size).arg(slot).arg(v);
    }

    QString keyLength() {
        const Tree *t = tree();
        if (!t)
            return QString();
        // Leaf or index node, with even chance.
        const qint64 node = usedNode(*t, pick(2) ? -1 : 0);
        const quint32 records = be16(at(node + 10));
        // The fallback of usedNode can give a node without records.
        if (!records)
            return QString();
        const quint32 r = quint32(pick(records));
        const quint32 off = be16(at(node + t->size - 2 - 2 * qint64(r)));
        // An offset changed by earlier damage may point outside the node; then the key is left
        // alone.
        if (off + 2 > t->size)
            return QString();
        // Plain HFS keys start with a one-byte length, HFS Plus keys with two bytes.
        if (m_l.classic) {
            const quint64 v = pickOf<quint64>({0, 1, 5, 6, 0x25, 0x26, 0x7F, 0xFF});
            put(node + off, 1, v);
            return QStringLiteral("%1 record key length = %2").arg(t->name).arg(v);
        }
        const quint64 v = pickOf<quint64>({0, 1, 5, 6, 0xFF, 0x100, 516, t->size, t->size - 14, 0x7FFF, 0xFFFF});
        put(node + off, 2, v);
        return QStringLiteral("%1 record key length = %2").arg(t->name).arg(v);
    }

    QString indexPointer() {
        const Tree *t = tree();
        if (!t)
            return QString();
        const qint64 node = usedNode(*t, 0);
        const quint32 records = be16(at(node + 10));
        if (int8_t(at(node)[8]) != 0 || !records)
            return QString();
        const quint32 r = quint32(pick(records));
        // A record's child pointer is its last four bytes, so it is found from where the next
        // record starts: the table entry after r. With nodes of 4096 and r = 2 that is entry 3, at
        // 4096 - 4 - 4 = 4088.
        const quint32 end = be16(at(node + t->size - 4 - 2 * qint64(r)));
        if (end < 4 || end > t->size)
            return QString();
        const quint32 self = quint32((node - t->nodes[0]) / t->size);
        // A pointer to the node itself makes the way down endless, 0 leads to the header node, and
        // the node count is the first number past the end.
        const quint64 v = pickOf<quint64>({0, self, quint64(t->nodes.size() - 1), quint64(t->nodes.size()),
                                           0xFFFFFFFF, 0x80000000, quint64(m_rng())});
        put(node + end - 4, 4, v);
        return QStringLiteral("%1 index node %2 pointer = %3").arg(t->name).arg(self).arg(v);
    }

    // A sound node copied where it doesn't belong: over a free node of its tree, over a node of
    // another tree, or into the volume's free space; sometimes with its records' IDs changed.
    QString planted() {
        const Tree *t = tree();
        if (!t)
            return QString();
        // The kinds asked for are leaf, index and header (-1, 0, 1). As usedNode skips node 0,
        // asking for a header node usually ends in its fallback.
        const qint64 from = pick(4) ? usedNode(*t, int(pick(3)) - 1) : t->nodes[0];
        // A copy taken before anything is written, so that source and target may overlap.
        const QByteArray node = m_img.mid(from, t->size);
        qint64 to = -1;
        QString where;
        switch (pick(3)) {
        case 0: {
            std::vector<qint64> free;
            for (size_t k = 1; k < t->nodes.size(); ++k)
                if (be16(at(t->nodes[k] + 10)) == 0)
                    free.push_back(t->nodes[k]);
            // With no free node `to` stays -1 and the damage is given up below.
            if (!free.empty())
                to = free[pick(free.size())];
            where = QStringLiteral("a free node");
            break;
        }
        case 1: {
            // May be the same tree again, and may be a header node. No null check is needed, as
            // the first call gave a tree.
            const Tree *o = tree();
            to = o->nodes[pick(o->nodes.size())];
            where = QStringLiteral("a %1 node").arg(o->name);
            break;
        }
        default: {
            const qint64 blocks = m_blockSize ? m_l.volumeBytes / m_blockSize : 0;
            // pick gives 0 to blocks - 3, so the target is block 1 to blocks - 2: for 100 blocks,
            // 1 to 98. Block 0 and the last block are spared.
            if (blocks > 4)
                to = m_l.volume + qint64(pick(quint64(blocks - 2)) + 1) * m_blockSize;
            where = QStringLiteral("free space");
            break;
        }
        }
        // Also keeps off the volume's last 1024 bytes, where the alternate header lies; losing
        // that is left to the damages aimed at headers.
        if (to < 0 || !fits(to, t->size) || to + t->size > m_l.volume + m_l.volumeBytes - 1024)
            return QString();
        m_img.replace(to, t->size, node);
        if (pick(2)) {
            // Another ID or parent in the planted copy's first record.
            const quint32 off = be16(at(to + t->size - 2));
            // Steps over a two-byte key length to the four bytes after it, and does so only when
            // they lie well inside the node.
            if (off + 10 < t->size)
                put(to + off + 2, 4, pickOf<quint64>({0, 1, 2, 16, 0xFFFFFFFF, quint64(m_rng())}));
        }
        return QStringLiteral("%1 node planted over %2").arg(t->name, where);
    }

    QString volumeHeader() {
        const qint64 v = m_l.volume;
        // Two times in three the alternate header stays good, so a repair has a sound copy to go
        // by; in the rest both copies carry the same wrong value.
        const bool alsoAlternate = pick(3) == 0;
        QString what;
        // The main copy lies 1024 bytes after the volume's start, the alternate 1024 bytes before
        // its end.
        auto both = [&](qint64 off, int width, quint64 value) {
            put(v + 1024 + off, width, value);
            if (alsoAlternate)
                put(v + m_l.volumeBytes - 1024 + off, width, value);
        };
        if (m_l.classic) {
            static const struct {
                const char *name;
                int at, width;
            } fields[] = {{"drVBMSt", 14, 2},   {"drNmAlBlks", 18, 2}, {"drAlBlkSiz", 20, 4},
                          {"drAlBlSt", 28, 2},  {"drFreeBks", 34, 2},  {"drXTFlSize", 130, 4},
                          {"drXTExtRec start", 134, 2}, {"drXTExtRec count", 136, 2},
                          {"drCTFlSize", 146, 4}, {"drCTExtRec start", 150, 2}, {"drCTExtRec count", 152, 2},
                          {"drCTExtRec 2nd", 154, 4}, {"drVN length", 36, 1}, {"drEmbedSigWord", 124, 2}};
            const auto &f = fields[pick(sizeof fields / sizeof fields[0])];
            // The count is the volume's number of allocation blocks, so the values just round it
            // test the edge of the volume.
            const quint64 value = extreme(f.width, be16(at(v + 1024 + 18)));
            both(f.at, f.width, value);
            return QStringLiteral("master directory block %1 = %2%3").arg(f.name).arg(value).arg(alsoAlternate ? " (both)" : "");
        }
        static const struct {
            const char *name;
            int at, width;
        } fields[] = {{"attributes", 4, 4},       {"journalInfoBlock", 12, 4}, {"blockSize", 40, 4},
                      {"totalBlocks", 44, 4},     {"freeBlocks", 48, 4},       {"nextCatalogID", 64, 4},
                      {"encodingsBitmap", 72, 8}, {"fork logicalSize", 0, 8},  {"fork totalBlocks", 12, 4},
                      {"fork extent start", 16, 4}, {"fork extent count", 20, 4}, {"fork 8th extent", 72, 4}};
        const int k = int(pick(sizeof fields / sizeof fields[0]));
        const auto &f = fields[k];
        int off = f.at;
        QString name = QLatin1String(f.name);
        // The entries from index 7 on are offsets within a fork record and need the fork's own
        // offset added: the first extent's count in the catalog is at 272 + 20 = 292. A field
        // added before them must move this 7.
        if (k >= 7) {
            const int fork = pickOf<int>({112, 192, 272, 352});
            off += fork;
            name = QStringLiteral("%1 of %2").arg(name).arg(fork);
        }
        quint64 value = extreme(f.width, be32(at(v + 1024 + 44)));
        // Both tests are needed to mean blockSize alone, since a fork field's table offset could
        // be the same number. The values are block sizes that are wrong for this volume, some of
        // them powers of two.
        if (f.at == 40 && k == 2 && pick(2))
            value = pickOf<quint64>({0, 256, 511, 1024, 2048, 8192, 65536, 1u << 20, 0x80000000});
        both(off, f.width, value);
        return QStringLiteral("volume header %1 = %2%3").arg(name).arg(value).arg(alsoAlternate ? " (both)" : "");
    }

    // Reads the header as it stands. Once journal() has zeroed both headers this is false, so
    // later damages of the run turn to other kinds.
    bool journaled() {
        return !m_l.classic && (be32(at(m_l.volume + 1024 + 4)) & hfs::kHFSVolumeJournaledMask) &&
               be32(at(m_l.volume + 1024 + 12)) != 0 && m_blockSize;
    }

    // A journal whose fields are out of range. The journal is first made live (a header and a
    // chain of block lists, one holding a copy of the volume header); one field is then set to an
    // extreme, or every sector of the journal becomes a block list header. Mostly with both volume
    // headers zeroed, so that the header is looked for in the journal.
    QString journal() {
        const qint64 v = m_l.volume;
        // The header gives the journal info block as a block number from the volume's start.
        const qint64 jib = v + qint64(be32(at(v + 1024 + 12))) * m_blockSize;
        if (!fits(jib, 52))
            return QString();
        // The info block is big-endian, unlike the journal itself. It has the journal's offset
        // from the volume's start and its length; 52 above is where the length ends.
        const qint64 jOff = qint64(hfs::be64(at(jib + 36))), jSize = qint64(hfs::be64(at(jib + 44)));
        const qint64 j = v + jOff;
        // 65536 bytes are enough for all that is written below: at most 512 + 2 * (16384 + 4096) =
        // 41472.
        if (jSize < 65536 || !fits(j, jSize))
            return QString();
        // Taken before the headers can be zeroed, as this copy is what the journal then offers in
        // their place.
        const QByteArray header = m_img.mid(v + 1024, 512);
        put(jib, 4, 1); // in the file system, initialised
        const quint32 blhdr = pickOf<quint32>({4096, 16384});
        const quint32 jhdr = 512;
        // Block lists: a dummy block, then a block holding the volume header (as block 2, or
        // block 0 at byte 1024).
        QByteArray lists;
        for (int l = 0; l < 2; ++l) {
            QByteArray b(int(blhdr), '\0');
            // 1024 + 512 + 2560 = 4096 bytes: one block of 4096 with the header where it would lie
            // in the volume's first block.
            const QByteArray data = l == 0 ? QByteArray(4096, 'x') : (QByteArray(1024, '\0') + header + QByteArray(2560, '\0'));
            auto le = [&](int off, int width, quint64 val) {
                for (int i = 0; i < width; ++i)
                    b[off + i] = char(val >> (8 * i));
            };
            // The number of 16-byte entries that fit after the first 16 bytes: 255 for 4096, 1023
            // for 16384.
            le(0, 2, blhdr / 16 - 1);
            // Counts the reserved first entry too, so 2 means one block of data.
            le(2, 2, 2);
            // List header and data together: 8192 or 20480 bytes, which is also how far the next
            // list is.
            le(4, 4, blhdr + quint64(data.size()));
            // The link in the reserved first entry: not zero in the first list, so a reader goes
            // on to the second, and zero there to end the chain.
            le(16 + 12, 4, l == 1 ? 0 : 1);
            le(32, 8, l == 0 ? 100 : 0);
            le(40, 4, quint64(data.size()));
            lists += b + data;
        }
        QByteArray jh(int(jhdr), '\0');
        auto le = [&](int off, int width, quint64 val) {
            for (int i = 0; i < width; ++i)
                jh[off + i] = char(val >> (8 * i));
        };
        le(0, 4, 0x4a4e4c78);
        le(4, 4, 0x12345678);
        le(8, 8, jhdr);
        // The end differs from the start, which is what makes the journal live. For list headers
        // of 4096 bytes it is 512 + 2 * 8192 = 16896.
        le(16, 8, jhdr + quint64(lists.size()));
        le(24, 8, quint64(jSize));
        le(32, 4, blhdr);
        le(40, 4, jhdr);
        // The replacements in this method have the same length as what they replace, so the image
        // keeps its size.
        m_img.replace(j, jh.size(), jh);
        m_img.replace(j + jhdr, lists.size(), lists);

        QString what;
        switch (pick(4)) {
        case 0: {
            static const struct {
                const char *name;
                int at, width;
            } f[] = {{"flags", 0, 4}, {"offset", 36, 8}, {"size", 44, 8}};
            const auto &x = f[pick(3)];
            // Half of the offset damages put the journal at the very end of the volume or up to
            // three sectors before it, so that it starts in range and runs out of it.
            const quint64 val = x.at == 36 && pick(2) ? quint64(m_l.volumeBytes - 512 * qint64(pick(4)))
                                                      : extreme(x.width, quint64(jSize));
            put(jib + x.at, x.width, val);
            what = QStringLiteral("journal info block %1 = %2").arg(x.name).arg(val);
            break;
        }
        case 1: {
            static const struct {
                const char *name;
                int at, width;
            } f[] = {{"magic", 0, 4}, {"endian", 4, 4}, {"start", 8, 8}, {"end", 16, 8},
                     {"size", 24, 8}, {"blhdr_size", 32, 4}, {"jhdr_size", 40, 4}};
            const auto &x = f[pick(7)];
            quint64 val = extreme(x.width, quint64(jSize));
            // Sizes a reader might divide by, allocate or step with: zero, one byte past a sector,
            // smaller than a sector, 16 MiB and a sector more, and the whole journal.
            if (x.at == 32 && pick(2))
                val = pickOf<quint64>({0, 512, 513, 32, 16u << 20, (16u << 20) + 512, quint64(jSize)});
            putLe(j + x.at, x.width, val);
            what = QStringLiteral("journal header %1 = %2").arg(x.name).arg(val);
            break;
        }
        case 2: {
            // The first list, or the second, which begins after the first one's header and its
            // 4096 bytes of data.
            const qint64 list = j + jhdr + (pick(2) ? 0 : blhdr + 4096);
            static const struct {
                const char *name;
                int at, width;
            } f[] = {{"max_blocks", 0, 2}, {"num_blocks", 2, 2}, {"bytes_used", 4, 4},
                     {"binfo bnum", 32, 8}, {"binfo bsize", 40, 4}, {"binfo next", 28, 4}};
            const auto &x = f[pick(6)];
            const quint64 val = extreme(x.width, blhdr);
            putLe(list + x.at, x.width, val);
            what = QStringLiteral("block list %1 = %2").arg(x.name).arg(val);
            break;
        }
        default: {
            // Every sector a block list header that says it uses one sector.
            const quint32 used = pickOf<quint32>({512, 1024, 16u << 20});
            // Overwrites the lists made above but not the journal header. In an 8 MiB journal this
            // gives 16383 headers, enough to show a search that rereads the rest of the journal
            // for each of them.
            for (qint64 s = j + jhdr; s + 512 <= j + jSize; s += 512) {
                // FF 03 is 1023 in little-endian, the entry limit of a 16384-byte list; the count
                // after it, 65535, is far over that limit.
                at(s)[0] = 0xFF;
                at(s)[1] = 0x03;
                putLe(s + 2, 2, 0xFFFF);
                putLe(s + 4, 4, used);
            }
            what = QStringLiteral("every journal sector a block list header of %1 bytes").arg(used);
            break;
        }
        }
        // The text tells of the zeroing as well, since it decides which way a repair goes. The
        // info block and the journal stay, and hold the remaining copy of the header.
        if (pick(4)) {
            m_img.replace(v + 1024, 512, QByteArray(512, '\0'));
            m_img.replace(v + m_l.volumeBytes - 1024, 512, QByteArray(512, '\0'));
            what += QStringLiteral(", both volume headers zeroed");
        }
        return what;
    }

    QString partitionMap() {
        // Sector 1 tells the maps apart: an Apple map's first entry starts with PM there, a GPT
        // header with EFI PART. Anything else is taken as MBR.
        const QByteArray sig = m_img.mid(512, 8);
        if (sig.startsWith("PM")) {
            const int entries = int(be32(at(512 + 4)));
            // Entries fill one sector each from sector 1 on, and the first eight at most are drawn
            // from.
            const qint64 e = 512 * qint64(1 + pick(std::min(entries, 8)));
            static const struct {
                const char *name;
                int at, width;
            } f[] = {{"pmMapBlkCnt", 4, 4}, {"pmPyPartStart", 8, 4}, {"pmPartBlkCnt", 12, 4},
                     {"pmLgDataStart", 80, 4}, {"pmDataCnt", 84, 4}};
            const auto &x = f[pick(5)];
            const quint64 val = extreme(x.width, quint64(m_img.size() / 512));
            put(e + x.at, x.width, val);
            if (pick(3) == 0) {
                const quint64 bs = pickOf<quint64>({0, 1, 511, 4096, 0xFFFF});
                // The block size in the driver descriptor, sector 0. It matters together with an
                // entry, as a reader may use it to find the entries and scale their numbers.
                put(2, 2, bs);
                return QStringLiteral("Apple map entry %1 %2 = %3, driver block size %4").arg(e / 512).arg(x.name).arg(val).arg(bs);
            }
            return QStringLiteral("Apple map entry %1 %2 = %3").arg(e / 512).arg(x.name).arg(val);
        }
        if (sig == "EFI PART") {
            // Header or entry, with even chance. Checksums and the backup at the disk's end are
            // left as they were.
            if (pick(2)) {
                static const struct {
                    const char *name;
                    int at, width;
                } f[] = {{"header size", 12, 4}, {"first usable", 40, 8}, {"last usable", 48, 8},
                         {"entries LBA", 72, 8}, {"entry count", 80, 4}, {"entry size", 84, 4}};
                const auto &x = f[pick(6)];
                const quint64 val = extreme(x.width, quint64(m_img.size() / 512));
                putLe(512 + x.at, x.width, val);
                return QStringLiteral("GPT header %1 = %2").arg(x.name).arg(val);
            }
            // One of the first four entries: they are 128 bytes each and start at sector 2. The
            // first sector of the partition is at byte 32 of an entry and the last at 40.
            const qint64 e = 1024 + 128 * qint64(pick(4));
            const int field = int(pick(2));
            quint64 val = extreme(8, quint64(m_img.size() / 512));
            // 2^55 * 512 is 2^64, which is 0 in 64 bits. Sector 2^55 + 100 thus comes out at byte
            // 51200, and a check made after the multiplication would let it pass.
            if (pick(3) == 0) // a sector whose byte offset wraps round into the disk
                val = (quint64(1) << 55) + quint64(pick(quint64(m_img.size() / 512)));
            putLe(e + 32 + 8 * field, 8, val);
            return QStringLiteral("GPT entry %1 %2 = %3").arg((e - 1024) / 128).arg(field ? "last LBA" : "first LBA").arg(val);
        }
        // MBR: a primary entry, or the first extended boot record's entries.
        qint64 table = 446;
        // Each step goes on with even chance, so an extended partition in the first entry is
        // entered half the time, and one in the second a quarter of the time. Otherwise the table
        // stays the primary one.
        for (int i = 0; i < 4 && pick(2); ++i) {
            const uint8_t *p = at(446 + 16 * i);
            if (p[4] == 0x05 || p[4] == 0x0F) {
                const quint32 start = quint32(p[8]) | quint32(p[9]) << 8 | quint32(p[10]) << 16 | quint32(p[11]) << 24;
                // All four 16-byte entries must lie in the image, or the primary table is used.
                if (fits(qint64(start) * 512 + 446, 64))
                    table = qint64(start) * 512 + 446;
                break;
            }
        }
        // An extended boot record uses its first two entries, one for its partition and one for
        // the next link.
        const qint64 e = table + 16 * qint64(pick(table == 446 ? 4 : 2));
        switch (pick(3)) {
        case 0: {
            const quint64 val = pickOf<quint64>({0x00, 0x05, 0x0F, 0xAF, 0xEE, 0x0C});
            at(e)[4] = uint8_t(val);
            return QStringLiteral("MBR entry at %1 type = %2").arg(e).arg(val);
        }
        case 1: {
            const int field = int(pick(2));
            const quint64 val = extreme(4, quint64(m_img.size() / 512));
            putLe(e + 8 + 4 * field, 4, val);
            return QStringLiteral("MBR entry at %1 %2 = %3").arg(e).arg(field ? "count" : "start").arg(val);
        }
        default: {
            // An extended partition whose chain leads back to itself.
            at(e)[4] = 0x05;
            // Start 0 leads back to the table in both cases: a primary entry counts from the start
            // of the disk, and a link counts from the start of the extended partition, which is
            // where its first record lies.
            putLe(e + 8, 4, 0);
            return QStringLiteral("MBR entry at %1 an extended partition at its own table").arg(e);
        }
        }
    }

    QString wrapper() {
        const qint64 m = m_l.partition + 1024;
        static const struct {
            const char *name;
            int at, width;
        } f[] = {{"drAlBlkSiz", 20, 4}, {"drAlBlSt", 28, 2}, {"drNmAlBlks", 18, 2},
                 {"drEmbedExtent start", 126, 2}, {"drEmbedExtent count", 128, 2}};
        const auto &x = f[pick(5)];
        quint64 val = extreme(x.width, be16(at(m + 18)));
        // Half the time the embedded volume is made somewhat longer than it is, so its end, where
        // its alternate header is looked for, moves on by as many blocks. The wrapper's own
        // alternate block keeps the right count.
        if (x.at == 128 && pick(2))
            val = be16(at(m + 128)) + pickOf<quint64>({1, 2, 500, 2000});
        put(m + x.at, x.width, val);
        return QStringLiteral("wrapper %1 = %2").arg(x.name).arg(val);
    }
};

// Byte ranges a repair may write in a plain HFS volume: both master directory blocks, the volume
// bitmap and the catalog and extents files.
QList<QPair<qint64, qint64>> classicRanges(const QByteArray &img, qint64 volume, qint64 bytes) {
    QList<QPair<qint64, qint64>> out{{volume + 1024, 512}, {volume + bytes - 1024, 512}};
    // 162 is the end of the last extent read below: 150 + 3 * 4.
    if (volume + 1024 + 162 > img.size())
        return out;
    const auto *m = reinterpret_cast<const uint8_t *>(img.constData()) + volume + 1024;
    // One bit per allocation block makes 4096 blocks to a sector, rounded up: 10000 blocks take 3
    // sectors, 1536 bytes.
    out.append({volume + qint64(be16(m + 14)) * 512, (qint64(be16(m + 18)) + 4095) / 4096 * 512});
    const qint64 alloc = volume + qint64(be16(m + 28)) * 512;
    // Unused extents give ranges of length 0, which allow nothing.
    for (int rec : {134, 150})
        for (int i = 0; i < 3; ++i)
            out.append({alloc + qint64(be16(m + rec + 4 * i)) * be32(m + 20), qint64(be16(m + rec + 4 * i + 2)) * be32(m + 20)});
    return out;
}

// Gives the first byte in [from, to) that changed outside the allowed ranges, or an empty text.
// Bounds are cut to the image, and ranges may overlap or reach past its end. Sizes must match
// first, as both arrays are read at the same index.
QString firstChange(const QByteArray &before, const QByteArray &after, qint64 from, qint64 to,
                    const QList<QPair<qint64, qint64>> &allowed) {
    if (before.size() != after.size())
        return QStringLiteral("the image's size changed");
    for (qint64 i = std::max<qint64>(0, from); i < std::min<qint64>(to, before.size()); ++i) {
        if (before[i] == after[i])
            continue;
        bool inside = false;
        for (const auto &a : allowed)
            inside = inside || (i >= a.first && i < a.first + a.second);
        if (!inside)
            return QStringLiteral("byte %1").arg(i);
    }
    return QString();
}

// The record of one seed: its job fills it in, and the test functions read it later. `partitions`
// stays empty for a bare volume, which judge relies on.
struct Run {
    int base = 0;
    QString damage;
    QList<QPair<qint64, qint64>> partitions; // of the damaged disk's map: where a volume may lie
    e2e::RepairRun repair;
    QString fault; // empty: sound
    bool attached = false;
};

// The partition of the damaged map that holds every changed byte (on a disk, damage to the map
// can make the repair pick another volume than the base's); false when the changes are not in
// one partition. No change: the base's own.
bool changedPartition(const Run &run, const QByteArray &before, const QByteArray &after, const Layout &base,
                      Layout *out) {
    *out = base;
    // The first and last changed byte are enough: if both lie in a partition, so does everything
    // between them.
    qint64 first = -1, last = -1;
    for (qint64 i = 0; i < std::min(before.size(), after.size()); ++i) {
        if (before[i] != after[i]) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    // The base's own partition goes first, so a damaged map that overlaps it doesn't decide where
    // an ordinary repair belongs.
    if (first < 0 || (first >= base.partition && last < base.partition + base.partitionBytes))
        return true;
    for (const auto &[start, bytes] : run.partitions) {
        if (first >= start && last < start + bytes) {
            *out = layoutOf(before, Base{"", start, bytes, true});
            return true;
        }
    }
    return false;
}

// Returns what is wrong, or an empty text for a sound run. What must hold for every outcome is
// checked first, then failures, which must leave every byte as it was, then successes.
QString judge(const Run &run, const QString &image, const QByteArray &healthy, const QByteArray &damaged,
              const Layout &base, const QString &healthyPath) {
    const e2e::RepairRun &r = run.repair;
    if (r.exitCode < 0 || r.outcome.isEmpty())
        return QStringLiteral("crashed or hung: ") + r.output.right(1500);
    const QByteArray after = e2e::readBytes(image);
    if (after.size() != damaged.size())
        return QStringLiteral("the image's size changed");
    // Nothing outside the repaired volume's partition, whatever the outcome.
    Layout l;
    if (!changedPartition(run, damaged, after, base, &l))
        return QStringLiteral("written outside the volume's partition");
    if (!e2e::succeeded(r.outcome)) {
        static const QStringList failures = {"Failed", "NotRepaired", "NoVolume", "Refused"};
        // An outcome outside this list is a fault even if nothing was written.
        if (!failures.contains(r.outcome))
            return QStringLiteral("ended ") + r.outcome + ": " + r.output.right(1500);
        if (after != damaged)
            return r.outcome + QStringLiteral(", and the volume was changed");
        return QString();
    }
    // At the place where the changes were found, which need not be the base's volume.
    const hfscheck::CheckReport rep = e2e::verify(image, quint64(l.volume), quint64(l.volumeBytes));
    if (rep.verdict != hfscheck::Verdict::Ok) {
        // Found OK with nothing written: on a disk whose map was damaged, the volume looked at
        // may be another partition's.
        if (after == damaged && !run.partitions.isEmpty()) {
            // It is enough that one partition of the damaged map holds a volume that verifies, as
            // that may be the one the repair looked at.
            for (const auto &[start, bytes] : run.partitions) {
                const Layout other = layoutOf(damaged, Base{"", start, bytes, true});
                if (e2e::verify(image, quint64(other.volume), quint64(other.volumeBytes)).verdict == hfscheck::Verdict::Ok)
                    return QString();
            }
        }
        return r.outcome + QStringLiteral(", but the verifier: ") + e2e::messages(rep);
    }
    QList<QPair<qint64, qint64>> allowed;
    // Damage to the header can move where the structures seem to be, so a repair may write where
    // they are now and where they were when healthy. The healthy places count only for the base's
    // own volume.
    const bool same = l.volume == base.volume;
    if (l.classic) {
        allowed = classicRanges(after, l.volume, l.volumeBytes);
        if (same)
            allowed += classicRanges(healthy, l.volume, l.volumeBytes);
    } else {
        allowed = testfix::structureRanges(image, l.volume, l.volumeBytes);
        if (same)
            allowed += testfix::structureRanges(healthyPath, l.volume, l.volumeBytes);
        // A repair may also bring both of the wrapper's master directory blocks up to date.
        if (l.wrapped)
            allowed += {{l.partition + 1024, 512}, {l.partition + l.partitionBytes - 1024, 512}};
    }
    // Looks inside the partition alone; changedPartition has already ruled out writes elsewhere.
    const QString written = firstChange(damaged, after, l.partition, l.partition + l.partitionBytes, allowed);
    if (!written.isEmpty())
        return r.outcome + QStringLiteral(", but written outside the volume's structures: ") + written;
    return QString();
}

// Attaches the damaged image on a host root of its own and detaches it again (writing its mount
// folder back): only when the volume verifies, as attach mounts nothing else.
QString attachAndDetach(const QString &dir, const QString &image, const Layout &l) {
    const QString root = dir + QStringLiteral("/host");
    QDir().mkpath(root + QStringLiteral("/.host"));
    QDir().mkpath(root + QStringLiteral("/images"));
    const QString copy = root + QStringLiteral("/images/disk.img");
    // QFile::copy doesn't overwrite an existing file.
    QFile::remove(copy);
    if (!QFile::copy(image, copy))
        return QStringLiteral("can't copy the image");
    kplatform::HostDescription desc;
    desc.system.productVersion = QStringLiteral("10.9.5");
    QString error;
    if (!desc.saveTo(root + QStringLiteral("/.host/machine.json"), &error))
        return QStringLiteral("can't write the host description: ") + error;
    const QByteArray before = e2e::readBytes(copy);
    const auto a = testfix::runStandInTool(QStringLiteral("hdiutil"), {QStringLiteral("attach"), copy}, root, 300000);
    if (a.code < 0)
        return QStringLiteral("hdiutil attach crashed or hung: ") + a.err.right(1500);
    // A refusal to attach is a fair answer to a damaged image, and ends the check.
    if (a.code != 0)
        return QString();
    // The first field of the first line of output, up to the tab, is the disk to detach.
    const QString disk = a.out.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('\t'), 0, 0).trimmed();
    const auto d = testfix::runStandInTool(QStringLiteral("hdiutil"), {QStringLiteral("detach"), disk}, root, 300000);
    if (d.code < 0)
        return QStringLiteral("hdiutil detach crashed or hung: ") + d.err.right(1500);
    const QByteArray after = e2e::readBytes(copy);
    // Detach writes back every HFS Plus volume it mounted, each inside its own partition (as the
    // damaged map gives them), and each verifies.
    QList<QPair<qint64, qint64>> volumes;
    // True for a bare volume, whose partition is the whole image.
    if (l.partitionBytes == before.size())
        volumes.append({0, before.size()});
    for (const auto &e : kplatform::readPartitionMap(copy, 512).entries) {
        // An empty entry is not probed and counts as no volume.
        const auto kind = e.sectorCount ? kplatform::probeVolume(copy, e.startSector * 512, e.sectorCount * 512).kind
                                        : kplatform::VolumeKind::Unknown;
        if (!e.free && !e.extended && (kind == kplatform::VolumeKind::HfsPlus || kind == kplatform::VolumeKind::Hfsx ||
                                       kind == kplatform::VolumeKind::HfsWrapper))
            volumes.append({qint64(e.startSector * 512), qint64(e.sectorCount * 512)});
    }
    const QString outside = firstChange(before, after, 0, before.size(), volumes);
    if (!outside.isEmpty())
        return QStringLiteral("detach wrote outside the volumes' partitions: ") + outside;
    // A volume that did not verify was not mounted: where a damaged map makes its partition
    // overlap another's, it may change only inside the volumes that were.
    QList<QPair<qint64, qint64>> mountable;
    QSet<int> unmountable;
    for (int i = 0; i < volumes.size(); ++i) {
        const auto &[start, bytes] = volumes[i];
        // Cut to the end of the image, as a damaged entry may reach beyond it.
        const Layout was = layoutOf(before, Base{"", start, std::min<qint64>(bytes, before.size() - start), true});
        if (start < before.size() &&
            e2e::verify(image, quint64(was.volume), quint64(was.volumeBytes)).verdict == hfscheck::Verdict::Ok)
            mountable.append(volumes[i]);
        else
            unmountable.insert(i);
    }
    for (int i = 0; i < volumes.size(); ++i) {
        const auto &[start, bytes] = volumes[i];
        if (start >= after.size() || after.mid(start, bytes) == before.mid(start, bytes))
            continue;
        if (unmountable.contains(i)) {
            // Changes here are allowed where the partition overlaps one that was mounted.
            const QString changed = firstChange(before, after, start, start + bytes, mountable);
            if (!changed.isEmpty())
                return QStringLiteral("detach wrote into a volume it did not mount: ") + changed;
            continue;
        }
        // Worked out from the bytes after the detach, since those are what the verifier is given.
        const Layout v = layoutOf(after, Base{"", start, std::min<qint64>(bytes, after.size() - start), true});
        const hfscheck::CheckReport rep = e2e::verify(copy, quint64(v.volume), quint64(v.volumeBytes));
        if (rep.verdict != hfscheck::Verdict::Ok)
            return QStringLiteral("detach left a volume the verifier rejects: ") + e2e::messages(rep);
    }
    return QString();
}

int firstSeed() {
    // A value that isn't a number reads as 0. The same range is walked in initTestCase and
    // seed_data, so both must get it from here.
    return qEnvironmentVariableIsSet("KESTRUNE_FUZZ_FIRST_SEED") ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_FIRST_SEED") : 1;
}

int seedCount() {
    return qEnvironmentVariableIsSet("KESTRUNE_FUZZ_SEEDS") ? qEnvironmentVariableIntValue("KESTRUNE_FUZZ_SEEDS") : 36;
}

} // namespace

class TestE2eNodeFuzz : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void seed_data();
    void seed();
    void cleanupTestCase();

  private:
    QTemporaryDir m_dir;
    // Jobs keep references to its elements. A std::map leaves those in place when more are added;
    // a vector could move them.
    std::map<int, Run> m_runs;
};

// Does all the work: it prepares the healthy images, then makes, damages, reads and repairs one
// image per seed. The seed rows that Qt Test runs afterwards just report what was stored, so a
// fault in one seed doesn't stop the others.
void TestE2eNodeFuzz::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(QFileInfo(e2e::repairImageProgram()).isExecutable(), "repair-image is not built");
    // Filled in full before any job starts and not changed after, so the jobs can share them by
    // reference. They must outlive runAll.
    std::vector<QByteArray> healthy(kBaseCount);
    std::vector<QString> healthyPath(kBaseCount);
    std::vector<Layout> layouts(kBaseCount);
    for (int b = 0; b < kBaseCount; ++b) {
        const QString dir = m_dir.path() + QStringLiteral("/healthy%1").arg(b);
        QDir().mkpath(dir);
        healthyPath[b] = testfix::decompressImage(QLatin1String(kBases[b].fixture), dir);
        healthy[b] = e2e::readBytes(healthyPath[b]);
        QVERIFY2(!healthy[b].isEmpty(), kBases[b].fixture);
        layouts[b] = layoutOf(healthy[b], kBases[b]);
    }
    const QString keep = qEnvironmentVariable("KESTRUNE_FUZZ_KEEP");
    std::vector<std::function<void()>> jobs;
    for (int seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed) {
        // The entry is made here and not in the job, so the map itself isn't changed while jobs
        // run.
        Run &run = m_runs[seed];
        run.base = seed % kBaseCount;
        const QString dir = m_dir.path() + QStringLiteral("/seed%1").arg(seed);
        QDir().mkpath(dir);
        jobs.push_back([seed, dir, keep, &run, &healthy, &healthyPath, &layouts] {
            const Base &base = kBases[run.base];
            const Layout &l = layouts[size_t(run.base)];
            // The product wraps at 32 bits and spreads neighbouring seeds apart: 1 gives
            // 2654435761 and 2 gives 1013904226. std::mt19937 gives the same numbers everywhere
            // for the same start.
            std::mt19937 rng{quint32(seed) * 2654435761u};
            QByteArray img = healthy[size_t(run.base)];
            run.damage = Damager(img, l, base.disk, rng).apply();
            const QString image = dir + QStringLiteral("/damaged.img");
            if (!e2e::writeBytes(image, img)) {
                run.fault = QStringLiteral("can't write the image");
                return;
            }
            // Kept before any reader runs, so that the image is there even if one of them brings
            // the process down.
            if (!keep.isEmpty())
                e2e::writeBytes(keep + QStringLiteral("/seed%1.img").arg(seed), img);
            // The readers in this process.
            const hfscheck::CheckReport rep = e2e::verify(image, quint64(l.volume), quint64(l.volumeBytes));
            if (base.disk) {
                const kplatform::PartitionMap map = kplatform::readPartitionMap(image, 512);
                for (const auto &e : map.entries) {
                    // The result isn't used: a reader only has to come back. Free and extended
                    // entries are probed as well, though they don't count as partitions below.
                    kplatform::probeVolume(image, e.startSector * 512, e.sectorCount * 512);
                    // As the program holds them: to the disk.
                    const qint64 start = qint64(std::min<quint64>(e.startSector * 512, quint64(img.size())));
                    if (!e.free && !e.extended)
                        run.partitions.append({start, std::min<qint64>(qint64(e.sectorCount * 512), img.size() - start)});
                }
            }
            kplatform::probeVolume(image, quint64(l.partition), quint64(l.partitionBytes));
            // This reader is for HFS Plus, so plain HFS volumes skip it. Its error is no fault on
            // a damaged volume.
            if (!l.classic) {
                hfswriter::VolumeTree tree;
                QString error;
                hfswriter::readVolumeTree({image, quint64(l.volume), quint64(l.volumeBytes)}, &tree, &error);
            }
            // Goes before the repair, which changes the image in place.
            if (rep.verdict == hfscheck::Verdict::Ok) {
                run.attached = true;
                run.fault = attachAndDetach(dir, image, l);
                // Skips the repair, so the run counts under "none" at the end, and leaves its
                // folder.
                if (!run.fault.isEmpty())
                    return;
            }
            run.repair = e2e::runRepairImage(image, {}, 600000);
            run.fault = judge(run, image, healthy[size_t(run.base)], img, l, healthyPath[size_t(run.base)]);
            // Each run can hold several copies of an image, so they go as soon as the run is
            // judged.
            QDir(dir).removeRecursively();
        });
    }
    e2e::runAll(jobs, 4);
}

void TestE2eNodeFuzz::seed_data() {
    QTest::addColumn<int>("seed");
    // Must give the same seeds as initTestCase, as each row looks up its run by this number.
    for (int seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void TestE2eNodeFuzz::seed() {
    QFETCH(int, seed);
    const Run &r = m_runs[seed];
    // The fixture, the damage and the fault together say what to look at; the row's name has the
    // seed to replay it.
    const QString what = QLatin1String(kBases[r.base].fixture) + QStringLiteral(": ") + r.damage;
    QVERIFY2(r.fault.isEmpty(), qPrintable(what + QStringLiteral(" -> ") + r.fault));
}

void TestE2eNodeFuzz::cleanupTestCase() {
    std::map<QString, int> outcomes;
    int attached = 0;
    for (const auto &[seed, r] : m_runs) {
        // Runs that ended before their repair have no outcome and are counted as "none".
        ++outcomes[r.repair.outcome.isEmpty() ? QStringLiteral("none") : r.repair.outcome];
        attached += r.attached ? 1 : 0;
    }
    QStringList parts;
    for (const auto &[name, n] : outcomes)
        parts << QStringLiteral("%1 %2").arg(name).arg(n);
    // The counts show whether the damage is well spread: if nearly every run failed, or none still
    // verified, some paths would hardly be tested.
    qInfo("%d runs: %s; %d damaged volumes still verified and were attached and detached", int(m_runs.size()),
          qPrintable(parts.join(QStringLiteral(", "))), attached);
}

QTEST_GUILESS_MAIN(TestE2eNodeFuzz)
#include "tst_e2e_nodefuzz.moc"
