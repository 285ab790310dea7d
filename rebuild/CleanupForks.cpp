// Clean-up: the forks of the rebuilt catalog and the new allocation bitmap.
//
// Every block of the volume belongs to at most one fork. The headers and the special files claim
// theirs first; then the files, best first: a record from a live node before one of unknown state,
// one whose forks hold together before one hit by damage, one that agrees with its thread before
// one that doesn't, a larger file before a smaller one. A
// fork keeps its extents, in order, up to the first that leaves the volume, runs into blocks
// already claimed or into blocks the old bitmap (when it is sound) calls free. What
// follows is cut, and so is a fork whose size needs more blocks than its extents hold (the true
// size is unknown): the file keeps its valid part and goes into the lost-data folder, so that
// nothing is shortened silently. A record of unknown state whose first extent already fails is
// taken for a stale copy and dropped. A total block count that disagrees with intact extents
// that hold the whole size is set right in place.
//
// Reads: d.items' fork data, the overflow records (d.extIndex), the old bitmap. Builds: the new
// bitmap (d.newBitmap), the overflow records kept (d.keptOverflow), the forks cut or set right in
// the records' data (in place), dropped stale copies, cut files moved into the lost-data folder.
// A fork's plan holds its record's own extents in place; only overflow records take memory.
// Frees: nothing.
#include "EngineContext.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

using namespace catalogengine;

