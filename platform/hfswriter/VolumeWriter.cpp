// Writes a whole HFS Plus volume from a tree.
//
// The passes, over one WriteContext:
//   nodes     the catalog's items: the root, the journal files, one node per tree item, and for
//             hard links the private data folder with one indirect node file per link group.
//             Node k has CNID 15 + k (the root, node 0, has CNID 2), so CNID order is node order.
//   names     HFS names; each folder's children sorted in the volume's key order, clashes refused.
//   layout    the reserved blocks at both ends, the allocation file, the journal info block and
//             the journal, the extents, catalog and attributes files, each one contiguous run;
//             the catalog sized from its records' sizes.
//   data      each file's blocks, one run when the free space allows, else several runs; forks
//             of more than eight extents go on in extents overflow records.
//   trees     the catalog records in key order (for each CNID in turn: its thread, then its
//             children's records by name), the B-tree images from the shared builder.
//   write     data, B-trees, bitmap, journal, both volume headers; then a sync.
#include "BTreeImage.h"
#include "BlockMap.h"
#include "CatalogRecords.h"
#include "HfsWriter.h"
#include "VolumeFile.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace hfswriter {

namespace {

using hfs::Extent;
using hfs::ExtentList;

// The kind decides most of what follows: whether the catalog record is a folder's or a file's,
// what entryFor fills in, and whether writeData has bytes to copy. A HardLink node holds no data
// of its own; the bytes of its whole group belong to one INode node.
enum class NodeKind : uint8_t {
    Root,
    Folder,
    File,
    Symlink,
    HardLink,
    INode,
    PrivateFolder,
    Journal,
    JournalInfo
};

// One future catalog entry, filled in stages: buildNodes sets identity, name and size,
// sortChildren the counts, allocateData the extents. The position in the nodes vector fixes the
// CNID, so nodes may be appended but not reordered or removed once others refer to them by index.
struct Node {
    NodeKind kind = NodeKind::File;
    uint32_t parent = 0; // node index of the parent folder
    // Stays -1 for the journal files and the private data folder, which come from no tree item.
    // Code that indexes tree.items with it has to rule those kinds out first.
    int64_t item = -1;   // tree item (an indirect node: its group's first link)
    std::u16string name;
    // The number of direct children, and how many of them are folders. The second is stored in the
    // catalog only on a case-sensitive volume.
    uint32_t valence = 0, subfolders = 0;
    uint32_t linkRef = 0;   // link file: its indirect node's number; indirect node: its own
    uint32_t linkCount = 0; // indirect node
    uint64_t dataBytes = 0;
    // All extents of the data fork in file order, including those past the eighth. Empty for
    // folders, links and zero-length files.
    ExtentList extents;

