// Journal on and off, in place, with a backup of every byte overwritten.
#include "JournalSwitch.h"

#include "BTreeImage.h"
#include "BlockMap.h"
#include "CatalogRecords.h"
#include "VolumeBackup.h"
#include "VolumeReader.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace hfswriter {

namespace {

using hfs::be16;
using hfs::be32;
using hfs::be64;

// The catalog, bitmap and header of a volume in memory, and the writes that change them; the
// writes are made all together, after a backup, or not at all.
class VolumeEdit {
  public:
    VolumeReader reader;
    // Working copy: callers edit it, and queueMetadata() writes it out, so edits made after that
    // call would be lost.
    hfs::HFSPlusVolumeHeader vh{};
    // Leaf records (key, then data) in key order. find() is a binary search, so insertions must
    // keep that order.
    std::vector<QByteArray> catalog;
    hfs::BTHeaderRec catHeader{};
    // Where the two files lie. They are rewritten in these same blocks and do not grow.
    hfs::ExtentList catFork, allocFork;
    BlockMap map;
    bool caseSensitive = false;
    QString error;

    bool load(const VolumeTarget &target) {
        m_target = target;
        if (!reader.open(target, &error) ||
            !reader.leafRecords(hfs::kHFSCatalogFileID, &catalog, &catHeader, &error))
            return false;
        vh = reader.header();
        // An HFSX volume can still fold case, so the signature alone does not decide; the tree's
        // compare type must be binary too.
        caseSensitive =
            vh.signature == hfs::kHFSXSigWord && catHeader.keyCompareType == hfs::kHFSBinaryCompare;
        catFork = reader.specialFork(hfs::kHFSCatalogFileID);
        allocFork = reader.specialFork(hfs::kHFSAllocationFileID);
        QByteArray bits(qsizetype((uint64_t(vh.totalBlocks) + 7) / 8), '\0');
        if (!reader.readFork(allocFork, 0, bits.data(), uint64_t(bits.size()))) {
            error = QStringLiteral("can't read the allocation file");
            return false;
        }
        map = BlockMap::fromBytes(bits, vh.totalBlocks);
        return true;
    }

    // Index of the record with this key, or where it would go.
    size_t find(uint32_t parent, const std::u16string &name, bool *exact) const {
        const QByteArray key = catalogKey(parent, name);
        const auto *k = reinterpret_cast<const uint8_t *>(key.constData());
        // A lower-bound search. Among keys A, C, E a search for D ends at index 2, the place of E,
        // with *exact false.
        size_t lo = 0, hi = catalog.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const QByteArray &r = catalog[mid];
            const int c = hfs::compareRawCatalogKeys(reinterpret_cast<const uint8_t *>(r.constData()),
                                                     size_t(r.size()), k, size_t(key.size()), caseSensitive);
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        *exact = false;
        if (lo < catalog.size()) {
            const QByteArray &r = catalog[lo];
            *exact = hfs::compareRawCatalogKeys(reinterpret_cast<const uint8_t *>(r.constData()),
                                                size_t(r.size()), k, size_t(key.size()), caseSensitive) == 0;
        }
        return lo;
    }
    // False, inserting nothing, when a record with this key is there already.
    bool insert(const QByteArray &record, uint32_t parent, const std::u16string &name) {
        bool exact = false;
        const size_t at = find(parent, name, &exact);
        if (exact)
            return false;
        catalog.insert(catalog.begin() + qsizetype(at), record);
        return true;
    }
    bool erase(uint32_t parent, const std::u16string &name) {
        bool exact = false;
        const size_t at = find(parent, name, &exact);
        if (exact)
            catalog.erase(catalog.begin() + qsizetype(at));
        return exact;
    }
    // The root folder's record: its valence changes by `delta`.
    bool adjustRootValence(int delta, uint32_t now) {
        // A scan, because the root folder's key contains the volume's name. Its record has the
        // parent kHFSRootParentID; the record type and folder ID are checked as well.
        for (QByteArray &r : catalog) {
            auto *p = reinterpret_cast<uint8_t *>(r.data());
            if (r.size() < 8 || be32(p + 2) != hfs::kHFSRootParentID)
                continue;
            uint8_t *d = p + 2 + be16(p);
            if (r.size() < 2 + be16(p) + 88 || be16(d) != uint16_t(hfs::kHFSPlusFolderRecord) ||
                be32(d + 8) != hfs::kHFSRootFolderID)
                continue;
            // The sum is made in 64 signed bits so that a negative delta subtracts: 5 with -2
            // gives 3.
            hfs::put32(d + 4, uint32_t(int64_t(be32(d + 4)) + delta));
            hfs::put32(d + 16, now);
            return true;
        }
        return false;
    }

