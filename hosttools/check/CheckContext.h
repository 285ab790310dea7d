// The state one check shares between its passes: the volume's bytes, its header, the B-trees read
// into memory, what the catalog pass found, and the log with its faults.
//
// A pass that meets a fault after which nothing further can be trusted throws StopCheck; the
// driver (HfsCheck.cpp) turns the log and the worst fault into the report.
#pragma once

#include "HfsCheck.h"
#include "HfsFormat.h"
#include "RawVolume.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hfscheck::detail {

// How bad a fault is: Minor faults are the ones repairVolume can set right.
enum class Severity { Minor, Major, Fatal };

struct StopCheck {};

// Raw access to the volume's byte range of a file or device; a write reaches the disk before it
// returns.
class VolumeIo : public hfs::RawVolume {
  public:
    // A length of 0, or one past the end of the file, takes the range to the end of the file.
    bool open(const VolumeLocation &loc, bool writable);
    // Narrows the range to a part of the current one (the volume inside an HFS wrapper).
    void narrow(uint64_t offset, uint64_t length);
    bool write(uint64_t offset, const void *buf, size_t n) const;
};

// A B-tree file in memory in one go: mapped where its blocks follow one another on the volume,
// else read. Its node count is the fork's size over the node size, whatever the header says.
struct BTree {
    uint32_t fileId = 0;
    std::vector<uint8_t> data; // the tree's bytes when read
    hfs::Mapping mapping;
    const uint8_t *bytes = nullptr; // the mapping's bytes; nullptr: data's
    hfs::BTHeaderRec header{};
    uint32_t nodeSize = 0;
    uint32_t nodeCount = 0;
    uint16_t maxKey = 0; // the tree's fixed largest key length (0: not judged)
    bool present = false;
    std::vector<uint8_t> usedNodes; // filled by the walk: 1 for every node in use

    const uint8_t *node(uint32_t n) const { return (bytes ? bytes : data.data()) + size_t(n) * nodeSize; }
};

// One fork: its extents in order, header/record extents followed by the overflow ones.
struct Fork {
    uint32_t fileId = 0;
    uint8_t forkType = 0;
    uint64_t logicalSize = 0;
    uint32_t totalBlocks = 0;
    hfs::ExtentList extents;
    size_t recordExtents = SIZE_MAX; // how many of `extents` the record itself holds (set by completeFork)
    bool overflowGap = false;        // an overflow record does not start where the previous extents end
    uint32_t node = 0;               // the catalog leaf node of the file's record, 0 for the special files
};

// Where a record's name lies in the context's name arena.
struct NameRef {
    uint32_t offset = 0;
    uint16_t length = 0;
};

struct CatalogItem {
    uint32_t parent = 0;
    NameRef name;
    uint32_t valence = 0;                // folders: as stored
    uint32_t folderCountStored = 0;      // folders
    uint32_t node = 0;                   // leaf node that holds the record
    uint32_t linkRef = 0;                // hard link: the indirect node number
    uint32_t linkCount = 0;              // the BSD special field: an indirect node's link count
    uint32_t firstLink = 0;              // reserved1: an indirect node's first link in the chain
    uint32_t prevLink = 0, nextLink = 0; // owner and group fields: a chained link's neighbours
    uint32_t fdType = 0, fdCreator = 0;
    uint16_t flags = 0;
    uint16_t fdFlags = 0;
    uint16_t mode = 0;
    uint8_t ownerFlags = 0;
    bool folder = false;
    bool hasFolderCount = false; // folders: the record keeps its subfolder count
    bool hardLink = false;       // a hard link file ('hlnk', 'hfs+')
};

// A file or folder record in key order (duplicates of a CNID included).
struct CatalogEntry {
    uint32_t parent = 0;
    uint32_t cnid = 0;
    bool folder = false;
};

struct CatalogThread {
    uint32_t parent = 0;
    NameRef name;
    bool folderThread = false;
    uint32_t node = 0;
};

