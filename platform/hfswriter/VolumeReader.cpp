// Reading a sound volume: header, extents overflow records, leaf chains, and the tree.
#include "VolumeReader.h"

#include "BTreeImage.h"
#include "CatalogRecords.h"

#include <QSet>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace hfswriter {

using hfs::be16;
using hfs::be32;
using hfs::be64;

// Reads an HFS Plus volume through its own structures and turns its catalog into the writer's
// tree. Opening checks the volume header and loads the extents overflow records, which must come
// first because finding the later extents of a fork depends on them. B-tree reads go from the
// header's fork to its extents, then along the leaf chain. The tree reader indexes the catalog
// records by ID and by parent, then walks down from the root, keeping for each item the extents
// from which the data source later reads file contents.
bool VolumeReader::open(const VolumeTarget &target, QString *error) {
    if (!m_file.open(target, false, error))
        return false;
    uint8_t raw[512];
    if (!m_file.read(1024, raw, sizeof raw)) {
        if (error)
            *error = QStringLiteral("can't read the volume header");
        return false;
    }
    m_vh = hfs::readVolumeHeader(raw);
    const bool sig = (m_vh.signature == hfs::kHFSPlusSigWord && m_vh.version == 4) ||
                     (m_vh.signature == hfs::kHFSXSigWord && m_vh.version == 5);
    const uint32_t bs = m_vh.blockSize;
    // A block size must be a power of two: 4096 & 4095 is 0, while 4608 & 4607 is not. The product
    // is taken in 64 bits because two 32-bit values can overflow.
    if (!sig || bs < 512 || (bs & (bs - 1)) || m_vh.totalBlocks == 0 ||
        uint64_t(m_vh.totalBlocks) * bs > m_file.length()) {
        if (error)
            *error = QStringLiteral("no HFS Plus volume header");
        return false;
    }
    m_overflow.clear();
    std::vector<QByteArray> records;
    hfs::BTHeaderRec hdr{};
    // This works while m_overflow is still empty, because the extents file takes its extents from
    // the volume header alone.
    if (!leafRecords(hfs::kHFSExtentsFileID, &records, &hdr, error))
        return false;
    for (const QByteArray &r : records) {
        const auto *p = reinterpret_cast<const uint8_t *>(r.constData());
        // A record is a 2-byte key length, a 10-byte key (fork type at 2, file ID at 4, first fork
        // block at 8) and eight extents of 8 bytes, from byte 12.
        if (r.size() < 12 + 64 || be16(p) != 10) {
            if (error)
                *error = QStringLiteral("a malformed extents overflow record");
            return false;
        }
        hfs::ExtentList list;
        for (int i = 0; i < 8; ++i) {
            // Unused extents at the end have a count of 0. Stopping here also means that every
            // stored extent has blocks, so the loop in forkExtents advances with each one.
            const uint32_t count = be32(p + 16 + 8 * i);
            if (count == 0)
                break;
            list.push_back({be32(p + 12 + 8 * i), count});
        }
        // File ID and fork type share one key: ID 20 with type 0xFF gives 20 * 256 + 255 = 5375.
        // The ID is widened first, or the shift would drop its top byte.
        m_overflow[uint64_t(be32(p + 4)) << 8 | p[2]][be32(p + 8)] = list;
    }
    return true;
}

// Continues the fork's own extents with overflow records until totalBlocks is covered. If a record
// is missing, the list comes back short, and a readFork past its end fails.
hfs::ExtentList VolumeReader::forkExtents(uint32_t fileID, uint8_t forkType,
                                          const hfs::HFSPlusForkData &fork) const {
    hfs::ExtentList list = hfs::forkExtents(fork);
    uint64_t have = 0;
    for (const auto &e : list)
        have += e.blockCount;
    const auto it = m_overflow.find(uint64_t(fileID) << 8 | forkType);
    if (it == m_overflow.end())
        return list;
    // Each record starts where the extents before it end.
    while (have < fork.totalBlocks) {
        // If the first extents cover 60 of 100 blocks, the next record is the one that starts at
        // block 60; if it adds 40, the loop ends.
        const auto rec = it->second.find(uint32_t(have));
        if (rec == it->second.end() || rec->second.empty())
            break;
        for (const auto &e : rec->second) {
            list.push_back(e);
            have += e.blockCount;
        }
    }
    return list;
}