    // Queues writes of fork bytes through the fork's extents.
    void putFork(const hfs::ExtentList &fork, const QByteArray &bytes) {
        uint64_t at = 0;
        // With 4096-byte blocks and extents of 2 and 3 blocks, 16384 bytes become two writes of
        // 8192, the second filling part of its extent.
        for (const auto &e : fork) {
            if (at >= uint64_t(bytes.size()))
                break;
            const uint64_t n =
                std::min<uint64_t>(uint64_t(e.blockCount) * vh.blockSize, uint64_t(bytes.size()) - at);
            put(uint64_t(e.startBlock) * vh.blockSize, bytes.mid(qsizetype(at), qsizetype(n)));
            at += n;
        }
    }
    // Positions count from the volume's start. Nothing queued reaches the disk until commit(), so
    // an operation can give up before it and leave the volume as it was.
    void put(uint64_t pos, const QByteArray &bytes) { m_writes.push_back({pos, bytes}); }

    // The catalog image, the bitmap and both headers, queued.
    bool queueMetadata() {
        // The tree is rebuilt whole from the records, with the node size, node count and other
        // settings it had, since it must fit the blocks it already occupies.
        btree::TreeSpec spec;
        spec.nodeSize = catHeader.nodeSize;
        spec.totalNodes = catHeader.totalNodes;
        spec.maxKeyLength = catHeader.maxKeyLength;
        spec.btreeType = catHeader.btreeType;
        spec.keyCompareType = catHeader.keyCompareType;
        spec.attributes = catHeader.attributes;
        spec.clumpSize = catHeader.clumpSize;
        btree::TreeInfo info;
        QByteArray image = btree::buildTree(catalog, spec, &info, &error);
        if (image.isEmpty())
            return false;
        // Zeros fill the nodes the new tree does not use, which overwrites old nodes left there.
        image.append(QByteArray(qsizetype(uint64_t(spec.totalNodes) * spec.nodeSize) - image.size(), '\0'));
        putFork(catFork, image);
        const uint64_t allocBytes =
            std::max<uint64_t>(vh.allocationFile.logicalSize, (uint64_t(vh.totalBlocks) + 7) / 8);
        putFork(allocFork, map.toBytes(allocBytes).left(qsizetype(allocBytes)));
        // Counted from the bitmap, so all blocks have to be marked or released before this call.
        vh.freeBlocks = map.freeBlocks();
        ++vh.writeCount;
        QByteArray sector(512, '\0');
        hfs::writeVolumeHeader(vh, reinterpret_cast<uint8_t *>(sector.data()));
        // The alternate header lies 1024 bytes before the end and the main one at 1024. They are
        // queued after the catalog and bitmap, so commit() writes them last.
        put(reader.file().length() - 1024, sector);
        put(1024, sector);
        return true;
    }

    // Saves the old bytes, writes the new ones; puts the old ones back when a write fails. A
    // backup left behind (the process died, or the old bytes could not be put back) is put back
    // by the next change of the volume, or when it is attached.
    bool commit(const QString &backupDir) {
        VolumeFile out;
        if (!out.open(m_target, true, &error))
            return false;
        std::vector<BackupPiece> old(m_writes.size());
        for (size_t i = 0; i < m_writes.size(); ++i) {
            old[i].pos = m_writes[i].pos;
            old[i].old.resize(m_writes[i].bytes.size());
            if (!out.read(old[i].pos, old[i].old.data(), uint64_t(old[i].old.size()))) {
                error = QStringLiteral("can't read the volume at byte %1").arg(old[i].pos);
                return false;
            }
        }
        QString backup;
        // The backup has to exist before any byte changes, or an interrupted run could not be
        // undone.
        if (!saveVolumeBackup(backupDir, m_target, old, &backup, &error))
            return false;
        size_t done = 0;
        for (; done < m_writes.size(); ++done) {
            const Write &w = m_writes[done];
            if (!out.write(w.pos, w.bytes.constData(), uint64_t(w.bytes.size())))
                break;
        }
        // The backup goes only after a successful sync(); until then the new bytes may not have
        // reached the disk.
        if (done == m_writes.size() && out.sync()) {
            removeVolumeBackup(backup);
            return true;
        }
        error = QStringLiteral("a write to the volume failed");
        bool restored = true;
        // The write that failed may have landed in part, so it is restored as well: with 5 writes
        // and the third failing, done is 2 and pieces 2, 1 and 0 go back. After a failed sync()
        // all of them do. A piece that can't be restored does not stop the rest.
        for (size_t i = std::min(done + 1, m_writes.size()); i-- > 0;)
            restored = out.write(old[i].pos, old[i].old.constData(), uint64_t(old[i].old.size())) && restored;
        restored = out.sync() && restored;
        if (restored)
            removeVolumeBackup(backup);
        else
            error += QStringLiteral("; the old contents could not all be put back: they are saved in %1, and "
                                    "are put back before the volume is next changed or attached")
                         .arg(backup);
        return false;
    }

