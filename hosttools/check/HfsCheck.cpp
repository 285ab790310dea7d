// The check's driver: runs the passes in the reference verifier's order over one context, turns
// the faults into a verdict, and repairs the header fields a clean check proves right.
#include "HfsCheck.h"

#include "CheckContext.h"

#include <cstring>
#include <memory>
#include <new>

namespace hfscheck {

namespace detail {

namespace {
constexpr size_t kMaxLoggedFaults = 200;
}

void Context::silentFault(Severity s) {
    anyFault = true;
    if (s != Severity::Minor)
        anyMajor = true;
    if (int(s) > int(worst))
        worst = s;
}

void Context::fault(Severity s, const std::string &text, LogLine::Kind kind) {
    silentFault(s);
    if (report.messages.size() >= kMaxLoggedFaults)
        return;
    report.messages.push_back(text);
    report.log.push_back({kind, text});
}

void Context::nodeFault(Severity s, const std::string &text, uint32_t fileId, uint32_t node) {
    const bool logged = report.messages.size() < kMaxLoggedFaults;
    fault(s, text);
    if (logged)
        detail("(" + std::to_string(fileId) + ", " + std::to_string(node) + ")");
}

void checkVolumeInformation(Context &c) {
    if (c.usingAlternate) {
        // The alternate header's counts are not kept current; the repair takes them from this check.
        c.fault(Severity::Minor, "Volume header needs minor repair");
        c.detail("(1, 0)");
        c.fixPrimaryHeader = true;
        return;
    }
    auto shouldBe = [&](uint64_t right, uint64_t stored) {
        c.detail("(It should be " + std::to_string(right) + " instead of " + std::to_string(stored) + ")");
    };
    if (c.vh.fileCount != c.fileCount) {
        c.fault(Severity::Minor, "Invalid volume file count");
        shouldBe(c.fileCount, c.vh.fileCount);
        c.fixFileCount = true;
    }
    const uint32_t folders = c.folderCount ? c.folderCount - 1 : 0; // the root folder is not counted
    if (c.vh.folderCount != folders) {
        c.fault(Severity::Minor, "Invalid volume directory count");
        shouldBe(folders, c.vh.folderCount);
        c.fixFolderCount = true;
    }
    if (c.bitmapRead && c.vh.freeBlocks != c.freeBlocksCounted) {
        c.fault(Severity::Minor, "Invalid volume free block count");
        shouldBe(c.freeBlocksCounted, c.vh.freeBlocks);
        c.fixFreeBlocks = true;
    }
    // Fields of the header that only a rewrite of it sets right: the next catalog ID (unless IDs are
    // reused), the encodings the names use, the special files' places, the alternate header.
    constexpr uint32_t kCatalogNodeIDsReusedMask = 1u << 12;
    c.fixNextCatalogID = !(c.vh.attributes & kCatalogNodeIDsReusedMask) && c.vh.nextCatalogID <= c.maxCnid;
    c.fixEncodings = (c.encodingsUsed & ~c.vh.encodingsBitmap) != 0;
    c.fixAlternateHeader = c.alternateNeedsRepair;
    if (c.fixNextCatalogID || c.fixEncodings || c.forksFromAlternate || c.fixAlternateHeader) {
        c.fault(Severity::Minor, "Volume header needs minor repair");
        if (c.fixNextCatalogID || c.fixEncodings)
            c.detail("(2, 0)");
        else if (c.forksFromAlternate)
            c.detail("(6, 0)");
    }
}

namespace {

// What the system expects of an HFS+ B-tree's header beyond what the walk can see: the tree fills
// its fork, and its keys carry two-byte lengths (variable index keys in catalog and attributes).
void checkTreeLayout(Context &c, const BTree &t, const Fork &fork, bool variableIndexKeys) {
    const uint32_t wanted =
        hfs::kBTBigKeysMask | (variableIndexKeys ? uint32_t(hfs::kBTVariableIndexKeysMask) : 0u);
    if (uint64_t(t.header.totalNodes) * t.nodeSize != fork.logicalSize ||
        (t.header.attributes & wanted) != wanted)
        c.nodeFault(Severity::Major, "Invalid B-tree header", t.fileId, 0);
}

void checkHfsPlus(Context &c) {
    c.step(c.report.journaled ? "Checking Journaled HFS Plus volume."
                              : "Checking non-journaled HFS Plus Volume.");
    checkHeaderForks(c);
    checkJournal(c);
    openTree(c, c.extents, headerFork(c, c.vh.extentsFile, hfs::kHFSExtentsFileID), hfs::kHFSExtentsFileID,
             10);
    readOverflowTolerantly(c);
    Fork catalog = headerFork(c, c.vh.catalogFile, hfs::kHFSCatalogFileID);
    completeFork(c, catalog);
    checkCatalogBlocks(c, catalog);
    openTree(c, c.catalog, catalog, hfs::kHFSCatalogFileID, 516);
    Fork attributes;
    if (c.vh.attributesFile.totalBlocks || c.vh.attributesFile.logicalSize) {
        attributes = headerFork(c, c.vh.attributesFile, hfs::kHFSAttributesFileID);
        completeFork(c, attributes);
        openTree(c, c.attributes, attributes, hfs::kHFSAttributesFileID, 0);
    }
    checkTreeLayout(c, c.extents, headerFork(c, c.vh.extentsFile, hfs::kHFSExtentsFileID), false);
    checkTreeLayout(c, c.catalog, catalog, true);
    // HFS+ always folds case; HFSX says in the catalog header which order its keys follow.
    const uint8_t compareType = c.catalog.header.keyCompareType;
    const bool knownOrder =
        c.report.hfsx ? (compareType == hfs::kHFSCaseFolding || compareType == hfs::kHFSBinaryCompare)
                      : (compareType == 0 || compareType == hfs::kHFSCaseFolding);
    if (!knownOrder)
        c.nodeFault(Severity::Major, "Invalid B-tree header", hfs::kHFSCatalogFileID, 0);
    // A tree of another kind (user or reserved) is a fault the verifier gives no message for.
    if (c.extents.header.btreeType != 0 || c.catalog.header.btreeType != 0 ||
        (c.attributes.present && c.attributes.header.btreeType != 0))
        c.silentFault(Severity::Major);
    if (c.attributes.present)
        checkTreeLayout(c, c.attributes, attributes, true);
    c.caseSensitive = c.report.hfsx && c.catalog.header.keyCompareType == hfs::kHFSBinaryCompare;
    if (c.caseSensitive)
        c.step("Detected a case-sensitive volume.");
    c.report.volumeName = lookupVolumeName(c);
    if (!c.report.volumeName.empty())
        c.note("The volume name is " + c.report.volumeName);

    c.step("Checking extents overflow file.");
    checkExtentsFile(c);
    const struct {
        const hfs::HFSPlusForkData *fd;
        uint32_t id;
        const char *name;
    } special[] = {{&c.vh.allocationFile, hfs::kHFSAllocationFileID, "Allocation file"},
                   {&c.vh.extentsFile, hfs::kHFSExtentsFileID, "Extents file"},
                   {&c.vh.catalogFile, hfs::kHFSCatalogFileID, "Catalog file"},
                   {&c.vh.attributesFile, hfs::kHFSAttributesFileID, "Attributes file"},
                   {&c.vh.startupFile, hfs::kHFSStartupFileID, "Startup file"}};
    for (const auto &s : special) {
        Fork f = headerFork(c, *s.fd, s.id);
        completeFork(c, f);
        if (!f.extents.empty() || f.totalBlocks)
            checkForkExtents(c, f, [&] { return std::string(s.name); });
        c.specialForks.push_back(std::move(f));
    }

    c.step("Checking catalog file.");
    checkCatalogFile(c);
    c.step("Checking multi-linked files.");
    checkMultiLinkedFiles(c);
    c.step("Checking catalog hierarchy.");
    checkCatalogHierarchy(c);
    c.step("Checking extended attributes file.");
    checkAttributesFile(c);
    checkOverlappedExtents(c);
    c.step("Checking volume bitmap.");
    checkVolumeBitmap(c);
    c.step("Checking volume information.");
    checkVolumeInformation(c);
}

void finish(Context &c) {
    CheckReport &r = c.report;
    if (!c.anyFault)
        r.verdict = Verdict::Ok;
    else
        r.verdict = c.worst == Severity::Fatal ? Verdict::CouldNotVerify : Verdict::NeedsRepair;
    r.onlyMinorFaults = c.anyFault && !c.anyMajor;
}

// Runs the check; when `keep` is given the context stays for the repair.
CheckReport run(const VolumeLocation &loc, bool quick, std::unique_ptr<Context> *keep, CheckReport *into) {
    CheckReport local;
    CheckReport &r = into ? *into : local;
    auto c = std::make_unique<Context>(r);
    if (!c->io.open(loc, false)) {
        r.verdict = Verdict::NoSignature;
        r.log.push_back({LogLine::Message, "Unable to open the volume"});
        r.messages.push_back("Unable to open the volume");
        return r;
    }
    const VolumeKind kind = locateVolume(*c);
    if (kind == VolumeKind::None) {
        r.verdict = Verdict::NoSignature;
        if (!quick) {
            r.log.push_back({LogLine::Message, "Invalid volume header"});
            r.messages.push_back("Invalid volume header");
        }
        return r;
    }
    if (kind == VolumeKind::Hfs) {
        r.plainHfs = true;
        c->classic = true;
    }
    if (quick) {
        if (c->classic)
            checkClassicVolume(*c, true);
        r.verdict = Verdict::Ok;
        return r;
    }
    try {
        if (c->classic)
            checkClassicVolume(*c, false);
        else
            checkHfsPlus(*c);
    } catch (const StopCheck &) {
    } catch (const std::bad_alloc &) {
        c->fault(Severity::Fatal, "Not enough memory to check the volume");
    }
    finish(*c);
    if (keep)
        *keep = std::move(c);
    return r;
}

} // namespace
} // namespace detail

CheckReport checkVolume(const VolumeLocation &loc, bool quick) {
    return detail::run(loc, quick, nullptr, nullptr);
}

RepairOutcome repairVolumeWithLog(const VolumeLocation &loc) {
    using namespace detail;
    RepairOutcome out;
    std::unique_ptr<Context> c;
    run(loc, false, &c, &out.first);
    out.after = out.first;
    if (!c || c->classic || out.first.verdict == Verdict::Ok || !out.first.onlyMinorFaults)
        return out;

    CheckReport scratch;
    Context w(scratch);
    if (!w.io.open(loc, true) || locateVolume(w) != VolumeKind::HfsPlus)
        return out;
    hfs::HFSPlusVolumeHeader vh = c->vh; // the header the check used (the alternate when the primary is gone)
    if (c->fixPrimaryHeader) {
        vh.fileCount = c->fileCount;
        vh.folderCount = c->folderCount ? c->folderCount - 1 : 0;
        if (vh.nextCatalogID <= c->maxCnid)
            vh.nextCatalogID = c->maxCnid + 1;
        vh.freeBlocks = c->freeBlocksCounted;
        out.done.push_back("Restored the volume header from the alternate volume header.");
    }
    if (c->fixFileCount) {
        vh.fileCount = c->fileCount;
        out.done.push_back("Corrected the volume file count.");
    }
    if (c->fixFolderCount) {
        vh.folderCount = c->folderCount ? c->folderCount - 1 : 0;
        out.done.push_back("Corrected the volume directory count.");
    }
    if (c->fixNextCatalogID) {
        vh.nextCatalogID = c->maxCnid + 1;
        out.done.push_back("Corrected the next catalog ID.");
    }
    if (c->fixFreeBlocks) {
        vh.freeBlocks = c->freeBlocksCounted;
        out.done.push_back("Corrected the volume free block count.");
    }
    if (c->fixEncodings) {
        vh.encodingsBitmap |= c->encodingsUsed;
        out.done.push_back("Corrected the text encodings of the volume header.");
    }
    if (c->forksFromAlternate) // the check read the special files where the alternate header puts them
        out.done.push_back("Restored the special files' extents from the alternate volume header.");
    if (out.done.empty() && !c->fixAlternateHeader)
        return out;
    // Both headers are whole sectors at fixed places: 1024 bytes from the start and from the end.
    auto put = [&](uint64_t at) {
        uint8_t sector[512];
        if (!w.io.read(at, sector, sizeof sector))
            return false;
        hfs::writeVolumeHeader(vh, sector);
        return w.io.write(at, sector, sizeof sector);
    };
    if ((!out.done.empty() && !put(1024)) || (c->fixAlternateHeader && !put(c->alternateOffset))) {
        out.done.clear();
        return out;
    }
    if (c->fixAlternateHeader)
        out.done.push_back("Rewrote the alternate volume header.");
    out.repairedSomething = true;
    out.after = checkVolume(loc);
    return out;
}

CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething) {
    RepairOutcome out = repairVolumeWithLog(loc);
    if (repairedSomething)
        *repairedSomething = out.repairedSomething;
    return out.after;
}

std::string shownName(const CheckReport &r) {
    return r.volumeName.empty() ? std::string(" ") : oneLine(r.volumeName);
}

std::string oneLine(std::string text) {
    for (char &c : text)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

} // namespace hfscheck
