// The journal's two files on a journaled volume. The journal info block and the journal are
// files of the root folder (".journal_info_block" and ".journal"); the volume header names the
// info block and the info block the journal. When their records are lost, the rebuilt catalog
// gets them again, made as the formatter makes them, so that the journal's blocks stay taken (a
// file written over them would be overwritten by the next transaction) and the bitmap holds
// exactly the blocks of the volume's files.
#include "CatalogEngineImpl.h"

#include <set>

using namespace catalogengine;
using hfs::be32;
using hfs::be64;
using hfs::put16;
using hfs::put32;

namespace {

using Impl = CatalogRebuild::Impl;

constexpr quint32 kJournalType = 0x6A726E6C;      // 'jrnl'
constexpr quint32 kJournalCreator = 0x6866732B;   // 'hfs+'
constexpr quint16 kInvisibleNameLocked = 0x5000;  // Finder flags: invisible, name locked
constexpr quint32 kJournalInFilesystem = 0x1, kJournalOnOtherDevice = 0x2;

Impl::Item journalFile(quint32 cnid, const std::u16string &name, quint64 firstBlock, quint64 blocks,
                       quint64 bytes) {
    Impl::Item it;
    it.cnid = cnid;
    it.parent = hfs::kHFSRootFolderID;
    it.type = hfs::kHFSPlusFileRecord;
    it.name = name;
    it.data = QByteArray(248, '\0');
    char *p = it.data.data();
    put16(p, hfs::kHFSPlusFileRecord);
    put16(p + 2, hfs::kHFSThreadExistsMask);
    put32(p + 8, cnid);
    const quint32 now = hfsNow();
    for (int at : {12, 16, 20, 24})
        put32(p + at, now);
    put16(p + 42, 0100000);
    put32(p + 44, 1);
    put32(p + 48, kJournalType);
    put32(p + 52, kJournalCreator);
    put16(p + 56, kInvisibleNameLocked);
    hfs::HFSPlusForkData fork{};
    fork.logicalSize = bytes;
    fork.totalBlocks = quint32(blocks);
    fork.extents[0] = {quint32(firstBlock), quint32(blocks)};
    forkToRaw(fork, reinterpret_cast<uint8_t *>(p + 88));
    it.trust = 3;
    it.threadMatch = true;
    return it;
}

} // namespace

namespace catalogengine {

void keepJournalFiles(Impl &d) {
    const quint64 bs = d.blockSize;
    if (d.classic || !(d.vh.attributes & hfs::kHFSVolumeJournaledMask) || d.vh.journalInfoBlock == 0 ||
        d.vh.journalInfoBlock >= d.totalBlocks)
        return;
    static const std::u16string infoName = u".journal_info_block", journalName = u".journal";
    bool haveInfo = false, haveJournal = false;
    std::set<quint32> ids;
    for (const auto &it : d.items) {
        ids.insert(it.cnid);
        if (it.parent == hfs::kHFSRootFolderID && it.type == hfs::kHFSPlusFileRecord) {
            haveInfo = haveInfo || it.name == infoName;
            haveJournal = haveJournal || it.name == journalName;
        }
    }
    auto fresh = [&] {
        quint32 id = std::max<quint32>(d.nextIdFloor, hfs::kHFSFirstUserCatalogNodeID);
        while (ids.count(id))
            ++id;
        ids.insert(id);
        d.nextIdFloor = id + 1;
        return id;
    };
    uint8_t jib[512] = {};
    if (!d.io.read(quint64(d.vh.journalInfoBlock) * bs, jib, sizeof jib))
        return;
    if (!haveInfo)
        d.items.push_back(journalFile(fresh(), infoName, d.vh.journalInfoBlock, 1, bs));
    const quint32 flags = be32(jib);
    const quint64 offset = be64(jib + 36), size = be64(jib + 44);
    if (haveJournal || !(flags & kJournalInFilesystem) || (flags & kJournalOnOtherDevice) || size == 0 ||
        offset % bs != 0 || size % bs != 0 || offset / bs + size / bs >= d.totalBlocks)
        return;
    d.items.push_back(journalFile(fresh(), journalName, offset / bs, size / bs, size));
}

} // namespace catalogengine
