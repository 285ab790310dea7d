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
// Runs a check from opening the volume to its verdict, and builds the repair on top of it. Each
// pass reports into a shared Context, whose fault flags finish turns into a verdict once the
// passes end or are cut short by an exception. repairVolumeWithLog keeps that Context, builds a
// new header from its counts, writes it to both places and checks the volume again. The log has a
// ceiling, but the flags go on being updated past it.
constexpr size_t kMaxLoggedFaults = 200;
}

// Updates the verdict's flags without logging anything. The comparison relies on Severity's values
// rising with gravity.
void Context::silentFault(Severity s) {
    anyFault = true;
    if (s != Severity::Minor)
        anyMajor = true;
    if (int(s) > int(worst))
        worst = s;
}

void Context::fault(Severity s, const std::string &text, LogLine::Kind kind) {
    silentFault(s);
    // The flags are already set by now, so a fault past the 200th message still affects the
    // verdict. lastLogged records whether this text was kept.
    lastLogged = report.messages.size() < kMaxLoggedFaults;
    if (!lastLogged)
        return;
    report.messages.push_back(text);
    report.log.push_back({kind, text});
}

void Context::nodeFault(Severity s, const std::string &text, uint32_t fileId, uint32_t node) {
    fault(s, text);
    pair(fileId, node);
}

void Context::printOnly(const std::string &text) {
    lastLogged = report.messages.size() < kMaxLoggedFaults;
    if (!lastLogged)
        return;
    report.messages.push_back(text);
    report.log.push_back({LogLine::Message, text});
}