    bool isFolder() const {
        return kind == NodeKind::Root || kind == NodeKind::Folder || kind == NodeKind::PrivateFolder;
    }
};

// Node 1 gets 16, the first CNID the format leaves to ordinary files; those below it are reserved,
// which is why the root is a special case. CNIDs rise with the node index, and both the catalog
// and the extents records rely on this to come out sorted.
uint32_t cnidOf(size_t node) {
    return node == 0 ? uint32_t(hfs::kHFSRootFolderID) : uint32_t(15 + node);
}

// Rounds up to a multiple of unit, which must not be zero: 5000 with a unit of 4096 gives 8192,
// and 8192 stays 8192.
uint64_t roundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// Bytes a B-tree file gets when a volume is formatted: 1/128 of the volume, at least eight
// nodes, at most 4 MiB, whole nodes and blocks.
uint64_t defaultTreeBytes(uint64_t volumeBytes, uint32_t nodeSize, uint32_t blockSize) {
    // Both sizes are powers of two, so the larger is a multiple of the smaller, and rounding to it
    // yields whole nodes and whole blocks at once.
    const uint64_t unit = std::max(nodeSize, blockSize);
    // A 64 MiB volume gets 512 KiB and a 1 GiB volume is held to 4 MiB. The lower limit can't pass
    // the upper one, which std::clamp requires, because run() accepts nodes of at most 32768
    // bytes, and eight of those are 256 KiB.
    const uint64_t want = std::clamp<uint64_t>(volumeBytes / 128, uint64_t(8) * nodeSize, uint64_t(4) << 20);
    return roundUp(want, unit);
}

// An upper bound of the nodes a B-tree of these records takes when the builder packs its nodes
// full: every node but a level's last is filled to within one record of its end.
uint32_t treeNodesBound(uint64_t recordBytes, uint64_t records, uint32_t maxRecord, uint32_t maxIndexRecord,
                        uint32_t nodeSize) {
    if (records == 0)
        return 1;
    auto nodesFor = [&](uint64_t bytes, uint32_t biggest) {
        // Sixteen bytes go to the 14-byte node descriptor and the free space offset, and each
        // record costs two more for its own offset. Leaving out one biggest record covers the
        // space lost when the next record doesn't fit. The fallback of 1 avoids a division by zero
        // and an unsigned wrap.
        const uint64_t room = nodeSize > 16 + biggest + 2 ? nodeSize - 16 - biggest - 2 : 1;
        return std::max<uint64_t>(1, (bytes + room - 1) / room);
    };
    uint64_t total = 2; // the header node, and one to spare
    uint64_t level = nodesFor(recordBytes + 2 * records, maxRecord);
    total += level;
    // Each node of one level needs one index record in the level above, until a level is a single
    // node, the root. For 100 records of 10000 bytes in all, at most 100 each, with 4096-byte
    // nodes and 16-byte index records: 10200 / 3978 gives 3 leaves, then 1 index node, so the
    // total is 2 + 3 + 1 = 6.
    while (level > 1) {
        level = nodesFor(level * (maxIndexRecord + 2), maxIndexRecord);
        total += level;
    }
    // The header node's map covers a limited number of nodes; a larger tree needs map nodes, which
    // take up nodes themselves. The extra 2 covers the rounding and the map nodes' own bits.
    const uint64_t mapBits = btree::headerMapBits(nodeSize);
    if (total > mapBits)
        total += (total - mapBits) / btree::mapNodeBits(nodeSize) + 2;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// Where the volume's own files lie. Starts and lengths are in allocation blocks, journalBytes and
// the clump sizes in bytes. The journal fields stay zero on a volume without a journal.
// buildExtents may still change extStart and extBlocks, so nothing should be written from here
// before it has run.
struct Layout {
    uint32_t allocStart = 0, allocBlocks = 0;
    uint32_t jibBlock = 0;
    uint32_t journalStart = 0, journalBlocks = 0;
    uint32_t extStart = 0, extBlocks = 0;
    uint32_t catStart = 0, catBlocks = 0;
    uint32_t attrStart = 0, attrBlocks = 0;
    uint64_t journalBytes = 0;
    uint32_t extClump = 0, catClump = 0, attrClump = 0;
};

// Holds all state of one write. The passes hand results on through the members, so the order in
// run() matters: nodes before layout, layout before data allocation, and the B-tree images after
// that. Made for a single run, since the passes append to the vectors and use some of them up.
class WriteContext {
  public:
    WriteContext(const VolumeTarget &t, const FormatOptions &f, const Tree &tr, DataSource *d,
                 const WriteOptions &o)
        : target(t), fmt(f), tree(tr), data(d), opts(o) {}

    bool run(QString *error, WriteResult *result);

  private:
    // These refer to the caller's objects, which must outlive the context; writeVolume builds and
    // runs it within one call.
    const VolumeTarget &target;
    const FormatOptions &fmt;
    const Tree &tree;
    DataSource *data;
    const WriteOptions &opts;

    VolumeFile file;
    uint32_t blockSize = 4096;
    uint32_t totalBlocks = 0;
    uint32_t catNodeSize = 4096;
    std::vector<Node> nodes;
    std::vector<std::vector<uint32_t>> children; // by node; folders only
    // For a hard link this is the link's own node, not the indirect node that holds the data.
    std::vector<uint32_t> itemNode;              // tree item -> node
    Layout lay;
    // The one record of used blocks. Each allocation must be marked here, because the bitmap on
    // disk and the header's free count are both taken from it at the end.
    BlockMap map;
    uint32_t cursor = 0; // where the next allocation search starts
    uint32_t now = 0;
    // The root folder's creation date, shared by the private data folder and the hard link
    // records.
    uint32_t rootCreate = 0;
    std::vector<QByteArray> extRecords;
    QString err;

    // Returns false so that a pass can record its reason and stop in one statement; run() copies
    // the text to the caller.
    bool fail(const QString &why) {
        err = why;
        return false;
    }
    bool buildNodes();
    bool sortChildren();
    bool layOut();
    bool allocateData();
    bool buildExtents(QByteArray *image, btree::TreeInfo *info);
    bool buildCatalog(QByteArray *image, btree::TreeInfo *info);
    CatalogEntry entryFor(size_t k) const;
    bool writeData();
    bool writeTree(uint32_t start, uint32_t blocks, const QByteArray &image);
    bool writeMetadata(const QByteArray &cat, const QByteArray &ext, const QByteArray &attr,
                       WriteResult *result);
    uint32_t allocRun(uint32_t blocks);
};

bool WriteContext::run(QString *error, WriteResult *result) {
    auto done = [&](bool ok) {
        if (!ok && error)
            *error = err;
        return ok;
    };
    blockSize = fmt.blockSize;
    // A power of two has one bit set, so v & (v - 1) is zero: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096. The rounding and the tree sizes further on depend on this check.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)))
        return done(
            fail(QStringLiteral("block size %1 is not a power of two from 512 to 65536").arg(blockSize)));
    catNodeSize = fmt.catalogNodeSize ? fmt.catalogNodeSize : (fmt.journaled ? 8192 : 4096);
    for (uint32_t n : {catNodeSize, fmt.extentsNodeSize, fmt.attributesNodeSize})
        if (n < 512 || n > 32768 || (n & (n - 1)))
            return done(fail(QStringLiteral("node size %1 is not a B-tree node size").arg(n)));
    if (tree.items.empty() || tree.items[0].kind != TreeItem::Folder)
        return done(fail(QStringLiteral("the tree has no root folder")));
    if (!file.open(target, true, &err))
        return done(false);
    if (file.length() < target.length || file.length() < 64 * 1024)
        return done(fail(QStringLiteral("the volume's range (%1 bytes) is too small").arg(file.length())));
    const uint64_t blocks = file.length() / blockSize;
    // Block numbers are 32 bits on disk. A 32 TiB volume has 2^33 blocks of 4096 bytes and is
    // refused, but fits with blocks of 16384.
    if (blocks > UINT32_MAX)
        return done(fail(QStringLiteral("too many allocation blocks for %1-byte blocks").arg(blockSize)));
    totalBlocks = uint32_t(blocks);
    now = hfsNow();
    rootCreate = tree.items[0].createDate ? tree.items[0].createDate : now;

    // Planning happens wholly in memory. No pass writes to the file before writeData, so a bad
    // name, a name clash or a lack of space is reported before any of the volume's blocks are
    // overwritten.
    if (!buildNodes() || !sortChildren() || !layOut() || !allocateData())
        return done(false);
    QByteArray extImage, catImage, attrImage;
    btree::TreeInfo extInfo, catInfo, attrInfo;
    // Extents come after allocateData because they describe its result, and before writeMetadata
    // because this step can move the extents file and so change the block map.
    if (!buildExtents(&extImage, &extInfo) || !buildCatalog(&catImage, &catInfo))
        return done(false);
    btree::TreeSpec attrSpec;
    attrSpec.nodeSize = fmt.attributesNodeSize;
    // The product is formed in 64 bits, since blocks times block size can pass 4 GiB; the node
    // count after the division is small enough for 32 bits.
    attrSpec.totalNodes = uint32_t(uint64_t(lay.attrBlocks) * blockSize / attrSpec.nodeSize);
    attrSpec.maxKeyLength = 266;
    attrSpec.keyCompareType = 0;
    attrSpec.attributes = hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    attrSpec.clumpSize = lay.attrClump;
    // The attributes file is built without records. It still needs a valid header node, so an
    // empty image means failure, not an empty tree.
    attrImage = btree::buildTree({}, attrSpec, &attrInfo, &err);
    if (attrImage.isEmpty())
        return done(false);
    if (!writeData() || !writeMetadata(catImage, extImage, attrImage, result))
        return done(false);
    if (result) {
        result->catalogNodes = uint32_t(uint64_t(lay.catBlocks) * blockSize / catNodeSize);
        result->extentsNodes = uint32_t(uint64_t(lay.extBlocks) * blockSize / fmt.extentsNodeSize);
        result->overflowRecords = uint32_t(extRecords.size());
        result->cnids.assign(tree.items.size(), 0);
        // Gives the caller the CNID of each tree item, in item order. The root reports 2, and a
        // hard link reports the link's CNID, not that of its indirect node.
        for (size_t i = 0; i < tree.items.size(); ++i)
            result->cnids[i] = cnidOf(itemNode[i]);
    }
    return done(true);
}

bool WriteContext::buildNodes() {
    const auto &items = tree.items;
    nodes.reserve(items.size() + 4);
    Node root;
    root.kind = NodeKind::Root;
    root.item = 0;
    root.name = hfsName(fmt.volumeName);
    if (root.name.empty())
        root.name = u"untitled";
    if (root.name.size() > 255)
        return fail(QStringLiteral("the volume name is longer than 255 characters"));
    nodes.push_back(std::move(root));
    // The journal files come right after the root, so on a journaled volume they take CNIDs 16 and
    // 17 and the first tree item gets 18. Their parent stays 0, the root.
    if (fmt.journaled) {
        Node j;
        j.kind = NodeKind::Journal;
        j.name = kJournalFileName;
        nodes.push_back(j);
        j.kind = NodeKind::JournalInfo;
        j.name = kJournalInfoBlockFileName;
        nodes.push_back(j);
    }
    // Hard link groups with two or more members become indirect nodes; a lone member is a file.
    std::unordered_map<int32_t, uint32_t> groupSize;
    // Sizes are counted before any node is made, because whether an item becomes a link or a plain
    // file depends on members that may come later in the list.
    for (size_t i = 1; i < items.size(); ++i)
        if (items[i].kind == TreeItem::File && items[i].linkGroup >= 0)
            ++groupSize[items[i].linkGroup];
    itemNode.assign(items.size(), 0);
    for (size_t i = 1; i < items.size(); ++i) {
        const TreeItem &it = items[i];
        // Items must be listed parent first. That guarantees that itemNode of the parent is
        // already set when it is read below, and it rules out cycles.
        if (it.parent >= i || items[it.parent].kind != TreeItem::Folder)
            return fail(QStringLiteral("item %1 (%2) has no parent folder before it").arg(i).arg(it.name));
        Node n;
        n.item = int64_t(i);
        n.parent = itemNode[it.parent];
        n.name = hfsName(it.name);
        // The length is checked after conversion and in UTF-16 units, because decomposition makes
        // names longer: a precomposed é becomes two units, so 200 of them count as 400 and are
        // refused.
        if (n.name.empty() || n.name.size() > 255)
            return fail(
                QStringLiteral("the name \"%1\" can't be stored: an HFS Plus name holds 1 to 255 characters")
                    .arg(it.name));
        switch (it.kind) {
        case TreeItem::Folder:
            n.kind = NodeKind::Folder;
            break;
        case TreeItem::Symlink:
            n.kind = NodeKind::Symlink;
            n.dataBytes = uint64_t(it.linkTarget.size());
            break;
        case TreeItem::File:
            n.kind = it.linkGroup >= 0 && groupSize[it.linkGroup] > 1 ? NodeKind::HardLink : NodeKind::File;
            // A link's size is left at zero so that its group's data is allocated and written
            // once, through the indirect node.
            n.dataBytes = n.kind == NodeKind::File ? it.size : 0;
            break;
        }
        itemNode[i] = uint32_t(nodes.size());
        nodes.push_back(std::move(n));
    }
    bool anyLinks = false;
    for (const auto &g : groupSize)
        anyLinks = anyLinks || g.second > 1;
    // The indirect nodes go after all tree items. The private folder is added before them, so that
    // they can name it as their parent.
    if (anyLinks) {
        const uint32_t privateNode = uint32_t(nodes.size());
        Node p;
        p.kind = NodeKind::PrivateFolder;
        p.name = privateDataFolderName();
        nodes.push_back(p);
        // Link references are chosen at random from 100 to 1073741923, unique on the volume.
        std::unordered_map<int32_t, uint32_t> groupNode;
        QSet<uint32_t> refs;
        for (size_t i = 1; i < items.size(); ++i) {
            Node &link = nodes[itemNode[i]];
            if (link.kind != NodeKind::HardLink)
                continue;
            auto found = groupNode.find(items[i].linkGroup);
            if (found == groupNode.end()) {
                uint32_t ref;
                do
                    ref = 100 + QRandomGenerator::global()->bounded(1073741824u);
                while (refs.contains(ref));
                refs.insert(ref);
                Node inode;
                inode.kind = NodeKind::INode;
                inode.parent = privateNode;
                // The group's first link supplies the data, the size and the metadata for all
                // members; the sizes of later members aren't looked at.
                inode.item = int64_t(i);
                inode.linkRef = ref;
                inode.dataBytes = items[i].size;
                inode.name = QStringLiteral("iNode%1").arg(ref).toStdU16String();
                found = groupNode.emplace(items[i].linkGroup, uint32_t(nodes.size())).first;
                nodes.push_back(std::move(inode));
            }
            // Looked up again by index: the push_back above can move the vector's storage, after
            // which the reference taken at the top of the loop may no longer be used.
            Node &inode = nodes[found->second];
            ++inode.linkCount;
            nodes[itemNode[i]].linkRef = inode.linkRef;
        }
    }
    // Keeps 15 + nodes.size(), which the header stores as the next free CNID, within 32 bits.
    if (nodes.size() + 16 > UINT32_MAX)
        return fail(QStringLiteral("too many items for one volume"));
    return true;
}

bool WriteContext::sortChildren() {
    children.assign(nodes.size(), {});
    for (size_t k = 1; k < nodes.size(); ++k) {
        // Counts every child, so the journal files and the private folder are part of the root's
        // valence as well. Node 0 is skipped because it has no parent node.
        children[nodes[k].parent].push_back(uint32_t(k));
        ++nodes[nodes[k].parent].valence;
        if (nodes[k].isFolder())
            ++nodes[nodes[k].parent].subfolders;
    }
    const bool cs = fmt.caseSensitive;
    // Must order names just as the volume's key comparison does, because buildCatalog stores
    // children in this order and readers search the tree with that comparison.
    auto cmp = [&](uint32_t a, uint32_t b) {
        const auto &na = nodes[a].name, &nb = nodes[b].name;
        const auto *pa = reinterpret_cast<const uint16_t *>(na.data());
        const auto *pb = reinterpret_cast<const uint16_t *>(nb.data());
        return cs ? hfs::compareUnicodeBinary(pa, na.size(), pb, nb.size())
                  : hfs::compareUnicodeFolded(pa, na.size(), pb, nb.size());
    };
    for (size_t k = 0; k < nodes.size(); ++k) {
        auto &c = children[k];
        if (c.size() < 2)
            continue;
        std::sort(c.begin(), c.end(), [&](uint32_t a, uint32_t b) { return cmp(a, b) < 0; });
        // After the sort, equal names are neighbours, so one pass finds any clash. Without case,
        // \"README\" and \"readme\" compare equal. Names added by the writer take part too, so an
        // item at the root can't duplicate a journal file.
        for (size_t i = 1; i < c.size(); ++i) {
            if (cmp(c[i - 1], c[i]) == 0) {
                const Node &x = nodes[c[i - 1]], &y = nodes[c[i]];
                auto shown = [&](const Node &n) {
                    return n.item >= 0 ? tree.items[size_t(n.item)].name : posixName(n.name);
                };
                return fail(QStringLiteral("\"%1\" and \"%2\" are one name on this volume%3")
                                .arg(shown(x), shown(y),
                                     cs ? QString() : QStringLiteral(" (names are compared without case)")));
            }
        }
    }
    return true;
}

// Takes one contiguous run, searching from the cursor, and moves the cursor behind it so that the
// next run tends to follow directly. On failure it returns UINT32_MAX and leaves map and cursor as
// they were.
uint32_t WriteContext::allocRun(uint32_t blocks) {
    const uint32_t start = map.findRun(blocks, cursor);
    if (start == UINT32_MAX)
        return start;
    map.mark(start, blocks);
    cursor = start + blocks;
    return start;
}

bool WriteContext::layOut() {
    map = BlockMap(totalBlocks);
    // Boot blocks and the primary header; the alternate header and the last block (two blocks of
    // 512 bytes).
    const uint32_t head = uint32_t((1536 + blockSize - 1) / blockSize);
    // Counts whole blocks only, so bytes after the last full block don't shift the reserved area.
    const uint64_t end = std::min<uint64_t>(file.length(), uint64_t(totalBlocks) * blockSize);
    // The first block that holds any of the last 1024 bytes. With 512-byte blocks that reserves
    // two blocks at the end, and with 4096-byte blocks one; the head above takes three and one.
    const uint32_t tail = uint32_t((end - 1024) / blockSize);
    map.mark(0, head);
    map.mark(tail, totalBlocks - tail);
    cursor = head;

    const uint64_t volumeBytes = file.length();
    // One bit per block, rounded up to bytes and then to blocks: 1000000 blocks need 125000 bytes,
    // which is 31 blocks of 4096.
    const uint64_t bitmapBytes = (uint64_t(totalBlocks) + 7) / 8;
    lay.allocBlocks = uint32_t((bitmapBytes + blockSize - 1) / blockSize);
    auto need = [&](const char *what, uint32_t blocks, uint32_t *start) {
        *start = allocRun(blocks);
        if (*start == UINT32_MAX)
            return fail(QStringLiteral("the volume is too small for its %1 (%2 blocks of %3 bytes)")
                            .arg(QLatin1String(what))
                            .arg(blocks)
                            .arg(blockSize));
        return true;
    };
    if (!need("allocation file", lay.allocBlocks, &lay.allocStart))
        return false;
    if (fmt.journaled) {
        lay.journalBytes =
            roundUp(fmt.journalBytes ? fmt.journalBytes : defaultJournalBytes(volumeBytes), blockSize);
        lay.journalBlocks = uint32_t(lay.journalBytes / blockSize);
        if (!need("journal info block", 1, &lay.jibBlock) ||
            !need("journal", lay.journalBlocks, &lay.journalStart))
            return false;
    }
    lay.extClump = uint32_t(defaultTreeBytes(volumeBytes, fmt.extentsNodeSize, blockSize));
    lay.extBlocks = lay.extClump / blockSize;
    lay.attrClump = uint32_t(defaultTreeBytes(volumeBytes, fmt.attributesNodeSize, blockSize));
    lay.attrBlocks = lay.attrClump / blockSize;
    lay.catClump = uint32_t(defaultTreeBytes(volumeBytes, catNodeSize, blockSize));

    // The catalog: room for every record, or the default size when that is more.
    uint64_t recordBytes = 0, records = 0;
    uint32_t maxRecord = 0, maxKey = 8;
    // Catalog sizes can be known before any data is placed, because a file record has a fixed size
    // and holds at most eight extents; further ones go to the extents file. The key takes 8 bytes
    // plus the name, a folder record 88 and a file record 248.
    for (const Node &n : nodes) {
        const uint32_t key = uint32_t(8 + 2 * n.name.size());
        const uint32_t rec = key + (n.isFolder() ? 88 : 248);
        // A thread's key has an empty name, hence 8 bytes; its record has 10 fixed bytes and then
        // the name. With the five-letter name \"Notes\" the thread takes 28 bytes, and the file
        // record with its key 266.
        const uint32_t thread = 8 + 10 + uint32_t(2 * n.name.size());
        recordBytes += rec + thread;
        records += 2;
        maxRecord = std::max({maxRecord, rec, thread});
        maxKey = std::max(maxKey, key);
    }
    // An index record is a key followed by a 4-byte child node number; the largest key seen, with
    // a byte to spare, bounds its size.
    const uint32_t catNodes = treeNodesBound(recordBytes, records, maxRecord, maxKey + 1 + 4, catNodeSize);
    const uint64_t catBytes = roundUp(std::max<uint64_t>(uint64_t(catNodes) * catNodeSize, lay.catClump),
                                      std::max(catNodeSize, blockSize));
    if (catBytes / blockSize > UINT32_MAX)
        return fail(QStringLiteral("the catalog would be too large"));
    lay.catBlocks = uint32_t(catBytes / blockSize);
    // These calls run in order and stop at the first that fails. As each starts its search at the
    // cursor, the order also sets the usual order on disk.
    return need("extents overflow file", lay.extBlocks, &lay.extStart) &&
           need("catalog file", lay.catBlocks, &lay.catStart) &&
           need("attributes file", lay.attrBlocks, &lay.attrStart);
}

bool WriteContext::allocateData() {
    const uint32_t frag = opts.fragmentBlocks;
    // Nodes are served in index order, so files that follow one another in the tree tend to lie
    // next to each other on disk.
    for (Node &n : nodes) {
        uint64_t bytes = n.dataBytes;
        // The journal's two files were placed by layOut. They only take over those runs here, so
        // that their catalog records describe them; allocating again would mark blocks twice.
        if (n.kind == NodeKind::Journal) {
            n.dataBytes = lay.journalBytes;
            n.extents = {{lay.journalStart, lay.journalBlocks}};
            continue;
        }
        if (n.kind == NodeKind::JournalInfo) {
            n.dataBytes = blockSize;
            n.extents = {{lay.jibBlock, 1}};
            continue;
        }
        if (bytes == 0)
            continue;
        const uint64_t blocks64 = (bytes + blockSize - 1) / blockSize;
        // Also keeps the cast below in range, since the free count is itself a 32-bit block count.
        if (blocks64 > map.freeBlocks())
            return fail(QStringLiteral("not enough free space on the volume for \"%1\"")
                            .arg(n.item >= 0 ? tree.items[size_t(n.item)].name : posixName(n.name)));
        const uint32_t blocks = uint32_t(blocks64);
        if (frag) {
            // Pieces of at most `frag` blocks with a free block between them.
            uint32_t left = blocks;
            while (left) {
                const uint32_t piece = std::min(left, frag);
                // Asks for one block more than the piece but marks just the piece. With frag 4, a
                // 10-block file starting at block 100 of an empty area gets 100-103, 105-108 and
                // 110-111. The free block in between keeps the pieces from being one run.
                const uint32_t start = map.findRun(piece + 1, cursor);
                if (start == UINT32_MAX)
                    return fail(QStringLiteral("not enough free space on the volume"));
                map.mark(start, piece);
                n.extents.push_back({start, piece});
                cursor = start + piece + 1;
                left -= piece;
            }
        } else {
            if (!map.allocate(blocks, cursor, &n.extents))
                return fail(QStringLiteral("not enough free space on the volume"));
            cursor = n.extents.back().startBlock + n.extents.back().blockCount;
        }
        // Back to the start of the volume once the end is reached, so that the next search begins
        // at a valid block.
        if (cursor >= totalBlocks)
            cursor = 0;
    }
    return true;
}

bool WriteContext::buildExtents(QByteArray *image, btree::TreeInfo *info) {
    extRecords.clear();
    // Nodes are visited in CNID order and each fork's extents by rising fork block, so the records
    // come out in key order without a sort.
    for (size_t k = 0; k < nodes.size(); ++k) {
        const ExtentList &e = nodes[k].extents;
        uint32_t forkBlock = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            // The first eight extents live in the catalog record, and each further group of up to
            // eight makes one overflow record. A file of 20 extents gives two: one at index 8 with
            // eight extents, one at 16 with four. Each is keyed by the number of fork blocks
            // before it.
            if (i >= 8 && i % 8 == 0)
                extRecords.push_back(extentRecord(cnidOf(k), hfs::kHFSDataForkType, forkBlock, e.data() + i,
                                                  std::min<size_t>(8, e.size() - i)));
            forkBlock += e[i].blockCount;
        }
    }
    btree::TreeSpec spec;
    spec.nodeSize = fmt.extentsNodeSize;
    spec.maxKeyLength = 10;
    spec.keyCompareType = 0;
    spec.attributes = hfs::kBTBigKeysMask;
    spec.clumpSize = lay.extClump;
    // An overflow record has 76 bytes: a 12-byte key, counting its length field, and eight extents
    // of 8 bytes. This check has to wait until now, because the number of extents is unknown until
    // the data is placed.
    const uint32_t needed =
        treeNodesBound(uint64_t(extRecords.size()) * 76, extRecords.size(), 76, 12 + 4, spec.nodeSize);
    const uint32_t have = uint32_t(uint64_t(lay.extBlocks) * blockSize / spec.nodeSize);
    if (needed > have) {
        // More overflow records than the file holds: the file moves to a larger run.
        const uint64_t bytes = roundUp(uint64_t(needed) * spec.nodeSize, std::max(spec.nodeSize, blockSize));
        // The old run is freed first, so that the new one may overlap it. The file's contents
        // haven't been written yet, so nothing has to be copied. The search starts at block 0 to
        // reach any gap left by the data.
        map.release(lay.extStart, lay.extBlocks);
        const uint32_t blocks = uint32_t(bytes / blockSize);
        const uint32_t start = map.findRun(blocks, 0);
        if (start == UINT32_MAX)
            return fail(QStringLiteral("no room left for the extents overflow file"));
        map.mark(start, blocks);
        lay.extStart = start;
        lay.extBlocks = blocks;
    }
    spec.totalNodes = uint32_t(uint64_t(lay.extBlocks) * blockSize / spec.nodeSize);
    *image = btree::buildTree(extRecords, spec, info, &err);
    return !image->isEmpty();
}

// Turns a node into the values its catalog record and thread are made from. It changes no state,
// so buildCatalog can call it twice for a node and get the same entry. Call it after allocateData,
// since it reads the extents.
CatalogEntry WriteContext::entryFor(size_t k) const {
    const Node &n = nodes[k];
    CatalogEntry e;
    e.folder = n.isFolder();
    e.cnid = cnidOf(k);
    e.parent = k == 0 ? uint32_t(hfs::kHFSRootParentID) : cnidOf(n.parent);
    e.name = n.name;
    // This flag belongs to file records; folders have a thread in any case.
    e.flags = e.folder ? 0 : hfs::kHFSThreadExistsMask;
    if (e.folder) {
        e.valence = n.valence;
        if (fmt.caseSensitive) {
            e.flags |= kHasFolderCountMask;
            e.folderCount = n.subfolders;
        }
    }
    const TreeItem *it = n.item >= 0 ? &tree.items[size_t(n.item)] : nullptr;
    // A date of zero means not set and becomes the time of this write, the same moment for all
    // entries.
    auto dates = [&](const TreeItem &t) {
        e.createDate = t.createDate ? t.createDate : now;
        e.contentModDate = t.modifyDate ? t.modifyDate : now;
        e.attributeModDate = t.changeDate ? t.changeDate : now;
        e.accessDate = t.accessDate ? t.accessDate : now;
    };
    auto perms = [&](const TreeItem &t, uint16_t type) {
        e.owner = t.uid;
        e.group = t.gid;
        e.mode = uint16_t(type | (t.mode & 07777));
    };
    // Fills the start of the 32 bytes of Finder information: type, creator, then the flags at
    // offset 8, all through the put helpers.
    auto putInfo = [&](uint32_t type, uint32_t creator, uint16_t finderFlags) {
        hfs::put32(e.info, type);
        hfs::put32(e.info + 4, creator);
        hfs::put16(e.info + 8, finderFlags);
    };
    // The special field differs by kind: 1 for a plain file, the number of links for an indirect
    // node, and for a link the number in its indirect node's name, by which the link finds its
    // data.
    switch (n.kind) {
    case NodeKind::Root:
    case NodeKind::Folder:
        dates(*it);
        perms(*it, S_IFDIR);
        break;
    case NodeKind::File:
        dates(*it);
        perms(*it, S_IFREG);
        e.special = 1;
        break;
    case NodeKind::Symlink:
        dates(*it);
        perms(*it, S_IFLNK);
        putInfo(kSymLinkFileType, kSymLinkCreator, 0);
        break;
    case NodeKind::HardLink:
        // The link's creation date is the private data folder's, which is how readers know it.
        dates(*it);
        e.createDate = rootCreate;
        e.special = n.linkRef;
        putInfo(kHardLinkFileType, kHFSPlusCreator, kHasBeenInited);
        break;
    case NodeKind::INode:
        dates(*it);
        perms(*it, S_IFREG);
        e.special = n.linkCount;
        break;
    case NodeKind::PrivateFolder:
        e.createDate = e.contentModDate = e.attributeModDate = e.accessDate = rootCreate;
        e.mode = S_IFDIR;
        hfs::put16(e.info + 8, kIsInvisible | kNameLocked);
        hfs::put16(e.info + 10, 22460);
        hfs::put16(e.info + 12, 22460);
        break;
    case NodeKind::Journal:
    case NodeKind::JournalInfo:
        e.createDate = e.contentModDate = e.attributeModDate = e.accessDate = now;
        e.mode = S_IFREG;
        e.special = 1;
        putInfo(kJournalFileType, kHFSPlusCreator, kIsInvisible | kNameLocked);
        break;
    }
    // Links, symlinks and indirect nodes are left out, because extras could replace the type and
    // creator codes that mark the first two. Extras are applied after the switch, so a creation
    // date given here overrides the item's.
    if (n.item >= 0 && (n.kind == NodeKind::Root || n.kind == NodeKind::Folder || n.kind == NodeKind::File)) {
        const auto x = tree.extras.find(uint32_t(n.item));
        if (x != tree.extras.end()) {
            if (x->second.hasFinderInfo)
                std::memcpy(e.info, x->second.finderInfo, 32);
            e.adminFlags = x->second.adminFlags;
            e.ownerFlags = x->second.ownerFlags;
            e.textEncoding = x->second.textEncoding;
            if (x->second.createDate)
                e.createDate = x->second.createDate;
        }
    }
    if (!e.folder && !n.extents.empty()) {
        // The block total covers the whole fork, including extents that are in overflow records,
        // so readers can tell that more extents exist than the record shows.
        uint64_t blocks = 0;
        for (const Extent &x : n.extents)
            blocks += x.blockCount;
        putForkData(e.dataFork, n.dataBytes, 0, uint32_t(blocks), n.extents.data(), n.extents.size());
    }
    return e;
}

bool WriteContext::buildCatalog(QByteArray *image, btree::TreeInfo *info) {
    std::vector<QByteArray> records;
    records.reserve(2 * nodes.size());
    records.push_back(catalogRecord(entryFor(0))); // the root, keyed by its parent (1)
    // Keys sort by parent CNID, then name. A node's thread and its children all carry that node's
    // CNID as parent, and the thread's empty name sorts first. Walking nodes by rising CNID and
    // children in sorted order therefore gives all records in key order, two per node.
    for (size_t k = 0; k < nodes.size(); ++k) {
        const CatalogEntry self = entryFor(k);
        records.push_back(threadRecord(self));
        for (uint32_t c : children[k])
            records.push_back(catalogRecord(entryFor(c)));
    }
    // Frees memory that is no longer needed before the image is built. This pass can't be repeated
    // without sortChildren.
    children.clear();
    children.shrink_to_fit();
    btree::TreeSpec spec;
    spec.nodeSize = catNodeSize;
    spec.totalNodes = uint32_t(uint64_t(lay.catBlocks) * blockSize / catNodeSize);
    spec.maxKeyLength = 516;
    spec.keyCompareType = fmt.caseSensitive ? hfs::kHFSBinaryCompare : hfs::kHFSCaseFolding;
    spec.attributes = hfs::kBTBigKeysMask | hfs::kBTVariableIndexKeysMask;
    spec.clumpSize = lay.catClump;
    *image = btree::buildTree(records, spec, info, &err);
    return !image->isEmpty();
}

// Writes runs of volume bytes, joining runs that follow one another into fewer, larger writes.
class RunWriter {
  public:
    RunWriter(const VolumeFile &f, bool skipZeros) : m_file(f), m_skipZeros(skipZeros) {}
    bool put(uint64_t pos, const char *p, size_t len) {
        // A piece of zeros isn't written when the target already reads as zeros. What was held
        // before it goes out first, as the gap ends the run.
        if (m_skipZeros && allZero(p, len))
            return flush();
        if (!m_buf.isEmpty() &&
            (pos != m_at + uint64_t(m_buf.size()) || m_buf.size() + qsizetype(len) > kLimit))
            if (!flush())
                return false;
        if (m_buf.isEmpty())
            m_at = pos;
        m_buf.append(p, qsizetype(len));
        return true;
    }
    // The buffer is emptied even when the write fails, so a failed flush can't be retried and the
    // caller has to give up.
    bool flush() {
        const bool ok = m_buf.isEmpty() || m_file.write(m_at, m_buf.constData(), uint64_t(m_buf.size()));
        m_buf.clear();
        return ok;
    }