namespace {

using Impl = Context;

bool isSet(const std::vector<uint8_t> &bits, quint64 b) {
    return bits[b / 8] & (0x80 >> (b % 8));
}

void setBit(std::vector<uint8_t> &bits, quint64 b) {
    bits[b / 8] |= uint8_t(0x80 >> (b % 8));
}

// Calls f(byte, mask) for each byte of a bitmap (block 0 the high bit of byte 0) that the blocks
// [first, first + count) touch, with the bits of those blocks in mask; stops when f returns false.
template <typename F> bool eachByte(quint64 first, quint64 count, F f) {
    const quint64 end = first + count;
    for (quint64 b = first; b < end;) {
        const quint64 byte = b / 8;
        const unsigned lo = unsigned(b % 8);
        const unsigned hi = end - byte * 8 >= 8 ? 8 : unsigned(end - byte * 8);
        if (!f(size_t(byte), uint8_t((0xFFu >> lo) & (0xFFu << (8 - hi)))))
            return false;
        b = (byte + 1) * 8;
    }
    return true;
}

// Marks an extent's blocks, as far as they lie inside the volume.
void claimExtent(Impl &d, const hfs::Extent &e) {
    const quint64 end = std::min<quint64>(d.totalBlocks, quint64(e.startBlock) + e.blockCount);
    if (e.startBlock < end)
        eachByte(e.startBlock, end - e.startBlock, [&](size_t byte, uint8_t mask) {
            d.newBitmap[byte] |= mask;
            return true;
        });
}

// Marks a fork's blocks, as far as they lie inside the volume.
void claimAll(Impl &d, const std::vector<hfs::Extent> &ext) {
    for (const auto &e : ext)
        claimExtent(d, e);
}

const uint8_t *oldBits(const Impl &d) {
    return reinterpret_cast<const uint8_t *>(d.oldBitmap.constData());
}

// How the old bitmap judges an extent: not at all, free when any block is free (a record of
// unknown state), or free when every block is (a record of a live node: a bit lost from a sound
// bitmap is likelier than a live record pointing at free space, unless all of its blocks are free).
enum class OldBitmap { Ignore, AnyFree, AllFree };

bool whollyFree(const Impl &d, const hfs::Extent &e) {
    const uint8_t *old = oldBits(d);
    return eachByte(e.startBlock, e.blockCount, [&](size_t byte, uint8_t mask) { return (old[byte] & mask) == 0; });
}

// An extent that may be claimed: inside the volume, on blocks no fork holds yet and not on
// blocks the old bitmap calls free (as `old` asks).
bool claimable(const Impl &d, const hfs::Extent &e, OldBitmap old) {
    // An extent that reaches the volume's last block is one the system takes for invalid.
    if (e.blockCount == 0 || quint64(e.startBlock) + e.blockCount >= d.totalBlocks)
        return false;
    if (d.oldBitmap.isEmpty())
        old = OldBitmap::Ignore;
    if (old == OldBitmap::AllFree && whollyFree(d, e))
        return false;
    const uint8_t *oldMap = oldBits(d);
    return eachByte(e.startBlock, e.blockCount, [&](size_t byte, uint8_t mask) {
        return (d.newBitmap[byte] & mask) == 0 && (old != OldBitmap::AnyFree || (oldMap[byte] & mask) == mask);
    });
}

// Extents of one record, up to eight, in place.
struct ExtentGroup {
    bool overflow = false;
    ExtentKey key;
    hfs::Extent extents[8];
    size_t count = 0;
    const hfs::Extent *begin() const { return extents; }
    const hfs::Extent *end() const { return extents + count; }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    const hfs::Extent &operator[](size_t i) const { return extents[i]; }
};

// One fork as found: the record's extents, then the overflow records that continue it.
struct ForkPlan {
    // The record's own extents (key unset), then each overflow record's (most forks have none).
    ExtentGroup own;
    std::vector<ExtentGroup> more;
    size_t groupCount() const { return 1 + more.size(); }
    const ExtentGroup &group(size_t g) const { return g == 0 ? own : more[g - 1]; }
    bool untidy = false;    // a used extent after an empty one
    bool chainOpen = false; // the last group is full, and no record continues it
};

// The extents of one record (plain HFS: three a record) up to the first empty one.
void usedExtents(const hfs::HFSPlusExtentDescriptor *ext, int perRecord, bool *untidy, bool *full, ExtentGroup *out) {
    out->count = 0;
    bool ended = false;
    for (int i = 0; i < perRecord; ++i) {
        if (ext[i].blockCount == 0) {
            ended = true;
            continue;
        }
        if (ended) {
            *untidy = true;
            continue;
        }
        out->extents[out->count++] = {ext[i].startBlock, ext[i].blockCount};
    }
    *full = out->count == size_t(perRecord);
}

void planFork(const Impl &d, quint32 fileID, quint8 forkType, const hfs::HFSPlusForkData &fork, ForkPlan &p) {
    p.more.clear();
    p.untidy = false;
    bool full = false;
    const int perRecord = d.classic ? 3 : 8;
    usedExtents(fork.extents, perRecord, &p.untidy, &full, &p.own);
    quint64 have = 0;
    for (const auto &e : p.own)
        have += e.blockCount;
    // Overflow records are followed whatever the total says: a record keyed at the block where the
    // extents end is the fork's own continuation.
    for (int guard = 0; full && guard < 100000; ++guard) {
        const ExtentKey key(fileID, forkType, quint32(have));
        const _ExtentAttributeInfo *rec = findExtentRecord(d, key);
        if (!rec || have > 0xFFFFFFFFu)
            break;
        ExtentGroup g;
        g.overflow = true;
        g.key = key;
        usedExtents(rec->extents, perRecord, &p.untidy, &full, &g);
        if (g.empty())
            break;
        for (const auto &e : g)
            have += e.blockCount;
        p.more.push_back(g);
    }
    p.chainOpen = full && have < fork.totalBlocks;
}

} // namespace