namespace {

// The order matters beyond the printed log: later passes use what earlier ones put in the Context,
// and the volume information pass comes last because it compares the header with the collected
// counts.
void checkHfsPlus(Context &c) {
    checkJournal(c);
    c.step(c.report.journaled ? "Checking Journaled HFS Plus volume."
                              : "Checking non-journaled HFS Plus Volume.");
    checkVolumeHeaders(c);
    checkCatalogStart(c);
    c.step("Checking extents overflow file.");
    checkExtentsFile(c);
    c.step("Checking catalog file.");
    checkCatalogFile(c);
    c.step("Checking multi-linked files.");
    checkMultiLinkedFiles(c);
    if (!c.links.dataExtentLinks.empty())
        c.stop(); // a link with data blocks: the repair can't go on from here
    c.step("Checking catalog hierarchy.");
    checkCatalogHierarchy(c);
    if (c.report.hfsx)
        checkFolderCounts(c);
    if (c.attributes.present) {
        c.step("Checking extended attributes file.");
        checkAttributesFile(c);
    }
    checkOverlappedExtents(c);
    if (directoryLinksSuspected(c)) {
        c.step("Checking multi-linked directories.");
        checkMultiLinkedDirectories(c);
    }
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
    if (!c->io.open(loc, false) || !c->device.open(loc, false)) {
        r.verdict = Verdict::NoSignature;
        r.log.push_back({LogLine::Message, "Unable to open the volume"});
        r.messages.push_back("Unable to open the volume");
        return r;
    }
    const VolumeKind kind = locateVolume(*c);
    if (kind == VolumeKind::None) {
        r.verdict = Verdict::NoSignature; // the verifier prints nothing past its banner
        return r;
    }
    if (kind == VolumeKind::Hfs) {
        r.plainHfs = true;
        c->classic = true;
    }
    if (quick) {
        if (c->classic)
            checkClassicVolume(*c, true);
        // Quick mode bypasses finish, so Ok here doesn't mean the structures were checked.
        r.verdict = Verdict::Ok;
        return r;
    }
    try {
        if (c->classic)
            checkClassicVolume(*c, false);
        else
            checkHfsPlus(*c);
    } catch (const StopCheck &) {
        // On its way out the verifier still names the volume, when its catalog can be searched.
        if (!c->classic && c->catalog.present && !c->nameLookedUp)
            printVolumeName(*c);
    } catch (const std::bad_alloc &) {
        // Fatal makes finish answer CouldNotVerify, whatever was found before.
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
    // A null context means the volume was never opened or recognised. Plain HFS, a volume with no
    // faults and one with any fault above Minor are left untouched.
    if (!c || c->classic || out.first.verdict == Verdict::Ok || !out.first.onlyMinorFaults)
        return out;

    // A separate report keeps this second locateVolume from altering out.first.
    CheckReport scratch;
    Context w(scratch);
    if (!w.io.open(loc, true) || !w.device.open(loc, false) || locateVolume(w) != VolumeKind::HfsPlus)
        return out;
    // Both headers become the one the check worked from, with what the check counted: the
    // volume's structure there was found sound.
    const hfs::HFSPlusVolumeHeader &used = c->vh;
    // Starting from the primary keeps fields not replaced below. `was` stays unchanged so the list
    // of repairs can be made by comparison.
    const hfs::HFSPlusVolumeHeader was = c->primary.valid ? c->primary.vh : used;
    hfs::HFSPlusVolumeHeader vh = was;
    vh.signature = used.signature;
    vh.version = used.version;
    vh.blockSize = used.blockSize;
    vh.totalBlocks = used.totalBlocks;
    vh.allocationFile = used.allocationFile;
    vh.extentsFile = used.extentsFile;
    vh.catalogFile = used.catalogFile;
    vh.attributesFile = used.attributesFile;
    vh.startupFile = used.startupFile;
    if (c->alternate.valid)
        vh.createDate = c->alternate.vh.createDate;
    vh.fileCount = c->fileCount;
    vh.folderCount = c->folderCount ? c->folderCount - 1 : 0;
    vh.freeBlocks = c->freeBlocksCounted;
    const uint32_t nextId = std::max<uint32_t>(hfs::kHFSFirstUserCatalogNodeID, c->maxCnid + 1);
    // The next ID is only ever raised: with a highest ID of 40, a stored 30 becomes 41 and a
    // stored 50 stays.
    if (!(vh.attributes & hfs::kHFSCatalogNodeIDsReusedMask) && vh.nextCatalogID < nextId)
        vh.nextCatalogID = nextId;
    vh.encodingsBitmap |= c->encodingsUsed;
    if (vh.nextAllocation >= vh.totalBlocks)
        vh.nextAllocation = 0;
    // Clump sizes the verifier takes for invalid: the usual ones.
    const uint32_t bs = vh.blockSize, quarter = vh.totalBlocks / 4;
    for (uint32_t *clump : {&vh.rsrcClumpSize, &vh.dataClumpSize})
        if (*clump == 0 || *clump > (1u << 20) || *clump % bs)
            *clump = 4 * bs > (1u << 20) ? bs : 4 * bs;
    // These are fileClump's limits, but the replacement is the first extent's size: 32 blocks of
    // 4096 bytes give 131072. The remainder is tested first, so the division is exact.
    for (hfs::HFSPlusForkData *fd :
         {&vh.extentsFile, &vh.catalogFile, &vh.allocationFile, &vh.attributesFile})
        if (fd->clumpSize % bs || fd->clumpSize / bs > quarter ||
            (fd == &vh.attributesFile && fd->clumpSize == 0))
            fd->clumpSize = fd->extents[0].blockCount * bs;

    if (!c->primary.valid)
        out.done.push_back("Restored the volume header from the alternate volume header.");
    if (vh.fileCount != was.fileCount)
        out.done.push_back("Corrected the volume file count.");
    if (vh.folderCount != was.folderCount)
        out.done.push_back("Corrected the volume directory count.");
    if (vh.freeBlocks != was.freeBlocks)
        out.done.push_back("Corrected the volume free block count.");
    if (vh.nextCatalogID != was.nextCatalogID)
        out.done.push_back("Corrected the next catalog ID.");
    if (vh.encodingsBitmap != was.encodingsBitmap)
        out.done.push_back("Corrected the text encodings of the volume header.");
    if (!c->alternate.valid)
        out.done.push_back("Rewrote the alternate volume header.");
    out.done.push_back("Rewrote the volume header.");
    // Both headers are whole sectors at fixed places: 1024 bytes from the start and from the end.
    auto put = [&](uint64_t at) {
        uint8_t sector[512];
        if (!w.io.read(at, sector, sizeof sector))
            return false;
        hfs::writeVolumeHeader(vh, sector);
        return w.io.write(at, sector, sizeof sector);
    };
    // The length test comes first because `length - 1024` would wrap on a tiny volume. The
    // alternate is written only after the primary succeeded.
    if (w.io.length() < 2048 || !put(1024) || !put(w.io.length() - 1024)) {
        out.done.clear();
        return out;
    }
    out.repairedSomething = true;
    // The recheck reads the volume afresh, so the final verdict doesn't rest on the kept Context.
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
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, fall below 0x20 and become "?".
    for (char &c : text)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

} // namespace hfscheck
