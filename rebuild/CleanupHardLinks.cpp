// Clean-up: hard links and their groups.
//
// A link is a file whose Finder type and creator are 'hlnk' and 'hfs+'; its BSD special field
// names the indirect node file "iNode<N>" in the HFS+ private data folder. The indirect node
// file's link count is the number of links found. A link holds no data: one whose indirect node
// file is gone holds nothing and is dropped, unless its data fork holds blocks (then it is a file
// whose Finder information was damaged, kept as a plain file); an indirect node file no link
// points at becomes a plain file in the lost-data folder. Within one group the link-chain flag is
// either on every record or on none, as most of them have it (the indirect node file decides a
// tie). A chained group is laid out again in CNID order: the indirect node file names the first
// link, each link its previous and next (the fields are set by CleanupFields.cpp).
//
// Reads: d.items (names, parents, data). Builds: emptied data forks of links (before the forks
// claim their blocks), d.inodeLinkCount and d.linkChains (sorted by CNID); marks dropped links
// and moves lone indirect node files into the lost-data folder. Groups are found by sorting
// (link reference, item) pairs, not through maps. Frees: nothing.
#include "EngineContext.h"

#include <algorithm>
#include <cstring>

using hfs::be16;
using hfs::be32;
using hfs::put32;

namespace catalogengine {

namespace {

using Item = Context::Item;

constexpr quint32 kHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr quint32 kHardLinkCreator = 0x6866732B; // 'hfs+'

// Offsets in the data of a file record.
constexpr int kFlags = 2, kSpecial = 44, kFileType = 48, kCreator = 52, kDataFork = 88;

const std::u16string kPrivateFolderName = std::u16string(4, u'\0') + u"HFS+ Private Data";

// The link reference of an indirect node file's name ("iNode123"), 0 when it is not one.
quint32 inodeNumber(std::u16string_view name) {
    static const std::u16string_view prefix = u"iNode";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.compare(0, 5, prefix) != 0)
        return 0;
    quint64 n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9')
            return 0;
        n = n * 10 + quint64(name[i] - u'0');
    }
    return n <= 0xFFFFFFFFu ? quint32(n) : 0;
}

bool dataForkHoldsBlocks(const Context &d, const Item &it) {
    return be32(d.dataOf(it) + kDataFork + 12) != 0;
}

} // namespace

bool isLink(const Context &d, const Context::Item &it) {
    return it.type == hfs::kHFSPlusFileRecord && be32(d.dataOf(it) + kFileType) == kHardLinkType &&
           be32(d.dataOf(it) + kCreator) == kHardLinkCreator;
}

quint32 privateFolderOf(const Context &d) {
    quint32 id = 0;
    for (const auto &it : d.items) {
        if (it.type == hfs::kHFSPlusFolderRecord && it.parent == hfs::kHFSRootFolderID &&
            d.nameOf(it) == kPrivateFolderName && (!id || it.cnid == d.privateDataId))
            id = it.cnid;
    }
    return id;
}

void emptyHardLinkForks(Context &d) {
    if (d.classic)
        return;
    const quint32 privateId = privateFolderOf(d);
    std::vector<quint32> refs;
    for (const auto &it : d.items)
        if (privateId && it.type == hfs::kHFSPlusFileRecord && it.parent == privateId && inodeNumber(d.nameOf(it)))
            refs.push_back(inodeNumber(d.nameOf(it)));
    if (refs.empty())
        return;
    std::sort(refs.begin(), refs.end());
    d.forEachInStoreOrder([&](const quint32 i) {
        auto &it = d.items[i];
        if (isLink(d, it) && sortedHas(refs, be32(d.dataOf(it) + kSpecial)))
            std::memset(d.dataOf(it) + kDataFork, 0, 80);
    });
}