namespace catalogengine {

void claimSpecialFiles(Impl &d) {
    d.newBitmap.assign(size_t((quint64(d.totalBlocks) + 7) / 8), 0);
    d.keptOverflow.clear();
    // The blocks of the volume header and of the alternate header (a plain HFS volume keeps its
    // master directory blocks outside the allocation blocks).
    const quint64 volBytes = d.io.volumeBytes();
    for (quint64 b = 0; !d.classic && b <= (1024 + 512 - 1) / d.blockSize && b < d.totalBlocks; ++b)
        setBit(d.newBitmap, b);
    if (!d.classic && volBytes >= 1024) {
        for (quint64 b = (volBytes - 1024) / d.blockSize;
             b <= (volBytes - 1) / d.blockSize && b < d.totalBlocks; ++b)
            setBit(d.newBitmap, b);
    }
    // The system counts the last block (the one before too, with 512-byte blocks) as used
    // wherever the alternate header lies.
    for (quint64 b = d.totalBlocks - std::min<quint64>(d.totalBlocks, d.blockSize == 512 ? 2 : 1);
         !d.classic && b < d.totalBlocks; ++b)
        setBit(d.newBitmap, b);
    std::vector<ExtentKey> used;
    bool complete = false;
    claimAll(d, d.allocFork.extents);
    claimAll(d, d.extFork.extents);
    claimAll(d, d.catFork.extents);
    claimAll(d, d.attrFork.extents);
    forkChain(d, hfs::kHFSAllocationFileID, 0, d.vh.allocationFile, &complete, &used);
    forkChain(d, hfs::kHFSCatalogFileID, 0, d.vh.catalogFile, &complete, &used);
    forkChain(d, hfs::kHFSAttributesFileID, 0, d.vh.attributesFile, &complete, &used);
    claimAll(d, forkChain(d, hfs::kHFSStartupFileID, 0, d.vh.startupFile, &complete, &used));
    // Bad blocks: the system counts them only when the header says blocks were spared; without it
    // a record of the bad-block file is noise (often another file's record hit by a bit flip),
    // whose blocks must not be taken from anyone.
    constexpr quint32 kSparedBlocksMask = 1u << 9;
    const bool spared = d.classic || (d.vh.attributes & kSparedBlocksMask);
    for (const auto &[key, recIndex] : d.extIndex) {
        const _ExtentAttributeInfo *rec = &d.extRecords[recIndex];
        const quint32 id = std::get<0>(key);
        if (id == hfs::kHFSBadBlockFileID) {
            std::vector<hfs::Extent> ext;
            bool valid = spared;
            for (const auto &e : rec->extents)
                if (e.blockCount) {
                    ext.push_back({e.startBlock, e.blockCount});
                    valid = valid && claimable(d, ext.back(), OldBitmap::Ignore);
                }
            if (!valid)
                continue;
            claimAll(d, ext);
            used.push_back(key);
        } else if (id < hfs::kHFSFirstUserCatalogNodeID && id != hfs::kHFSExtentsFileID &&
                   id != hfs::kHFSCatalogFileID && id != hfs::kHFSAllocationFileID &&
                   id != hfs::kHFSAttributesFileID && id != hfs::kHFSStartupFileID) {
            used.push_back(key);
        }
    }
    for (const ExtentKey &k : used) {
        const _ExtentAttributeInfo *r = findExtentRecord(d, k);
        ExtentRecord rec{};
        for (int i = 0; i < 8; ++i)
            rec[size_t(i)] = {r->extents[i].startBlock, r->extents[i].blockCount};
        d.keptOverflow[k] = rec;
    }
    // A catalog cut where an overflow extent held no catalog nodes: its records keep nothing past
    // the blocks the new catalog is written into (the header's size).
    for (auto it = d.keptOverflow.begin(); !d.classic && it != d.keptOverflow.end();) {
        const auto &[id, forkType, start] = it->first;
        if (id != hfs::kHFSCatalogFileID || forkType != hfs::kHFSDataForkType) {
            ++it;
            continue;
        }
        quint64 at = start;
        for (hfs::Extent &e : it->second) {
            if (at >= d.vh.catalogFile.totalBlocks)
                e = {0, 0};
            at += e.blockCount;
        }
        it = it->second[0].blockCount == 0 ? d.keptOverflow.erase(it) : std::next(it);
    }
}

void checkFileForks(Impl &d) {
    using Item = Impl::Item;
    auto &items = d.items;
    // A file whose forks hold together (tidy extents, all of them found and inside the volume,
    // as many blocks as the record counts and room for its size) is more likely right than one
    // whose record was hit by damage. The order of the files is a precomputed key.
    struct Order {
        quint64 rank;   // trust (high first), forks consistent, agrees with its thread
        quint64 blocks; // larger first: stored inverted
        quint32 cnid;
        quint32 item;
        // A file of at most one extent in a data fork that holds together, and no resource fork,
        // both written as the write-back would write them: that extent, and whether it is one.
        quint32 start, count;
        bool simple;
        bool operator<(const Order &o) const {
            return std::tie(rank, blocks, cnid) < std::tie(o.rank, o.blocks, o.cnid);
        }
    };
    std::vector<Order> files;
    quint64 liveExtents = 0, liveFree = 0;
    // An old bitmap that doesn't mark the volume's structures leaves the allocation file's place
    // unconfirmed. Where a live file's blocks lie under it, the new bitmap would be written over
    // that file: the header is more likely wrong than the file, and nothing is written.
    const bool allocationSuspect = !d.classic && d.oldBitmap.isEmpty();
    bool allocationOverFile = false;
    // Likewise a catalog extent from an overflow record that holds no catalog node: the record is
    // more likely wrong than a live file whose blocks it names.
    bool catalogOverFile = false;
    auto overlaps = [&](const ForkPlan &plan, const std::vector<hfs::Extent> &special) {
        for (size_t g = 0; g < plan.groupCount(); ++g)
            for (const auto &e : plan.group(g))
                for (const auto &a : special)
                    if (quint64(e.startBlock) < quint64(a.startBlock) + a.blockCount &&
                        quint64(a.startBlock) < quint64(e.startBlock) + e.blockCount)
                        return true;
        return false;
    };
    ForkPlan plan[2];
    // Each file's key, worked out in the order the store holds the files.
    files.reserve(items.size());
    d.forEachInStoreOrder([&](const quint32 i) {
        if (items[i].type != hfs::kHFSPlusFileRecord)
            return;
        const auto *raw = reinterpret_cast<const uint8_t *>(d.dataOf(items[i]));
        bool consistent = true;
        quint64 blocks = 0;
        hfs::HFSPlusForkData fork[2];
        for (int f = 0; f < 2; ++f) {
            fork[f] = forkFromRaw(raw + (f == 0 ? 88 : 168));
            planFork(d, items[i].cnid, f == 0 ? hfs::kHFSDataForkType : hfs::kHFSResourceForkType, fork[f],
                     plan[f]);
            quint64 sum = 0;
            for (size_t g = 0; g < plan[f].groupCount(); ++g)
                for (const auto &e : plan[f].group(g)) {
                    sum += e.blockCount;
                    if (quint64(e.startBlock) + e.blockCount >= d.totalBlocks) {
                        consistent = false;
                    } else if (items[i].trust >= 2 && !d.oldBitmap.isEmpty()) {
                        ++liveExtents;
                        liveFree += whollyFree(d, e) ? 1 : 0;
                    }
                }
            if (plan[f].untidy || sum != fork[f].totalBlocks || fork[f].logicalSize > sum * d.blockSize)
                consistent = false;
            if (items[i].trust >= 2 && allocationSuspect && overlaps(plan[f], d.allocFork.extents))
                allocationOverFile = true;
            if (items[i].trust >= 2 && !d.catUnconfirmed.empty() && overlaps(plan[f], d.catUnconfirmed))
                catalogOverFile = true;
            blocks += sum;
        }
        const Item &x = items[i];
        Order o{quint64(255 - x.trust) << 2 | quint64(!consistent) << 1 | quint64(!x.threadMatch), ~blocks, x.cnid,
                i, 0, 0, false};
        // Unused extent slots all zero, a resource fork of nothing (its clump size aside).
        static const uint8_t zeros[80] = {};
        const ExtentGroup &own = plan[0].own;
        o.simple = consistent && own.size() <= 1 && plan[0].more.empty() && !plan[0].untidy && !plan[0].chainOpen &&
                   std::memcmp(raw + 88 + 16 + 8 * own.size(), zeros, 8 * (8 - own.size())) == 0 &&
                   std::memcmp(raw + 168, zeros, 8) == 0 && std::memcmp(raw + 168 + 12, zeros, 68) == 0;
        if (o.simple && !own.empty()) {
            o.start = own[0].startBlock;
            o.count = own[0].blockCount;
        }
        files.push_back(o);
    });
    if (allocationOverFile) {
        g_rebuildResult.error = QStringLiteral(
            "the volume header places the allocation file over a file's blocks; nothing was written");
        return;
    }
    if (catalogOverFile) {
        g_rebuildResult.error = QStringLiteral(
            "an extents overflow record places the catalog file over a file's blocks; nothing was written");
        return;
    }
    // Live records' extents wholly on free blocks: a few are records hit by damage, many a bitmap
    // that lost its files' bits. A bitmap whose free count differs from the header's lost (or
    // gained) bits of its own, and is not believed against a live record at all.
    const OldBitmap liveOld = !d.oldBitmap.isEmpty() && d.oldBitmapMatchesHeader &&
                                      liveFree <= std::max<quint64>(2, liveExtents / 20)
                                  ? OldBitmap::AllFree
                                  : OldBitmap::Ignore;
    std::sort(files.begin(), files.end());
    // Files of equal keys (two items of one CNID) keep the order the files in item order sort to.
    for (size_t f = 1; f < files.size(); ++f) {
        if (!(files[f - 1] < files[f])) {
            std::sort(files.begin(), files.end(), [](const Order &a, const Order &b) { return a.item < b.item; });
            std::sort(files.begin(), files.end());
            break;
        }
    }

    std::vector<hfs::Extent> taken;
    for (size_t f = 0; f < files.size(); ++f) {
        // The files come in order of trust and size: those that take the long way have their item,
        // then their forks, fetched ahead.
        if (f + 2 * kAhead < files.size() && !files[f + 2 * kAhead].simple)
            __builtin_prefetch(&items[files[f + 2 * kAhead].item]);
        if (f + kAhead < files.size() && !files[f + kAhead].simple)
            d.prefetchData(items[files[f + kAhead].item], 88, 248);
        const Order &o = files[f];
        if (o.simple) {
            // Its one extent claimed, the record stays as it is; else it takes the long way.
            const OldBitmap old = 255 - (o.rank >> 2) < 2 ? OldBitmap::AnyFree : liveOld;
            const hfs::Extent e{o.start, o.count};
            if (o.count == 0)
                continue;
            if (claimable(d, e, old)) {
                claimExtent(d, e);
                continue;
            }
        }
        const size_t i = o.item;
        Item &it = items[i];
        // Trust 2 and up: the record's leaf is in use (node map) or still linked by the tree. Even
        // such a record's extent wholly on blocks the old bitmap calls free was altered, when the
        // bitmap holds the extents of live records (few of them wholly free): its blocks hold
        // something else, so the fork is cut there.
        const bool mayBeStale = it.trust < 2;
        const OldBitmap old = mayBeStale ? OldBitmap::AnyFree : liveOld;
        struct Kept {
            ForkPlan &plan;
            hfs::HFSPlusForkData fork;
            size_t keptOwn = 0; // of the record's own extents
            std::vector<size_t> keptMore;
            quint64 blocks = 0;
            bool cut = false;
        } forks[2] = {{plan[0]}, {plan[1]}};
        bool stale = false;
        // Extents of this file already taken (a fork may not overlap the other or itself).
        taken.clear();
        for (int f = 0; f < 2 && !stale; ++f) {
            Kept &k = forks[f];
            k.fork = forkFromRaw(reinterpret_cast<const uint8_t *>(d.dataOf(it)) + (f == 0 ? 88 : 168));
            const hfs::HFSPlusForkData &fork = k.fork;
            planFork(d, it.cnid, f == 0 ? hfs::kHFSDataForkType : hfs::kHFSResourceForkType, fork, k.plan);
            bool stop = false;
            for (size_t g = 0; g < k.plan.groupCount(); ++g) {
                size_t n = 0;
                for (const auto &e : k.plan.group(g)) {
                    if (stop)
                        break;
                    if (!claimable(d, e, old)) {
                        stop = true;
                        break;
                    }
                    // Claimed at once, so that a later extent of the same file can't overlap it.
                    claimExtent(d, e);
                    taken.push_back(e);
                    ++n;
                    k.blocks += e.blockCount;
                }
                if (g == 0)
                    k.keptOwn = n;
                else
                    k.keptMore.push_back(n);
            }
            const bool anyExtent = !k.plan.own.empty();
            if (stop && mayBeStale && k.blocks == 0 && anyExtent)
                stale = true;
            // Blocks missing or a size past the blocks: the true content is unknown.
            const bool oversized = fork.logicalSize > k.blocks * d.blockSize;
            k.cut = stop || k.plan.chainOpen || oversized || (k.plan.untidy && k.blocks < fork.totalBlocks);
        }
        if (stale) {
            // A stale copy: give back what it claimed, and leave it out.
            for (const auto &e : taken)
                for (quint64 b = e.startBlock; b < quint64(e.startBlock) + e.blockCount; ++b)
                    d.newBitmap[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
            it.dropped = true;
            continue;
        }
        bool cut = false;
        for (int f = 0; f < 2; ++f) {
            Kept &k = forks[f];
            const int at = f == 0 ? 88 : 168;
            hfs::HFSPlusForkData fork = k.fork;
            const ExtentGroup &own = k.plan.own;
            for (size_t e = 0; e < 8; ++e) {
                const bool keep = e < k.keptOwn;
                fork.extents[e].startBlock = keep ? own[e].startBlock : 0;
                fork.extents[e].blockCount = keep ? own[e].blockCount : 0;
            }
            for (size_t g = 1; g < k.plan.groupCount(); ++g) {
                if (k.keptMore[g - 1] == 0)
                    break;
                ExtentRecord rec{};
                for (size_t e = 0; e < k.keptMore[g - 1]; ++e)
                    rec[e] = k.plan.group(g)[e];
                d.keptOverflow[k.plan.group(g).key] = rec;
            }
            if (k.cut || fork.totalBlocks != k.blocks || fork.logicalSize > k.blocks * d.blockSize) {
                fork.totalBlocks = quint32(k.blocks);
                fork.logicalSize = std::min<quint64>(fork.logicalSize, k.blocks * d.blockSize);
            }
            forkToRaw(fork, reinterpret_cast<uint8_t *>(d.dataOf(it)) + at);
            cut = cut || k.cut;
        }
        if (cut) {
            it.parent = d.lostItemId;
            it.reparented = true;
        }
    }
}

void finishBitmap(Impl &d) {
    g_rebuildResult.bitmap =
        QByteArray(reinterpret_cast<const char *>(d.newBitmap.data()), int(d.newBitmap.size()));
    quint64 usedBlocks = 0;
    const size_t whole = size_t(d.totalBlocks / 8);
    for (size_t i = 0; i < whole && i < d.newBitmap.size(); ++i)
        usedBlocks += quint64(__builtin_popcount(d.newBitmap[i]));
    for (quint64 b = quint64(whole) * 8; b < d.totalBlocks; ++b)
        usedBlocks += isSet(d.newBitmap, b) ? 1 : 0;
    g_rebuildResult.freeBlocks = quint32(d.totalBlocks - usedBlocks);
}

} // namespace catalogengine