// An unknown ID gives an empty list, which treeHeader then refuses as too short.
hfs::ExtentList VolumeReader::specialFork(uint32_t fileID) const {
    switch (fileID) {
    case hfs::kHFSExtentsFileID:
        return hfs::forkExtents(m_vh.extentsFile); // never continues in its own records
    case hfs::kHFSCatalogFileID:
        return forkExtents(fileID, hfs::kHFSDataForkType, m_vh.catalogFile);
    case hfs::kHFSAllocationFileID:
        return forkExtents(fileID, hfs::kHFSDataForkType, m_vh.allocationFile);
    case hfs::kHFSAttributesFileID:
        return forkExtents(fileID, hfs::kHFSDataForkType, m_vh.attributesFile);
    case hfs::kHFSStartupFileID:
        return forkExtents(fileID, hfs::kHFSDataForkType, m_vh.startupFile);
    }
    return {};
}

// Walks the extents with `at` as the fork byte where the current one starts, and copies the part
// that overlaps the request. With 4096-byte blocks and extents of 2 and 3 blocks, 4000 bytes from
// 6000 are read as 2192 from the first and 1808 from the second. A length of 0 succeeds without
// reading.
bool VolumeReader::readFork(const hfs::ExtentList &extents, uint64_t offset, void *buf, uint64_t len) const {
    auto *p = static_cast<char *>(buf);
    const uint64_t bs = m_vh.blockSize;
    uint64_t at = 0;
    for (const auto &e : extents) {
        const uint64_t bytes = uint64_t(e.blockCount) * bs;
        if (len && offset < at + bytes) {
            const uint64_t from = offset - at;
            const uint64_t n = std::min(bytes - from, len);
            // An extent that runs past the volume's blocks fails the read, though only if the
            // request touches it.
            if (uint64_t(e.startBlock) + e.blockCount > m_vh.totalBlocks ||
                !m_file.read(uint64_t(e.startBlock) * bs + from, p, n))
                return false;
            p += n;
            offset += n;
            len -= n;
        }
        at += bytes;
    }
    // Bytes still wanted here lie past the fork's last extent.
    return len == 0;
}

// Reads just 512 bytes, the smallest node size, because the real size is known only from the
// record inside. That record follows the 14-byte node descriptor, whose byte 8 is the node kind.
bool VolumeReader::treeHeader(uint32_t fileID, hfs::BTHeaderRec *header) const {
    const hfs::ExtentList fork = specialFork(fileID);
    uint64_t forkBytes = 0;
    for (const auto &e : fork)
        forkBytes += uint64_t(e.blockCount) * m_vh.blockSize;
    uint8_t first[512];
    if (forkBytes < 512 || !readFork(fork, 0, first, sizeof first))
        return false;
    *header = hfs::readHeaderRec(first + 14);
    const uint32_t n = header->nodeSize;
    // leafRecords sizes its buffer from nodeSize and bounds node numbers by totalNodes, so both
    // are checked here against the limits and the fork's real length.
    return int8_t(first[8]) == hfs::kBTHeaderNode && n >= 512 && n <= 32768 && !(n & (n - 1)) &&
           uint64_t(header->totalNodes) * n <= forkBytes;
}

// Fails only when the catalog's header node can't be read. For the other two trees, a failure
// leaves the node size that *f already had.
bool readVolumeFormat(const VolumeReader &r, FormatOptions *f) {
    const hfs::HFSPlusVolumeHeader &vh = r.header();
    hfs::BTHeaderRec hdr{};
    if (!r.treeHeader(hfs::kHFSCatalogFileID, &hdr))
        return false;
    // The HFSX signature alone isn't enough: such a volume may still compare names without regard
    // to case, and the catalog's compare type decides.
    f->caseSensitive = vh.signature == hfs::kHFSXSigWord && hdr.keyCompareType == hfs::kHFSBinaryCompare;
    f->catalogNodeSize = hdr.nodeSize;
    if (r.treeHeader(hfs::kHFSExtentsFileID, &hdr))
        f->extentsNodeSize = hdr.nodeSize;
    if (vh.attributesFile.totalBlocks && r.treeHeader(hfs::kHFSAttributesFileID, &hdr))
        f->attributesNodeSize = hdr.nodeSize;
    f->journaled = vh.attributes & hfs::kHFSVolumeJournaledMask;
    f->journalBytes = 0;
    if (f->journaled) {
        uint8_t jib[sizeof(hfs::JournalInfoBlock)];
        // The journal's size follows 4 bytes of flags, a 32-byte device signature and the 8-byte
        // offset, hence byte 44. If the block can't be read, the size stays 0.
        if (r.file().read(uint64_t(vh.journalInfoBlock) * vh.blockSize, jib, sizeof jib))
            f->journalBytes = be64(jib + 44);
    }
    f->blockSize = vh.blockSize;
    f->createDate = vh.createDate;
    // The identifier is stored as two 32-bit halves, high half first: 1 and 2 give 0x100000002.
    f->volumeId = (uint64_t(vh.finderInfo[6]) << 32) | vh.finderInfo[7];
    return true;
}