// A map from CNID to a small record, without an allocation per entry. CNIDs are handed out one
// after another, so those below the expected count (and a margin) index a flat table directly:
// neighbouring CNIDs stay neighbours in memory. Any others go to a hash table (open addressing,
// linear probing), so that scattered or hostile CNIDs cost no more than a hash lookup. CNID 0
// is never a key.
template <typename T> class CnidMap {
    struct Slot {
        uint32_t key = 0; // 0: empty
        T value{};
    };

  public:
    class const_iterator {
      public:
        const_iterator(const CnidMap *m, bool hashed, const Slot *p) : m_map(m), m_hashed(hashed), m_p(p) {
            skip();
        }
        const std::pair<uint32_t, const T &> operator*() const { return {m_p->key, m_p->value}; }
        struct Arrow {
            std::pair<uint32_t, const T &> pair;
            const std::pair<uint32_t, const T &> *operator->() const { return &pair; }
        };
        Arrow operator->() const { return Arrow{**this}; }
        const_iterator &operator++() {
            ++m_p;
            skip();
            return *this;
        }
        bool operator==(const const_iterator &o) const { return m_p == o.m_p; }
        bool operator!=(const const_iterator &o) const { return m_p != o.m_p; }

      private:
        void skip() {
            for (;;) {
                const std::vector<Slot> &v = m_hashed ? m_map->m_slots : m_map->m_direct;
                const Slot *end = v.data() + v.size();
                while (m_p != end && m_p->key == 0)
                    ++m_p;
                if (m_p != end || m_hashed)
                    return;
                m_hashed = true;
                m_p = m_map->m_slots.data();
            }
        }
        const CnidMap *m_map;
        bool m_hashed;
        const Slot *m_p;
    };

    // Room for about n entries; the directly indexed CNIDs are set by the first call.
    void reserve(size_t n) {
        if (m_direct.empty() && m_size == 0)
            m_direct.resize(n + n / 4 + 1024);
    }
    size_t size() const { return m_size; }
    // False (and the map unchanged) when the key is there already.
    bool emplace(uint32_t key, T value) {
        if (key == 0)
            return false;
        Slot *s = nullptr;
        if (key < m_direct.size()) {
            s = &m_direct[key];
        } else {
            if ((m_hashedCount + 1) * 2 > m_slots.size())
                rehash(std::max<size_t>(64, m_slots.size() * 2));
            s = &m_slots[probe(key)];
        }
        if (s->key == key)
            return false;
        s->key = key;
        s->value = std::move(value);
        ++m_size;
        if (key >= m_direct.size())
            ++m_hashedCount;
        return true;
    }
    const T *get(uint32_t key) const {
        if (key == 0)
            return nullptr;
        if (key < m_direct.size())
            return m_direct[key].key == key ? &m_direct[key].value : nullptr;
        if (m_slots.empty())
            return nullptr;
        const Slot &s = m_slots[probe(key)];
        return s.key == key ? &s.value : nullptr;
    }
    size_t count(uint32_t key) const { return get(key) ? 1 : 0; }
    const_iterator begin() const { return {this, false, m_direct.data()}; }
    const_iterator end() const { return {this, true, m_slots.data() + m_slots.size()}; }

  private:
    // The slot of the key, or the empty slot where it would go (the table is never full).
    size_t probe(uint32_t key) const {
        const size_t mask = m_slots.size() - 1;
        size_t i = (key * 0x9E3779B1u) & mask;
        while (m_slots[i].key != 0 && m_slots[i].key != key)
            i = (i + 1) & mask;
        return i;
    }
    void rehash(size_t atLeast) {
        size_t n = 64;
        while (n < atLeast)
            n *= 2;
        std::vector<Slot> old(n);
        old.swap(m_slots);
        for (Slot &s : old)
            if (s.key != 0)
                m_slots[probe(s.key)] = std::move(s);
    }
    std::vector<Slot> m_direct; // slot k holds CNID k
    std::vector<Slot> m_slots;  // the others: a power of two in size, at most half full
    size_t m_size = 0, m_hashedCount = 0;
};

// A volume header as read, with where it was and whether it is one (signature and version, a block
// size that is a multiple of 512).
struct HeaderCopy {
    hfs::HFSPlusVolumeHeader vh{};
    uint64_t offset = 0; // in the volume
    bool valid = false;
};

// The file-link and directory-link indirect node folders, and the link records of the catalog.
struct LinkData {
    uint32_t privateFolder = 0; // "\0\0\0\0HFS+ Private Data" in the root, 0 when absent
    uint32_t privateCreateDate = 0;
    uint32_t dirPrivateFolder = 0; // ".HFS+ Private Directory Data\r" in the root, 0 when absent
    uint32_t dirPrivateValence = 0;
    uint32_t rootCreateDate = 0;
    bool rootFound = false;
    uint32_t journalFile = 0, journalInfoFile = 0; // ".journal", ".journal_info_block" in the root
    bool messagePrinted = false;                   // "Incorrect number of file hard links", once a volume
    std::vector<uint32_t> linkFiles;               // file links ('hlnk', 'hfs+'), in key order
    std::vector<uint32_t> directoryLinks;          // files counted as directory links
    std::vector<uint32_t> dataExtentLinks;         // links with data: the check ends after the link pass
    bool folderWithChainFlag = false;
    std::unordered_map<uint32_t, std::string> firstLinkAttributes; // the inline "firstlink" attribute by file
};

struct Context {
    explicit Context(CheckReport &r) : report(r) {}