  private:
    static constexpr qsizetype kLimit = 8 << 20;
    static bool allZero(const char *p, size_t len) {
        static const char zeros[4096] = {};
        for (size_t i = 0; i < len; i += sizeof zeros)
            if (std::memcmp(p + i, zeros, std::min(sizeof zeros, len - i)) != 0)
                return false;
        return true;
    }
    const VolumeFile &m_file;
    bool m_skipZeros;
    QByteArray m_buf;
    // Volume position of the first held byte; it means something only while the buffer isn't
    // empty.
    uint64_t m_at = 0;
};

bool WriteContext::writeData() {
    uint64_t total = 0, done = 0;
    for (const Node &n : nodes)
        if (n.kind != NodeKind::Journal && n.kind != NodeKind::JournalInfo)
            total += n.dataBytes;
    RunWriter out(file, opts.targetZeroed);
    std::vector<char> buf;
    double lastReported = -1;
    for (size_t k = 0; k < nodes.size(); ++k) {
        const Node &n = nodes[k];
        // The journal has a size but its contents come from writeMetadata. Skipping nodes without
        // data also skips folders, including the private one, whose item of -1 must not be used as
        // an index below.
        if (n.dataBytes == 0 || n.kind == NodeKind::Journal || n.kind == NodeKind::JournalInfo)
            continue;
        const TreeItem &it = tree.items[size_t(n.item)];
        // A file known to be all zeros needs no reading when the target is already zero. Its bytes
        // still count as done, so that the progress reaches the full total.
        if (opts.targetZeroed && data && n.kind != NodeKind::Symlink && data->zeroFilled(uint32_t(n.item))) {
            done += n.dataBytes;
            continue;
        }
        uint64_t offset = 0;
        for (const Extent &x : n.extents) {
            uint64_t pos = uint64_t(x.startBlock) * blockSize;
            uint64_t extentLeft = uint64_t(x.blockCount) * blockSize;
            // Copies up to 1 MiB at a time. That is a multiple of any permitted block size, so
            // only a file's last chunk can end inside a block.
            while (extentLeft && offset < n.dataBytes) {
                const uint64_t chunk = std::min<uint64_t>(extentLeft, 1 << 20);
                const uint64_t want = std::min(chunk, n.dataBytes - offset);
                const size_t padded = size_t(roundUp(want, blockSize));
                // Clears the buffer each time, so that the rest of the last block is zero and not
                // left over from the chunk before. A 5000-byte file on 4096-byte blocks writes
                // 8192 bytes, the last 3192 of them zero.
                buf.assign(padded, 0);
                if (n.kind == NodeKind::Symlink) {
                    std::memcpy(buf.data(), it.linkTarget.constData() + offset, size_t(want));
                } else {
                    QString why;
                    if (!data || !data->read(uint32_t(n.item), offset, buf.data(), size_t(want), &why))
                        return fail(QStringLiteral("can't read \"%1\": %2").arg(it.name, why));
                }
                if (!out.put(pos, buf.data(), padded))
                    return fail(QStringLiteral("write failed on %1").arg(target.path));
                pos += padded;
                extentLeft -= std::min<uint64_t>(extentLeft, padded);
                offset += want;
                done += want;
            }
        }
        // Reports after a file once at least one percent has been gained since the last report.
        // The start value of -1 lets the first copied file report at once, and the test of total
        // avoids a division by zero.
        if (opts.progress && total && double(done) / double(total) - lastReported >= 0.01) {
            lastReported = double(done) / double(total);
            opts.progress(lastReported);
        }
    }
    if (!out.flush())
        return fail(QStringLiteral("write failed on %1").arg(target.path));
    if (opts.progress)
        opts.progress(1.0);
    return true;
}

// Writes an image at the start of its run and clears the rest. The image may be shorter than the
// run, and without the clearing old disk contents would stay in the file's unused nodes.
bool WriteContext::writeTree(uint32_t start, uint32_t blocks, const QByteArray &image) {
    const uint64_t pos = uint64_t(start) * blockSize;
    const uint64_t bytes = uint64_t(blocks) * blockSize;
    if (!file.write(pos, image.constData(), uint64_t(image.size())))
        return false;
    if (opts.targetZeroed || uint64_t(image.size()) >= bytes)
        return true;
    // Free nodes are zero.
    const QByteArray zeros(int(std::min<uint64_t>(bytes - uint64_t(image.size()), 1 << 20)), '\0');
    // Clears in steps of at most 1 MiB, so a large run doesn't need a buffer of its own size.
    for (uint64_t at = pos + uint64_t(image.size()); at < pos + bytes;) {
        const uint64_t n = std::min<uint64_t>(uint64_t(zeros.size()), pos + bytes - at);
        if (!file.write(at, zeros.constData(), n))
            return false;
        at += n;
    }
    return true;
}

bool WriteContext::writeMetadata(const QByteArray &cat, const QByteArray &ext, const QByteArray &attr,
                                 WriteResult *result) {
    auto failWrite = [&] { return fail(QStringLiteral("write failed on %1").arg(target.path)); };
    if (!writeTree(lay.catStart, lay.catBlocks, cat) || !writeTree(lay.extStart, lay.extBlocks, ext) ||
        !writeTree(lay.attrStart, lay.attrBlocks, attr))
        return failWrite();
    // Taken from the map after all allocations and after a possible move of the extents file.
    // Nothing may be allocated from here on, or the bitmap and the free count in the header would
    // disagree.
    const QByteArray bitmap = map.toBytes(uint64_t(lay.allocBlocks) * blockSize);
    if (!file.write(uint64_t(lay.allocStart) * blockSize, bitmap.constData(), uint64_t(bitmap.size())))
        return failWrite();
    if (fmt.journaled) {
        const QByteArray jib =
            journalInfoBlock(uint64_t(lay.journalStart) * blockSize, lay.journalBytes, blockSize);
        // An empty journal needs just its header; the blocks behind it aren't written.
        const QByteArray jh = emptyJournalHeader(lay.journalBytes, fmt.sectorSize);
        if (!file.write(uint64_t(lay.jibBlock) * blockSize, jib.constData(), uint64_t(jib.size())) ||
            !file.write(uint64_t(lay.journalStart) * blockSize, jh.constData(), uint64_t(jh.size())))
            return failWrite();
    }

    uint32_t files = 0, folders = 0;
    // Links, indirect nodes and journal files count as files, and the private folder as a folder.
    // The root is counted here too and taken off again in the header, where the format leaves it
    // out.
    for (const Node &n : nodes)
        (n.isFolder() ? folders : files) += 1;
    hfs::HFSPlusVolumeHeader vh{};
    // Signature and version go together: version 5 belongs to the case-sensitive format, version 4
    // to plain HFS Plus.
    vh.signature = fmt.caseSensitive ? hfs::kHFSXSigWord : hfs::kHFSPlusSigWord;
    vh.version = fmt.caseSensitive ? 5 : 4;
    vh.attributes = hfs::kHFSVolumeUnmountedMask | (fmt.journaled ? hfs::kHFSVolumeJournaledMask : 0);
    vh.lastMountedVersion = fmt.journaled ? kLastMountedVersionJournaled : kLastMountedVersion;
    vh.journalInfoBlock = fmt.journaled ? lay.jibBlock : 0;
    // The volume's creation date is kept in local time.
    const int64_t utcOffset = QDateTime::currentDateTime().offsetFromUtc();
    vh.createDate = fmt.createDate ? fmt.createDate : uint32_t(int64_t(now) + utcOffset);
    vh.modifyDate = now;
    vh.checkedDate = vh.createDate;
    vh.fileCount = files;
    vh.folderCount = folders - 1;
    vh.blockSize = blockSize;
    vh.totalBlocks = totalBlocks;
    vh.freeBlocks = map.freeBlocks();
    vh.nextAllocation = cursor;
    vh.rsrcClumpSize = vh.dataClumpSize = std::max<uint32_t>(65536, blockSize);
    // One past the last CNID in use. For a volume with just a root this is 16.
    vh.nextCatalogID = cnidOf(nodes.size());
    vh.writeCount = 1;
    vh.encodingsBitmap = 1;
    // An index outside the tree is ignored and leaves the fields zero, meaning no such folder. The
    // boot file below is treated the same way.
    if (tree.blessedFolder >= 0 && size_t(tree.blessedFolder) < itemNode.size()) {
        vh.finderInfo[0] = vh.finderInfo[5] = cnidOf(itemNode[size_t(tree.blessedFolder)]);
    }
    if (tree.bootFile >= 0 && size_t(tree.bootFile) < itemNode.size())
        vh.finderInfo[1] = cnidOf(itemNode[size_t(tree.bootFile)]);
    uint64_t id = fmt.volumeId;
    // Zero stands for no identifier given, so a random one is drawn until it isn't zero. It is
    // stored high half first.
    while (id == 0)
        id = QRandomGenerator::global()->generate64();
    vh.finderInfo[6] = uint32_t(id >> 32);
    vh.finderInfo[7] = uint32_t(id);
    // One extent is enough because layOut and buildExtents give each of these files a single run.
    // For the extents file this is essential, as its own extents can't be looked up in itself.
    auto fork = [&](hfs::HFSPlusForkData &f, uint32_t start, uint32_t blocks, uint32_t clump,
                    uint64_t logical) {
        f.logicalSize = logical;
        f.clumpSize = clump;
        f.totalBlocks = blocks;
        f.extents[0] = {start, blocks};
    };
    fork(vh.allocationFile, lay.allocStart, lay.allocBlocks, blockSize,
         uint64_t(lay.allocBlocks) * blockSize);
    fork(vh.extentsFile, lay.extStart, lay.extBlocks, lay.extClump, uint64_t(lay.extBlocks) * blockSize);
    fork(vh.catalogFile, lay.catStart, lay.catBlocks, lay.catClump, uint64_t(lay.catBlocks) * blockSize);
    fork(vh.attributesFile, lay.attrStart, lay.attrBlocks, lay.attrClump,
         uint64_t(lay.attrBlocks) * blockSize);

    QByteArray sector(512, '\0');
    hfs::writeVolumeHeader(vh, reinterpret_cast<uint8_t *>(sector.data()));
    // The first 1024 bytes are the boot blocks. They are cleared so that nothing from an earlier
    // use of the target remains.
    if (!opts.targetZeroed) {
        const QByteArray boot(1024, '\0');
        if (!file.write(0, boot.constData(), 1024))
            return failWrite();
    }
    // The same sector goes 1024 bytes before the end and 1024 bytes after the start. Headers are
    // written after everything they point to, and success is reported only if the sync succeeds
    // too.
    if (!file.write(file.length() - 1024, sector.constData(), 512) ||
        !file.write(1024, sector.constData(), 512) || !file.sync())
        return failWrite();
    if (result) {
        result->totalBlocks = totalBlocks;
        result->freeBlocks = vh.freeBlocks;
        result->fileCount = vh.fileCount;
        result->folderCount = vh.folderCount;
    }
    return true;
}

} // namespace

