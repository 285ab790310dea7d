// Names the system's verifier refuses in file and folder keys, given the names its repair gives:
// "." and ".." become "dot\r" and "dotdot\r" (with one of '0' to '~' appended when a sibling has
// that name already), and a name written with an older decomposition or with combining marks out
// of order is rewritten with those spots corrected (HfsNames.h). The item keeps its CNID, its
// place and its content; its thread is written from the new name. Plain HFS names (Mac Roman
// bytes) know the dot rule, and hold no colon: it separates a path's names, so no file whose
// name has one can be reached by its path (a colon becomes '/', which the system shows as ':').
#include "CatalogEngineImpl.h"
#include "HfsNames.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

using namespace catalogengine;

namespace {

using Impl = CatalogRebuild::Impl;

bool sameKey(const Impl &d, quint32 parent, const std::u16string &a, const std::u16string &b) {
    if (d.classic) {
        std::string x, y;
        for (char16_t c : a)
            x.push_back(char(uint8_t(c)));
        for (char16_t c : b)
            y.push_back(char(uint8_t(c)));
        return hfs::compareClassicCatalogKeys(parent, reinterpret_cast<const uint8_t *>(x.data()), x.size(), parent,
                                              reinterpret_cast<const uint8_t *>(y.data()), y.size()) == 0;
    }
    return hfs::compareCatalogKeys(parent, reinterpret_cast<const uint16_t *>(a.data()), a.size(), parent,
                                   reinterpret_cast<const uint16_t *>(b.data()), b.size(), d.caseSensitive) == 0;
}

} // namespace

namespace catalogengine {

void fixIllegalNames(Impl &d) {
    if (d.classic)
        for (auto &it : d.items)
            std::replace(it.name.begin(), it.name.end(), u':', u'/');
    std::set<quint32> dotParents;
    for (auto &it : d.items) {
        if (it.cnid == hfs::kHFSRootFolderID)
            continue;
        std::u16string fixed;
        if (hfs::isDotName(it.name))
            dotParents.insert(it.parent);
        else if (!d.classic && hfs::fixLegacyDecomposition(it.name, &fixed))
            it.name = fixed;
    }
    if (dotParents.empty())
        return;
    std::map<quint32, std::vector<const std::u16string *>> siblings;
    for (const auto &it : d.items)
        if (dotParents.count(it.parent) && !hfs::isDotName(it.name))
            siblings[it.parent].push_back(&it.name);
    std::vector<std::u16string> given; // names given here, kept alive for the sibling lists
    given.reserve(d.items.size());
    for (auto &it : d.items) {
        if (it.cnid == hfs::kHFSRootFolderID || !hfs::isDotName(it.name))
            continue;
        auto &taken = siblings[it.parent];
        const bool single = it.name.size() == 1;
        for (int attempt = 0;; ++attempt) {
            std::u16string candidate = hfs::dotNameCandidate(single, attempt);
            if (candidate.empty())
                break; // every candidate taken: the duplicate-name rule makes it unique
            bool clash = false;
            for (const std::u16string *s : taken)
                clash = clash || sameKey(d, it.parent, *s, candidate);
            if (clash)
                continue;
            it.name = candidate;
            given.push_back(candidate);
            taken.push_back(&given.back());
            break;
        }
        if (hfs::isDotName(it.name))
            it.name = hfs::dotNameCandidate(single, 0);
    }
}

} // namespace catalogengine