    CheckReport &report;
    VolumeIo io;              // the volume (inside an HFS wrapper: its embedded volume)
    VolumeIo device;          // the whole range given, wrapper included
    uint64_t embedOffset = 0; // where the HFS+ volume starts in that range (an HFS wrapper's embedded volume)
    uint64_t embedLength = 0;
    bool wrapperFound = false; // the wrapper's embedded extent did not name the volume; it was found nearby
    HeaderCopy primary, alternate;
    hfs::HFSPlusVolumeHeader vh{}; // the header the check works from: the alternate whenever valid
    bool usingAlternate = false;
    bool caseSensitive = false; // binary key order (catalog keyCompareType 0xBC)
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint64_t allocationStart = 0; // byte offset of allocation block 0 (HFS: drAlBlSt sectors)

    BTree extents, catalog, attributes;
    // Extents overflow records by (fileId << 8 | forkType): (startBlock in the key, extents), in key order.
    std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, hfs::ExtentList>>> overflow;
    std::unordered_set<uint64_t> overflowClaimed; // keys of `overflow` that a fork has taken

    // The names of the catalog's items and threads, one after another (no allocation per record).
    std::vector<char16_t> names;
    NameRef addName(const uint8_t *bigEndianUnits, size_t units);
    NameRef addName(std::u16string_view name);
    std::u16string_view name(NameRef r) const { return {names.data() + r.offset, r.length}; }

    CnidMap<CatalogItem> items;
    std::vector<CatalogEntry> entries; // every file and folder record, in key order
    CnidMap<CatalogThread> threads;
    std::vector<Fork> specialForks; // allocation, extents, catalog, attributes, startup (completed)
    // (file ID, extent) of every fork of the catalog's files (HFS Plus), in the order found.
    std::vector<std::pair<uint32_t, hfs::Extent>> fileExtents;
    std::vector<std::pair<uint32_t, hfs::Extent>> attributeExtents; // (file ID, extent) of attribute forks
    uint32_t maxCnid = 0;
    uint32_t fileCount = 0, folderCount = 0;     // file and folder records
    uint32_t fileThreads = 0, folderThreads = 0; // thread records (a missing folder thread counts once)
    uint64_t encodingsUsed = 0; // bits of the encodings bitmap that the records' text encodings need
    uint32_t freeBlocksCounted = 0;
    bool bitmapRead = false;
    bool catalogOpen = false; // the catalog's node size is known: the volume name can be looked up
    bool nameLookedUp = false;
    bool hierarchyFault = false; // a valence or reach count was wrong: the header's counts are not judged
    uint32_t rootParentThreadNode = 0; // leaf node of a record keyed (1, ""), 0 when there is none
    LinkData links;

    // A plain HFS volume: checked by CheckClassic.cpp (three extents a record, file threads optional).
    bool classic = false;

    Severity worst = Severity::Minor;
    bool lastLogged = true; // the last message was logged (past a limit, messages and their lines are not)
    bool anyFault = false;
    bool anyMajor = false;

    void step(const std::string &text) { report.log.push_back({LogLine::Step, text}); }
    void note(const std::string &text) { report.log.push_back({LogLine::Note, text}); }
    // A line under the last message ("(4, 318)", "(It should be 5 instead of 6)").
    void detail(const std::string &text) {
        if (lastLogged)
            report.log.push_back({LogLine::Detail, text});
    }
    void shouldBe(uint64_t right, uint64_t found) {
        detail("(It should be " + std::to_string(right) + " instead of " + std::to_string(found) + ")");
    }
    void pair(uint32_t a, uint32_t b) { detail("(" + std::to_string(a) + ", " + std::to_string(b) + ")"); }
    void fault(Severity s, const std::string &text, LogLine::Kind kind = LogLine::Message);
    // A message that does not make the volume corrupt.
    void printOnly(const std::string &text);
    // A fault the verifier counts without a message of its own.
    void silentFault(Severity s);
    // A fault in a B-tree node, followed by "(fileId, node)".
    void nodeFault(Severity s, const std::string &text, uint32_t fileId, uint32_t node);
    [[noreturn]] void stop() { throw StopCheck{}; }
    // A fault after which nothing is checked: "could not be verified completely" (Fatal) or "needs to be
    // repaired" (Major, a B-tree the repair would rebuild).
    [[noreturn]] void stopAt(Severity s, const std::string &text, uint32_t fileId, uint32_t node) {
        nodeFault(s, text, fileId, node);
        stop();
    }
};

enum class VolumeKind { None, HfsPlus, Hfs };