uint64_t defaultJournalBytes(uint64_t volumeBytes) {
    // 1/64 of a small volume, at least 512 KiB; 8 MiB from 512 MiB on, and 8 MiB more for every
    // 100 GiB, up to 512 MiB.
    constexpr uint64_t MiB = 1 << 20, GiB = MiB << 10;
    // Dividing and multiplying by 512 KiB rounds down to a multiple of it: 200 MiB / 64 is 3.125
    // MiB, which becomes 3 MiB.
    if (volumeBytes < 512 * MiB)
        return std::clamp<uint64_t>(volumeBytes / 64 / (512 * 1024) * (512 * 1024), 512 * 1024, 8 * MiB);
    // The division drops the fraction, so 250 GiB counts as two steps and gives 8 * (1 + 2) = 24
    // MiB.
    return std::min<uint64_t>(8 * MiB * (1 + volumeBytes / (100 * GiB)), 512 * MiB);
}

bool writeVolume(const VolumeTarget &target, const FormatOptions &format, const Tree &tree, DataSource *data,
                 const WriteOptions &options, QString *error, WriteResult *result) {
    WriteContext ctx(target, format, tree, data, options);
    return ctx.run(error, result);
}

// Formatting is writing a tree that holds nothing but its root folder. The null data source is
// enough because no node then has file data to read.
bool formatVolume(const VolumeTarget &target, const FormatOptions &format, QString *error,
                  WriteResult *result) {
    Tree tree;
    TreeItem root;
    root.kind = TreeItem::Folder;
    root.uid = format.rootUid;
    root.gid = format.rootGid;
    root.mode = format.rootMode;
    tree.items.push_back(root);
    WriteOptions options;
    return writeVolume(target, format, tree, nullptr, options, error, result);
}