  private:
    struct Write {
        uint64_t pos;
        QByteArray bytes;
    };
    VolumeTarget m_target;
    std::vector<Write> m_writes;
};

struct FileRef {
    size_t index = SIZE_MAX; // record index
    CatalogEntry entry;
};

// The record of the root's item that has this name in the volume's order (on HFS Plus any
// case of it), file or folder.
bool rootItem(const VolumeEdit &v, const std::u16string &name, size_t *index, CatalogEntry *e) {
    bool exact = false;
    const size_t at = v.find(hfs::kHFSRootFolderID, name, &exact);
    if (!exact)
        return false;
    const QByteArray &r = v.catalog[at];
    *index = at;
    return parseCatalogRecord(reinterpret_cast<const uint8_t *>(r.constData()), size_t(r.size()), e);
}

// A file record in the root by name.
FileRef rootFile(const VolumeEdit &v, const std::u16string &name) {
    FileRef ref;
    size_t at = 0;
    CatalogEntry e;
    if (rootItem(v, name, &at, &e) && !e.folder) {
        ref.index = at;
        ref.entry = e;
    }
    return ref;
}

hfs::ExtentList dataExtents(const VolumeEdit &v, const CatalogEntry &e) {
    hfs::HFSPlusForkData fd;
    std::memcpy(&fd, e.dataFork, sizeof fd);
    hfs::swapForkData(fd);
    return v.reader.forkExtents(e.cnid, hfs::kHFSDataForkType, fd);
}

// Takes a file out of the catalog (record and thread) and frees its data blocks.
void removeFile(VolumeEdit &v, const CatalogEntry &e) {
    // Blocks are released in the bitmap held in memory. The thread record is found by the file's
    // CNID with an empty name. The root's valence is left to the caller, who adjusts it once for
    // all files.
    for (const auto &x : dataExtents(v, e))
        v.map.release(x.startBlock, x.blockCount);
    v.erase(e.parent, e.name);
    v.erase(e.cnid, std::u16string());
    --v.vh.fileCount;
}

JournalStatus refuse(JournalStatus s, const QString &why, QString *error) {
    if (error)
        *error = why;
    return s;
}

// Loads the volume after putting back what an interrupted earlier change left in the backups.
bool loadVolume(VolumeEdit &v, const VolumeTarget &target, const JournalOptions &options) {
    // Restoring comes first; loading earlier would take the half-changed state into memory.
    return restoreVolumeBackups(target.path, options.backupDir, nullptr, &v.error) && v.load(target);
}

} // namespace