// passes
VolumeKind locateVolume(Context &c); // primary and alternate header, HFS wrapper
void openTree(Context &c, BTree &t, const Fork &fork, uint32_t fileId, uint16_t expectedMaxKey);
Fork headerFork(const Context &c, const hfs::HFSPlusForkData &fd, uint32_t fileId);
void completeFork(Context &c, Fork &f); // appends the overflow extents
bool readFork(const Context &c, const Fork &f, uint64_t bytes, std::vector<uint8_t> &out);
void readOverflowTolerantly(Context &c);
void checkCatalogHierarchy(Context &c);
// The fork's extents inside the volume and in order, its total blocks their sum, its size within them.
// `what` names the file in a fault's message; it is only called when there is one.
void checkForkExtents(Context &c, const Fork &f, const std::function<std::string()> &what);
// The path of a catalog item from the root ("/Documents/report-1.txt"), empty when it can't be built.
std::string catalogPath(const Context &c, uint32_t cnid);

// HFS Plus extent records: a fork's valid extents (own record, then the overflow records that continue
// it), and whether a descriptor was invalid on the way.
struct ForkBlocks {
    hfs::ExtentList extents;
    uint64_t blocks = 0;
    bool invalid = false;
};
// `descriptors`: the record's eight on-disk (big-endian) extent descriptors.
// `overflow`: whether the extents file may continue it.
ForkBlocks forkBlocks(Context &c, uint32_t fileId, uint8_t forkType, const uint8_t *descriptors,
                      bool overflow = true);
ForkBlocks forkBlocks(Context &c, uint32_t fileId, uint8_t forkType, const hfs::HFSPlusForkData &fd,
                      bool overflow = true);

// HFS Plus passes, in the order they run.
void checkJournal(Context &c);       // before the first step line
void checkVolumeHeaders(Context &c); // the header limits, the special files, the B-tree headers
void checkCatalogStart(Context &c);  // the volume name, the catalog's first record
void printVolumeName(Context &c);
void checkExtentsFile(Context &c);
void checkCatalogFile(Context &c);
void checkMultiLinkedFiles(Context &c);
void checkFolderCounts(Context &c); // HFSX
void checkAttributesFile(Context &c);
void checkOverlappedExtents(Context &c);
void linkCountFault(Context &c); // "Incorrect number of file hard links", once a volume
bool directoryLinksSuspected(const Context &c);
void checkMultiLinkedDirectories(Context &c);
void checkVolumeBitmap(Context &c);
void checkVolumeInformation(Context &c);
// Whether the name of a file or folder key is one the verifier calls illegal.
bool illegalName(std::u16string_view name);

// The generic walk of a B-tree: header, nodes, keys in order, index keys, leaf chain, map.
struct KeyRules {
    virtual ~KeyRules() = default;
    // Length in bytes of the key at `rec` (including its length field), or 0 when the key is malformed.
    virtual size_t keySize(const uint8_t *rec, size_t recLen, bool index) const = 0;
    // The key's own length field (two bytes in HFS+, one in HFS).
    virtual unsigned keyLengthField(const uint8_t *rec) const { return hfs::be16(rec); }
    virtual int compare(const uint8_t *a, const uint8_t *b) const = 0;
    // A leaf record whose key passed keySize.
    virtual void leafRecord(Context &, const uint8_t *rec, size_t keySize, size_t recLen, uint32_t node) = 0;
    // A problem line for a key out of order after `before`, when it deserves one; empty otherwise.
    virtual std::string outOfOrderProblem(const uint8_t * /*before*/, const uint8_t *) const { return {}; }
    // What a node read finds wrong with one of its records ("Invalid key length", "Invalid node
    // structure"), nullptr when nothing. Only index and leaf nodes' records are judged.
    virtual const char *recordFault(const uint8_t *, size_t, bool /*leaf*/) const { return nullptr; }
    // The tree's largest key length (its length field); 0: the header's.
    virtual unsigned maxKeyLength() const { return 0; }
    // Runs after the walk, before the map is judged.
    virtual void afterWalk(Context &) {}
};
// T1–T3 on a node as read: nullptr when its offsets and records are sound.
const char *nodeReadFault(const BTree &t, const KeyRules &rules, const uint8_t *node);
void walkTree(Context &c, BTree &t, KeyRules &rules);
// Descends from the root to the leaf record whose key equals `key`, trusting nothing on the way:
// the record (key first) and its length, or nullptr when the key is absent or the path is broken.
// With a context, a node that fails to read prints its fault as the verifier's lookups do.
const uint8_t *findLeafRecord(const BTree &t, const KeyRules &rules, const uint8_t *key, size_t *length,
                              Context *report = nullptr);
// Follows the leaf chain of a tree without judging it, handing each record that fits its node to `take`.
void forEachLeafRecordTolerantly(const BTree &t, const std::function<void(const uint8_t *, size_t)> &take);

std::string u16ToUtf8(std::u16string_view s);
// "0x22", or "0" for zero, as C's %#x prints.
std::string hexAlt(uint32_t v);
// "0x22", "0x0", as C's 0x%x prints.
std::string hex0x(uint32_t v);

void checkClassicVolume(Context &c, bool quick);

} // namespace hfscheck::detail