// Follows the leaf chain from the first leaf and copies out each record, so the results don't
// depend on the node buffer. On failure *records may hold the leaves read so far.
bool VolumeReader::leafRecords(uint32_t fileID, std::vector<QByteArray> *records, hfs::BTHeaderRec *header,
                               QString *error) const {
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("B-tree file %1: %2").arg(fileID).arg(why);
        return false;
    };
    records->clear();
    const hfs::ExtentList fork = specialFork(fileID);
    hfs::BTHeaderRec hdr{};
    if (!treeHeader(fileID, &hdr))
        return fail(QStringLiteral("no sound header node"));
    const uint32_t n = hdr.nodeSize;
    if (header)
        *header = hdr;
    std::vector<uint8_t> node(n);
    std::vector<uint16_t> offsets;
    uint32_t at = hdr.firstLeafNode, visited = 0;
    // Node 0 is the header node, so 0 as the next node ends the chain, and an empty tree, whose
    // first leaf is 0, gives no records.
    while (at != 0) {
        // Counting visits stops a chain that loops: in a tree of 10 nodes, the eleventh visit
        // fails.
        if (at >= hdr.totalNodes || ++visited > hdr.totalNodes)
            return fail(QStringLiteral("broken leaf chain"));
        if (!readFork(fork, uint64_t(at) * n, node.data(), n))
            return fail(QStringLiteral("can't read node %1").arg(at));
        // The kind is a signed byte: a leaf is -1, stored as 0xFF, and would not match without the
        // cast.
        if (int8_t(node[8]) != hfs::kBTLeafNode || !btree::nodeOffsets(node.data(), n, &offsets))
            return fail(QStringLiteral("node %1 is not a sound leaf").arg(at));
        // The list has one offset more than there are records, as each record ends where the next
        // offset begins.
        for (size_t i = 0; i + 1 < offsets.size(); ++i)
            records->push_back(QByteArray(reinterpret_cast<const char *>(node.data()) + offsets[i],
                                          offsets[i + 1] - offsets[i]));
        // A node's first four bytes are the number of the next node in the chain.
        at = be32(node.data());
    }
    // A chain that ends early can look sound node by node; the header's count shows that records
    // are missing.
    if (records->size() != hdr.leafRecords)
        return fail(QStringLiteral("%1 leaf records found, the header says %2")
                        .arg(records->size())
                        .arg(hdr.leafRecords));
    return true;
}

namespace {

// Copied rather than cast, because the raw bytes need not be aligned for the struct; the copy is
// then turned to host byte order.
hfs::HFSPlusForkData forkData(const uint8_t *raw) {
    hfs::HFSPlusForkData f;
    std::memcpy(&f, raw, sizeof f);
    hfs::swapForkData(f);
    return f;
}

bool allZero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Serves file contents by item index, through the extents collected in the tree. A constructor
// can't return failure, so an error in opening is kept and given by every read.
class VolumeData : public DataSource {
  public:
    VolumeData(const VolumeTarget &t, const VolumeTree &tree) : m_tree(tree) {
        m_ok = m_reader.open(t, &m_error);
    }
    bool read(uint32_t index, uint64_t offset, char *buf, size_t len, QString *error) override {
        if (!m_ok || index >= m_tree.data.size()) {
            if (error)
                *error = m_ok ? QStringLiteral("no such item") : m_error;
            return false;
        }
        if (!m_reader.readFork(m_tree.data[index], offset, buf, len)) {
            if (error)
                *error = QStringLiteral("read failed");
            return false;
        }
        return true;
    }