// HFS Plus counts seconds from the start of 1904, 2082844800 before the Unix epoch. Times outside
// the 32-bit range, which ends in February 2040, are held to its limits instead of wrapping.
uint32_t hfsTime(int64_t unixSeconds) {
    const int64_t t = unixSeconds + 2082844800LL;
    return uint32_t(std::clamp<int64_t>(t, 0, UINT32_MAX));
}

// The reverse of hfsTime for times in range; a clamped time doesn't come back as it was. An input
// of 0 gives -2082844800.
int64_t unixTime(uint32_t hfsSeconds) {
    return int64_t(hfsSeconds) - 2082844800LL;
}

uint32_t hfsNow() {
    return hfsTime(QDateTime::currentSecsSinceEpoch());
}

// Also swaps the separator: a colon in a POSIX name is stored as a slash, so \"a:b\" becomes
// \"a/b\". posixName turns it back.
std::u16string hfsName(const QString &posix) {
    // Canonical decomposition, except for the ranges the format leaves as they are (U+2000 to
    // U+2FFF, U+F900 to U+FAFF and U+2F800 to U+2FAFF).
    std::u16string out;
    out.reserve(size_t(posix.size()));
    bool ascii = true;
    for (QChar c : posix)
        ascii = ascii && c.unicode() < 0x80;
    // ASCII has no decompositions, so such names skip the normalizer.
    if (ascii) {
        for (QChar c : posix)
            out.push_back(c == QLatin1Char(':') ? u'/' : char16_t(c.unicode()));
        return out;
    }
    auto kept = [](char32_t c) {
        return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
    };
    // Normalizes the stretch between two kept characters on its own, since normalizing the whole
    // name would also change the kept ones.
    auto flush = [&](qsizetype from, qsizetype to) {
        if (to > from)
            out += posix.mid(from, to - from).normalized(QString::NormalizationForm_D).toStdU16String();
    };
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < posix.size();) {
        // Characters above U+FFFF take two units and must be joined before the range test, or the
        // range from U+2F800 could not be recognised. An unpaired surrogate is handled as a single
        // unit.
        const bool pair = posix[i].isHighSurrogate() && i + 1 < posix.size() && posix[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(posix[i], posix[i + 1]) : posix[i].unicode();
        const qsizetype width = pair ? 2 : 1;
        if (kept(c)) {
            flush(runStart, i);
            out += posix.mid(i, width).toStdU16String();
            runStart = i + width;
        }
        i += width;
    }
    flush(runStart, posix.size());
    for (char16_t &c : out)
        if (c == u':')
            c = u'/';
    return out;
}

// Undoes the separator swap but not the decomposition, so an accented name comes back in
// decomposed form and may differ unit by unit from the name given to hfsName.
QString posixName(const std::u16string &name) {
    QString s = QString::fromStdU16String(name);
    s.replace(QLatin1Char('/'), QLatin1Char(':'));
    return s;
}

} // namespace hfswriter