// Changes are prepared in memory: old journal files out, space and IDs found, two new files in,
// header updated, then one commit(). A refusal before commit() therefore leaves the volume as
// loadVolume() left it. A volume that is already journaled returns AlreadySo without setting
// `error`.
JournalStatus enableJournal(const VolumeTarget &target, const JournalOptions &options, QString *error) {
    VolumeEdit v;
    if (!loadVolume(v, target, options))
        return refuse(JournalStatus::Failed, v.error, error);
    if (v.vh.attributes & hfs::kHFSVolumeJournaledMask)
        return JournalStatus::AlreadySo;
    const uint32_t now = hfsNow();
    int valence = 0;
    // Journal files left from an earlier journal go first; any other item by their names stays,
    // and the journal is refused.
    for (const char16_t *name : {kJournalFileName, kJournalInfoBlockFileName}) {
        size_t at = 0;
        CatalogEntry e;
        if (!rootItem(v, name, &at, &e))
            continue;
        // The Finder type tells a journal file from a user's item. The message shows the name as
        // stored, which may differ in case from the one searched for.
        if (e.folder || be32(e.info) != kJournalFileType)
            return refuse(JournalStatus::NameTaken,
                          QStringLiteral("the volume's root folder holds \"%1\", which is not a journal "
                                         "file; rename or remove it first")
                              .arg(posixName(e.name)),
                          error);
        // Its blocks become free before the search for space below, so the new journal may reuse
        // them.
        removeFile(v, e);
        --valence;
    }
    const uint32_t bs = v.vh.blockSize;
    const uint64_t bytes =
        options.journalBytes ? options.journalBytes : defaultJournalBytes(v.reader.file().length());
    // Rounded up to whole blocks: 10000 bytes with 4096-byte blocks take 3.
    const uint32_t blocks = uint32_t((bytes + bs - 1) / bs);
    // The journal info block records a single start and length, so the journal needs one unbroken
    // run.
    const uint32_t journalStart = v.map.findRun(blocks, 0);
    if (journalStart == UINT32_MAX)
        return refuse(
            JournalStatus::NoSpace,
            QStringLiteral("no free run of %1 KB for the journal").arg(uint64_t(blocks) * bs / 1024), error);
    v.map.mark(journalStart, blocks);
    // The journal's run is marked before this search; otherwise the same free block could be
    // handed out again.
    const uint32_t jib = v.map.findRun(1, 0);
    if (jib == UINT32_MAX)
        return refuse(JournalStatus::NoSpace, QStringLiteral("no free block for the journal info block"),
                      error);
    v.map.mark(jib, 1);

    // Two CNIDs no record uses yet.
    std::unordered_set<uint32_t> used;
    for (const QByteArray &r : v.catalog)
        if (r.size() >= 8 && be16(r.constData() + 6) == 0)
            used.insert(be32(r.constData() + 2)); // threads are keyed by their CNID
    uint32_t ids[2];
    uint32_t next = std::max<uint32_t>(v.vh.nextCatalogID, hfs::kHFSFirstUserCatalogNodeID);
    for (uint32_t &id : ids) {
        // nextCatalogID is a starting point and is not relied on. With next at 20, and 20 and 21
        // in use, the IDs are 22 and 23, and next ends at 24.
        while (used.count(next))
            ++next;
        if (next == UINT32_MAX)
            return refuse(JournalStatus::Failed, QStringLiteral("the volume has no catalog IDs left"), error);
        id = next++;
    }
    v.vh.nextCatalogID = std::max(v.vh.nextCatalogID, next);

    const uint64_t journalBytes = uint64_t(blocks) * bs;
    auto addFile = [&](uint32_t cnid, const char16_t *name, uint32_t start, uint32_t count,
                       uint64_t logical) -> bool {
        CatalogEntry e;
        e.cnid = cnid;
        e.parent = hfs::kHFSRootFolderID;
        e.name = name;
        e.flags = hfs::kHFSThreadExistsMask;
        e.createDate = e.contentModDate = e.attributeModDate = e.accessDate = now;
        e.mode = S_IFREG;
        e.special = 1;
        hfs::put32(e.info, kJournalFileType);
        hfs::put32(e.info + 4, kHFSPlusCreator);
        hfs::put16(e.info + 8, kIsInvisible | kNameLocked);
        const hfs::Extent x{start, count};
        putForkData(e.dataFork, logical, 0, count, &x, 1);
        // The file record is keyed by parent and name, its thread by CNID. A false return can
        // leave one of the two in the catalog in memory, which is discarded as the caller gives up
        // without commit().
        if (!v.insert(catalogRecord(e), e.parent, e.name) ||
            !v.insert(threadRecord(e), e.cnid, std::u16string()))
            return false;
        ++v.vh.fileCount;
        return true;
    };
    if (!addFile(ids[0], kJournalFileName, journalStart, blocks, journalBytes) ||
        !addFile(ids[1], kJournalInfoBlockFileName, jib, 1, bs))
        return refuse(JournalStatus::Failed,
                      QStringLiteral("the catalog holds a record by a journal file's key"), error);
    // Net change in the root: 2 on a volume without journal files, 0 when both old ones were
    // replaced. The call is made even for 0, to set the folder's date.
    valence += 2;
    if (!v.adjustRootValence(valence, now))
        return refuse(JournalStatus::Failed, QStringLiteral("the catalog has no root folder"), error);

    v.vh.attributes |= hfs::kHFSVolumeJournaledMask;
    v.vh.journalInfoBlock = jib;
    v.vh.lastMountedVersion = kLastMountedVersionJournaled;
    v.vh.modifyDate = now;
    v.put(uint64_t(jib) * bs, journalInfoBlock(uint64_t(journalStart) * bs, journalBytes, bs));
    v.put(uint64_t(journalStart) * bs, emptyJournalHeader(journalBytes, options.sectorSize));
    // The two files add four records, and the rebuilt tree may need more nodes than the catalog
    // file has.
    if (!v.queueMetadata())
        return refuse(JournalStatus::CatalogFull, QStringLiteral("the catalog file is full"), error);
    if (!v.commit(options.backupDir))
        return refuse(JournalStatus::Failed, v.error, error);
    return JournalStatus::Changed;
}

