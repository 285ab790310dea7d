// The journal's two files on a journaled volume. The journal info block and the journal are
// files of the root folder (".journal_info_block" and ".journal"); the volume header names the
// info block and the info block the journal. When their records are lost, the rebuilt catalog
// gets them again, made as the formatter makes them, so that the journal's blocks stay taken (a
// file written over them would be overwritten by the next transaction) and the bitmap holds
// exactly the blocks of the volume's files.
//
// Reads: d.items in the root, the volume header, the journal info block. Builds: the items of the
// files that are lost (their records appended to the record store); the forks of those found set
// where the header and the info block say. Frees: nothing.
#include "EngineContext.h"

#include <algorithm>
#include <cstring>

using namespace catalogengine;
using hfs::be32;
using hfs::be64;
using hfs::put16;
using hfs::put32;

namespace {

using Impl = Context;

constexpr quint32 kJournalType = 0x6A726E6C;      // 'jrnl'
constexpr quint32 kJournalCreator = 0x6866732B;   // 'hfs+'
constexpr quint16 kInvisibleNameLocked = 0x5000;  // Finder flags: invisible, name locked
constexpr quint32 kJournalInFilesystem = 0x1, kJournalOnOtherDevice = 0x2;

Impl::Item journalFile(Impl &d, quint32 cnid, std::u16string_view name, quint64 firstBlock, quint64 blocks,
                       quint64 bytes) {
    Impl::Item it;
    it.cnid = cnid;
    it.parent = hfs::kHFSRootFolderID;
    it.type = hfs::kHFSPlusFileRecord;
    d.setName(it, name);
    char *p = d.newData(it, 248);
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
    uint8_t jib[512] = {};
    if (!d.io.read(quint64(d.vh.journalInfoBlock) * bs, jib, sizeof jib))
        return;
    const quint32 flags = be32(jib);
    const quint64 offset = be64(jib + 36), size = be64(jib + 44);
    const bool journalHere = (flags & kJournalInFilesystem) && !(flags & kJournalOnOtherDevice) && size != 0 &&
                             offset % bs == 0 && size % bs == 0 && offset / bs + size / bs < d.totalBlocks;
    // A journal file found keeps its record, but its forks are where the header and the info block
    // say, with no resource fork: damage to them would cut the file and send it into the
    // lost-data folder, and no file would hold the journal's blocks.
    auto settle = [&](Impl::Item &it, quint64 firstBlock, quint64 blocks, quint64 bytes) {
        auto *raw = reinterpret_cast<uint8_t *>(d.dataOf(it));
        hfs::HFSPlusForkData data = forkFromRaw(raw + 88);
        const hfs::HFSPlusForkData res = forkFromRaw(raw + 168);
        const bool dataRight = data.logicalSize == bytes && data.totalBlocks == blocks &&
                               data.extents[0].startBlock == firstBlock && data.extents[0].blockCount == blocks &&
                               std::all_of(data.extents + 1, data.extents + 8, [](const auto &e) {
                                   return e.startBlock == 0 && e.blockCount == 0;
                               });
        const bool noResource = res.logicalSize == 0 && res.totalBlocks == 0 &&
                                std::all_of(res.extents, res.extents + 8, [](const auto &e) {
                                    return e.startBlock == 0 && e.blockCount == 0;
                                });
        if (dataRight && noResource)
            return;
        const quint32 clump = data.clumpSize;
        data = hfs::HFSPlusForkData{};
        data.logicalSize = bytes;
        data.clumpSize = clump;
        data.totalBlocks = quint32(blocks);
        data.extents[0] = {quint32(firstBlock), quint32(blocks)};
        forkToRaw(data, raw + 88);
        std::memset(raw + 168, 0, 80);
    };
    static const std::u16string infoName = u".journal_info_block", journalName = u".journal";
    bool haveInfo = false, haveJournal = false;
    for (auto &it : d.items) {
        if (it.parent != hfs::kHFSRootFolderID || it.type != hfs::kHFSPlusFileRecord || it.dropped)
            continue;
        if (!haveInfo && d.nameOf(it) == infoName) {
            haveInfo = true;
            // Only where the header's block holds a journal info block of this volume.
            if (journalHere)
                settle(it, d.vh.journalInfoBlock, 1, bs);
        } else if (!haveJournal && d.nameOf(it) == journalName) {
            haveJournal = true;
            if (journalHere)
                settle(it, offset / bs, size / bs, size);
        }
    }
    // The items' IDs, sorted once a file has to be made.
    std::vector<quint32> ids;
    auto fresh = [&] {
        if (ids.empty()) {
            ids.reserve(d.items.size());
            for (const auto &it : d.items)
                ids.push_back(it.cnid);
            std::sort(ids.begin(), ids.end());
        }
        quint32 id = std::max<quint32>(d.nextIdFloor, hfs::kHFSFirstUserCatalogNodeID);
        while (sortedHas(ids, id))
            ++id;
        ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
        d.nextIdFloor = id + 1;
        return id;
    };
    if (!haveInfo)
        d.addItem(journalFile(d, fresh(), infoName, d.vh.journalInfoBlock, 1, bs));
    if (!haveJournal && journalHere)
        d.addItem(journalFile(d, fresh(), journalName, offset / bs, size / bs, size));
}

} // namespace catalogengine