void checkHardLinks(Context &d) {
    auto &items = d.items;
    d.inodeLinkCount.clear();
    d.linkChains.clear();
    if (d.classic)
        return; // plain HFS has no hard links
    const quint32 privateId = privateFolderOf(d);
    // Link reference -> indirect node file (the first item of a reference).
    std::vector<std::pair<quint32, quint32>> inodes;
    if (privateId) {
        for (size_t i = 0; i < items.size(); ++i) {
            const auto &it = items[i];
            const quint32 ref =
                it.type == hfs::kHFSPlusFileRecord && it.parent == privateId ? inodeNumber(d.nameOf(it)) : 0;
            if (ref)
                inodes.push_back({ref, quint32(i)});
        }
        std::stable_sort(inodes.begin(), inodes.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        inodes.erase(std::unique(inodes.begin(), inodes.end(),
                                 [](const auto &a, const auto &b) { return a.first == b.first; }),
                     inodes.end());
    }
    // (link reference, link) of every link whose indirect node file is there, by reference and
    // then in item order.
    std::vector<std::pair<quint32, quint32>> links;
    d.forEachInStoreOrder([&](const quint32 i) {
        auto &it = items[i];
        if (!isLink(d, it))
            return;
        const quint32 ref = be32(d.dataOf(it) + kSpecial);
        if (sortedFind(inodes, ref)) {
            links.push_back({ref, quint32(i)});
        } else if (dataForkHoldsBlocks(d, it)) {
            // Data of its own: a file whose Finder information says link, kept as a plain file.
            put32(d.dataOf(it) + kFileType, 0);
            put32(d.dataOf(it) + kCreator, 0);
        } else {
            it.dropped = true; // a link to nothing
        }
    });
    std::sort(links.begin(), links.end());
    // Files in the private folder named like indirect node files that serve no group (a second
    // file of one number, an unreadable number) are plain files: the system would count them.
    std::vector<bool> serving(items.size(), false);
    for (const auto &[ref, index] : inodes)
        if (std::binary_search(links.begin(), links.end(), std::make_pair(ref, quint32(0)),
                               [](const auto &a, const auto &b) { return a.first < b.first; }))
            serving[index] = true;
    for (size_t i = 0; i < items.size(); ++i) {
        auto &it = items[i];
        if (privateId && it.type == hfs::kHFSPlusFileRecord && it.parent == privateId && !serving[i] &&
            d.nameOf(it).compare(0, 5, u"iNode") == 0) {
            it.parent = d.lostItemId;
            it.reparented = true;
        }
    }
    // Each group in order of its reference; the chain assignments as they are made (a later one
    // for the same CNID replaces an earlier one).
    std::vector<std::pair<quint32, quint32>> counts;
    std::vector<std::pair<quint32, Context::LinkChain>> chains;
    std::vector<quint32> group;
    for (size_t g = 0, l = 0; g < inodes.size(); ++g) {
        const auto [ref, index] = inodes[g];
        while (l < links.size() && links[l].first < ref)
            ++l;
        group.clear();
        for (; l < links.size() && links[l].first == ref; ++l)
            group.push_back(links[l].second);
        if (group.empty())
            continue;
        const auto &inode = items[index];
        std::sort(group.begin(), group.end(), [&](quint32 a, quint32 b) { return items[a].cnid < items[b].cnid; });
        counts.push_back({inode.cnid, quint32(group.size())});
        const bool inodeChain = be16(d.dataOf(inode) + kFlags) & hfs::kHFSHasLinkChainMask;
        size_t with = inodeChain ? 1 : 0;
        for (quint32 l2 : group)
            with += (be16(d.dataOf(items[l2]) + kFlags) & hfs::kHFSHasLinkChainMask) ? 1 : 0;
        const size_t members = group.size() + 1;
        const bool chain = 2 * with > members || (2 * with == members && inodeChain);
        chains.push_back({inode.cnid, {chain, chain ? items[group.front()].cnid : 0, 0, 0}});
        for (size_t k = 0; k < group.size(); ++k) {
            Context::LinkChain c;
            c.chained = chain;
            if (chain) {
                c.prev = k > 0 ? items[group[k - 1]].cnid : 0;
                c.next = k + 1 < group.size() ? items[group[k + 1]].cnid : 0;
            }
            chains.push_back({items[group[k]].cnid, c});
        }
    }
    // By CNID, the last assignment of each.
    auto lastOfEach = [](auto &assigned, auto &out) {
        std::stable_sort(assigned.begin(), assigned.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < assigned.size(); ++i)
            if (i + 1 == assigned.size() || assigned[i + 1].first != assigned[i].first)
                out.push_back(assigned[i]);
    };
    lastOfEach(counts, d.inodeLinkCount);
    lastOfEach(chains, d.linkChains);
}

} // namespace catalogengine