// Checks that a journal inside the volume is empty before dropping it, then takes out its two
// files and clears the header fields in memory, and commits once. The freed blocks are not wiped.
JournalStatus disableJournal(const VolumeTarget &target, const JournalOptions &options, QString *error) {
    VolumeEdit v;
    if (!loadVolume(v, target, options))
        return refuse(JournalStatus::Failed, v.error, error);
    if (!(v.vh.attributes & hfs::kHFSVolumeJournaledMask))
        return JournalStatus::AlreadySo;
    const uint32_t bs = v.vh.blockSize;
    const uint32_t now = hfsNow();
    uint8_t jib[sizeof(hfs::JournalInfoBlock)];
    if (v.vh.journalInfoBlock >= v.vh.totalBlocks ||
        !v.reader.file().read(uint64_t(v.vh.journalInfoBlock) * bs, jib, sizeof jib))
        return refuse(JournalStatus::Failed, QStringLiteral("can't read the journal info block"), error);
    const uint32_t flags = be32(jib);
    // The offset follows 4 bytes of flags and a 32-byte device signature.
    const uint64_t journalOffset = be64(jib + 36);
    // A journal still marked as needing initialisation has nothing to replay, and one outside the
    // file system can't be read through this volume, so the header check is skipped for both.
    if ((flags & kJournalInFSMask) && !(flags & kJournalNeedInitMask)) {
        uint8_t h[sizeof(hfs::journal_header)];
        if (!v.reader.file().read(journalOffset, h, sizeof h))
            return refuse(JournalStatus::Failed, QStringLiteral("can't read the journal header"), error);
        // A journal is written in the byte order of the machine that made it; the magic number
        // shows which, and u64 below swaps to match.
        const bool little = be32(h) == __builtin_bswap32(0x4a4e4c78u);
        if (!little && be32(h) != 0x4a4e4c78u)
            return refuse(JournalStatus::Failed, QStringLiteral("the journal header is not valid"), error);
        auto u64 = [&](int at) { return little ? __builtin_bswap64(be64(h + at)) : be64(h + at); };
        // Start and end of the live part, at offsets 8 and 16; equal means empty. Dropping a
        // journal that holds transactions would lose changes not yet in place.
        if (u64(8) != u64(16))
            return refuse(JournalStatus::NotEmpty,
                          QStringLiteral("the journal holds transactions that have not been replayed"),
                          error);
    }
    // The two files, when they are the ones the journal info block names.
    int valence = 0;
    // Both entries are copies, and removeFile() works by key, so taking one out does not upset the
    // other although the record indexes shift.
    const FileRef info = rootFile(v, kJournalInfoBlockFileName);
    const FileRef journal = rootFile(v, kJournalFileName);
    if (info.index != SIZE_MAX) {
        const hfs::ExtentList x = dataExtents(v, info.entry);
        // A file that merely has the name, but does not start at the block the header gives, stays
        // in the volume.
        if (!x.empty() && x.front().startBlock == v.vh.journalInfoBlock) {
            removeFile(v, info.entry);
            --valence;
        }
    }
    // For a journal on another device the offset says nothing about this volume's blocks, so the
    // comparison is skipped.
    if (journal.index != SIZE_MAX && (flags & kJournalInFSMask)) {
        const hfs::ExtentList x = dataExtents(v, journal.entry);
        if (!x.empty() && uint64_t(x.front().startBlock) * bs == journalOffset) {
            removeFile(v, journal.entry);
            --valence;
        }
    }
    if (valence && !v.adjustRootValence(valence, now))
        return refuse(JournalStatus::Failed, QStringLiteral("the catalog has no root folder"), error);
    v.vh.attributes &= ~uint32_t(hfs::kHFSVolumeJournaledMask);
    v.vh.journalInfoBlock = 0;
    v.vh.lastMountedVersion = kLastMountedVersion;
    v.vh.modifyDate = now;
    if (!v.queueMetadata())
        return refuse(JournalStatus::Failed, v.error, error);
    if (!v.commit(options.backupDir))
        return refuse(JournalStatus::Failed, v.error, error);
    return JournalStatus::Changed;
}

} // namespace hfswriter