  private:
    // Held by reference: the tree must outlive this source and keep its item order.
    const VolumeTree &m_tree;
    VolumeReader m_reader;
    bool m_ok = false;
    QString m_error;
};

} // namespace

// Never returns null; a volume that can't be opened shows up as an error on the first read.
std::unique_ptr<DataSource> volumeDataSource(const VolumeTarget &target, const VolumeTree &tree) {
    return std::make_unique<VolumeData>(target, tree);
}

// Clears *out first and fills it as it goes, so after false it may hold part of a tree. Items that
// can't be kept are noted in `unkept` and don't make it fail.
bool readVolumeTree(const VolumeTarget &target, VolumeTree *out, QString *error) {
    *out = VolumeTree();
    VolumeReader r;
    if (!r.open(target, error))
        return false;
    const hfs::HFSPlusVolumeHeader &vh = r.header();
    std::vector<QByteArray> records;
    hfs::BTHeaderRec catHdr{};
    if (!r.leafRecords(hfs::kHFSCatalogFileID, &records, &catHdr, error))
        return false;

    std::vector<CatalogEntry> entries;
    // Positions in `entries` are stored rather than pointers, because the vector may still move
    // while it grows.
    std::unordered_map<uint32_t, size_t> byCnid;
    std::unordered_map<uint32_t, std::vector<size_t>> kids; // parent CNID -> entries, in key order
    entries.reserve(records.size() / 2 + 1);
    for (const QByteArray &rec : records) {
        CatalogEntry e;
        if (!parseCatalogRecord(reinterpret_cast<const uint8_t *>(rec.constData()), size_t(rec.size()), &e))
            continue; // threads
        byCnid[e.cnid] = entries.size();
        kids[e.parent].push_back(entries.size());
        entries.push_back(std::move(e));
    }
    // Frees the raw records before the tree is built, as both can be large.
    records.clear();
    records.shrink_to_fit();
    const auto rootIt = byCnid.find(hfs::kHFSRootFolderID);
    if (rootIt == byCnid.end() || !entries[rootIt->second].folder) {
        if (error)
            *error = QStringLiteral("the catalog has no root folder");
        return false;
    }
    const CatalogEntry &root = entries[rootIt->second];

    // The volume's own items in the root: the hard-link metadata folders and the journal files.
    uint32_t privateFolder = 0;
    QSet<uint32_t> own;
    const std::u16string dirLinks = std::u16string(u".HFS+ Private Directory Data\r");
    const bool journaled = vh.attributes & hfs::kHFSVolumeJournaledMask;
    // The kids[e.cnid] lookup in this loop may add an entry to the map, but references to an
    // unordered_map's values survive that, so the list being walked stays valid.
    for (size_t i : kids[hfs::kHFSRootFolderID]) {
        const CatalogEntry &e = entries[i];
        if (e.folder && e.name == privateDataFolderName()) {
            privateFolder = e.cnid;
            own.insert(e.cnid);
        } else if (e.folder && e.name == dirLinks) {
            own.insert(e.cnid);
            if (!kids[e.cnid].empty())
                out->unkept << QStringLiteral("hard links to folders");
        } else if (!e.folder && (e.name == kJournalFileName || e.name == kJournalInfoBlockFileName) &&
                   (journaled || be32(e.info) == kJournalFileType)) {
            own.insert(e.cnid);
        }
    }
    // The files behind hard links are named "iNode" and a number in the private folder: "iNode20"
    // is stored under 20. Names without a valid number are passed over.
    std::unordered_map<uint32_t, size_t> inodes; // link reference -> entry
    if (privateFolder)
        for (size_t i : kids[privateFolder]) {
            const CatalogEntry &e = entries[i];
            const QString name = QString::fromStdU16String(e.name);
            bool ok = false;
            const uint32_t ref = name.startsWith(QLatin1String("iNode")) ? name.mid(5).toUInt(&ok) : 0;
            if (!e.folder && ok)
                inodes[ref] = i;
        }

    Tree &tree = out->tree;
    const hfs::HFSPlusForkData noFork{};
    // Appends one item. `e` gives the name, Finder info and ID, `attrs` the owner, mode, dates and
    // forks; they differ only for a hard link, where `attrs` is the shared file. Items, data and
    // cnids grow together, so one index serves all three. It fails only on an unreadable link
    // target, before anything is appended.
    auto add = [&](const CatalogEntry &e, const CatalogEntry &attrs, uint32_t parent, QString path) {
        TreeItem it;
        it.parent = parent;
        it.name = posixName(e.name);
        it.uid = attrs.owner;
        it.gid = attrs.group;
        const uint16_t type = attrs.mode & S_IFMT;
        it.mode = attrs.mode & 07777;
        if (type == 0) // no BSD information (written by a system without it)
            it.mode = e.folder ? 0755 : 0644;
        it.createDate = attrs.createDate;
        it.modifyDate = attrs.contentModDate;
        it.changeDate = attrs.attributeModDate;
        it.accessDate = attrs.accessDate;
        hfs::ExtentList dataExtents;
        if (e.folder) {
            it.kind = TreeItem::Folder;
        } else {
            const hfs::HFSPlusForkData fd = forkData(attrs.dataFork);
            it.kind = type == S_IFLNK ? TreeItem::Symlink : TreeItem::File;
            it.size = fd.logicalSize;
            dataExtents = r.forkExtents(attrs.cnid, hfs::kHFSDataForkType, fd);
            if (it.kind == TreeItem::Symlink) {
                // A symbolic link's target is the content of its data fork. The walk below refuses
                // 4096 bytes or more before calling this, which bounds the buffer.
                it.linkTarget.resize(qsizetype(fd.logicalSize));
                if (!r.readFork(dataExtents, 0, it.linkTarget.data(), uint64_t(it.linkTarget.size())))
                    return false;
                it.size = 0;
                // The target now travels in the item itself, so the link has no file data left to
                // read.
                dataExtents.clear();
            }
            if (forkData(attrs.resourceFork).logicalSize > 0)
                out->unkept << QStringLiteral("resource fork of %1").arg(path);
        }
        // In a hard or symbolic link the Finder info holds the type code that marks it as a link,
        // so it isn't carried over as the user's own.
        const bool special =
            !e.folder && (be32(e.info) == kHardLinkFileType || be32(e.info) == kSymLinkFileType);
        ItemExtras x;
        if (!special && !allZero(e.info, 32)) {
            x.hasFinderInfo = true;
            std::memcpy(x.finderInfo, e.info, 32);
        }
        x.adminFlags = attrs.adminFlags;
        x.ownerFlags = attrs.ownerFlags;
        x.textEncoding = e.textEncoding;
        if (x.hasFinderInfo || x.adminFlags || x.ownerFlags || x.textEncoding ||
            attrs.createDate != attrs.contentModDate) {
            x.createDate = attrs.createDate;
            // The key is the index that the item gets from the push_back below, so this must come
            // before it.
            tree.extras[uint32_t(tree.items.size())] = x;
        }
        tree.items.push_back(std::move(it));
        out->data.push_back(std::move(dataExtents));
        out->cnids.push_back(e.cnid);
        return true;
    };

    // Depth first, every item after its parent.
    struct Pending {
        size_t entry;
        uint32_t parentItem;
        QString path;
    };
    if (!add(root, root, 0, QString())) {
        if (error)
            *error = QStringLiteral("can't read the root folder");
        return false;
    }
    std::vector<Pending> stack;
    // Each folder's children once: two records of one folder ID (a damaged catalog) could
    // otherwise lead the walk round a loop for ever.
    std::unordered_set<uint32_t> expanded;
    // Pushes children in reverse, so that they are popped in key order: for A, B and C, A is on
    // top, and its whole subtree is done before B. The volume's own items are dropped here, and so
    // is everything below them.
    auto pushChildren = [&](uint32_t cnid, uint32_t item, const QString &path) {
        const auto k = kids.find(cnid);
        if (k == kids.end() || !expanded.insert(cnid).second)
            return;
        for (auto it = k->second.rbegin(); it != k->second.rend(); ++it)
            if (!own.contains(entries[*it].cnid))
                stack.push_back({*it, item, path});
    };
    pushChildren(hfs::kHFSRootFolderID, 0, QString());
    // Maps catalog IDs to tree items for the boot settings at the end. Hard links and items left
    // out don't get an entry.
    std::unordered_map<uint32_t, uint32_t> itemOfCnid{{hfs::kHFSRootFolderID, 0}};
    while (!stack.empty()) {
        // Copied, because pop_back destroys the element.
        const Pending p = stack.back();
        stack.pop_back();
        const CatalogEntry &e = entries[p.entry];
        const QString path = p.path + QLatin1Char('/') + posixName(e.name);
        const uint16_t type = e.mode & S_IFMT;
        const uint32_t fileType = be32(e.info), creator = be32(e.info + 4);
        if (!e.folder && fileType == kHardLinkFileType && creator == kHFSPlusCreator) {
            // In a hard link's record, `special` is the reference number under which its file is
            // listed in `inodes`.
            const auto in = inodes.find(e.special);
            if (in == inodes.end()) {
                out->unkept << QStringLiteral("hard link %1 (its file is missing)").arg(path);
                continue;
            }
            const CatalogEntry &inode = entries[in->second];
            // The tree's hard links are files: a link to anything else (a symbolic link, whose
            // target the inode's fork would give unbounded) can't be kept.
            const uint16_t inodeType = inode.mode & S_IFMT;
            if (inodeType != 0 && inodeType != S_IFREG) {
                out->unkept << QStringLiteral("hard link %1 (to a symbolic link or special file)").arg(path);
                continue;
            }
            if (!add(e, inode, p.parentItem, path)) {
                if (error)
                    *error = QStringLiteral("can't read %1").arg(path);
                return false;
            }
            tree.items.back().kind = TreeItem::File;
            // Links with the same reference share a group. Clearing the top bit keeps the number
            // from turning negative: 0x80000005 becomes 5.
            tree.items.back().linkGroup = int32_t(e.special & 0x7FFFFFFF);
            continue;
        }
        if (!e.folder && fileType == 0x66647270 /* 'fdrp' */ && creator == 0x4D414353 /* 'MACS' */) {
            out->unkept << QStringLiteral("hard link to a folder %1").arg(path);
            continue;
        }
        // A type of 0 means no BSD information, and such a file is taken as an ordinary one.
        if (!e.folder && type != 0 && type != S_IFREG && type != S_IFLNK) {
            out->unkept << QStringLiteral("special file %1").arg(path);
            continue;
        }
        // Must come before add, which sizes a buffer from this length: 4095 bytes pass, 4096
        // don't.
        if (type == S_IFLNK && forkData(e.dataFork).logicalSize >= 4096) {
            out->unkept << QStringLiteral("symbolic link %1 (its target is too long)").arg(path);
            continue;
        }
        // Taken before add appends the item, so it is the item's own index, which its children
        // then use as their parent.
        const uint32_t index = uint32_t(tree.items.size());
        if (!add(e, e, p.parentItem, path)) {
            if (error)
                *error = QStringLiteral("can't read %1").arg(path);
            return false;
        }
        itemOfCnid[e.cnid] = index;
        if (e.folder)
            pushChildren(e.cnid, index, path);
    }

    // The volume's settings, so that it can be written again as it was.
    FormatOptions &f = out->format;
    readVolumeFormat(r, &f);
    f.volumeName = posixName(root.name);
    f.rootUid = root.owner;
    f.rootGid = root.group;
    f.rootMode = root.mode & 07777;
    if (vh.attributesFile.totalBlocks) {
        std::vector<QByteArray> attributes;
        hfs::BTHeaderRec hdr{};
        if (r.leafRecords(hfs::kHFSAttributesFileID, &attributes, &hdr, nullptr) && !attributes.empty())
            out->unkept << QStringLiteral("extended attributes (%1 records)").arg(attributes.size());
    }
    // Slot 0 is preferred and slot 5 used when it is 0. A folder that didn't make it into the tree
    // isn't found, and blessedFolder keeps its default.
    const auto folderItem = itemOfCnid.find(vh.finderInfo[0] ? vh.finderInfo[0] : vh.finderInfo[5]);
    if (folderItem != itemOfCnid.end())
        tree.blessedFolder = folderItem->second;
    const auto bootItem = itemOfCnid.find(vh.finderInfo[1]);
    if (vh.finderInfo[1] && bootItem != itemOfCnid.end())
        tree.bootFile = bootItem->second;
    return true;
}

} // namespace hfswriter
