// Tool texts of fsck_hfs and diskutil built from the checker's reports.
#include "VerifyOutput.h"

namespace hfscheck {

namespace {

// Turns a finished CheckReport or RepairOutcome into the text and exit code of fsck_hfs or
// diskutil; nothing here reads the volume or prints. The public functions fill a ToolOutput from
// top to bottom: banner, log lines, verdict, closing line. The two append helpers walk the same
// report log but lay it out differently, one for each tool. The verdict alone decides the exit
// code, except in the quick check, which also looks at the unmount, journal and mount state.
const char kFsckVersionLine[] = "   Executing fsck_hfs (version 540.1-Linux).\n";
const char kDiskutilFailure[] = "Error: -69845: File system verify or repair failed\n";

// Gives the end of a sentence that callers start with "The volume NAME ". NoSignature shares the
// wording of CouldNotVerify; fsckVerifyOutput leaves the sentence out in that case, while
// diskutilVerifyOutput prints it.
std::string verdictText(Verdict v) {
    switch (v) {
    case Verdict::Ok:
        return "appears to be OK.";
    case Verdict::NeedsRepair:
        return "was found corrupt and needs to be repaired.";
    case Verdict::CouldNotVerify:
    case Verdict::NoSignature:
        break;
    }
    return "could not be verified completely.";
}

// rfind with position 0 can match only at the start of the text, so this is a prefix test.
bool shouldBeDetail(const LogLine &l) {
    return l.kind == LogLine::Detail && l.text.rfind("(It ", 0) == 0;
}

// fsck_hfs layout: steps after "** "; notes, messages and "(It should be ...)" lines indented by
// three blanks; the "(file, node)" pairs and problem lines as they are.
void appendFsckLog(std::string &out, const CheckReport &r) {
    for (const LogLine &l : r.log) {
        switch (l.kind) {
        case LogLine::Step:
            out += "** " + l.text + "\n";
            break;
        case LogLine::Note:
        case LogLine::Message:
            out += "   " + oneLine(l.text) + "\n";
            break;
        case LogLine::Detail:
            // A Detail that is not an "(It ..." line is a file and node pair and stays at the left
            // margin.
            out += (shouldBeDetail(l) ? "   " : "") + l.text + "\n";
            break;
        case LogLine::Problem:
            out += l.text + "\n";
            break;
        }
    }
}

// diskutil layout: the same lines without fsck_hfs's markers; the internal "(file, node)" pairs
// are left out, the "(It should be ...)" lines kept.
void appendDiskutilLog(std::string &out, const CheckReport &r) {
    for (const LogLine &l : r.log) {
        // Only Detail lines are filtered here; steps, notes, messages and problems all pass.
        if (l.kind == LogLine::Detail && !shouldBeDetail(l))
            continue;
        out += oneLine(l.text) + "\n";
    }
}

// A volume without a name is shown by its identifier alone, with no trailing blank.
std::string idAndName(const std::string &bsdName, const CheckReport &r) {
    return r.volumeName.empty() ? bsdName : bsdName + " " + oneLine(r.volumeName);
}

} // namespace

std::string rawDevicePath(const std::string &devicePath) {
    const std::string dev = "/dev/disk";
    const size_t at = devicePath.rfind(dev);
    // A slash after the prefix means a path below a folder, not a disk node: "/dev/disk/by-id/x"
    // comes back unchanged. So does "/dev/rdisk2", which doesn't contain "/dev/disk".
    if (at == std::string::npos || devicePath.find('/', at + dev.size()) != std::string::npos)
        return devicePath;
    std::string raw = devicePath;
    // 5 is the length of "/dev/", so the "r" lands right before "disk". Since rfind gives the
    // position, a path with a folder in front works too: "/x/dev/disk2s2" becomes
    // "/x/dev/rdisk2s2".
    raw.insert(at + 5, "r");
    return raw;
}

ToolOutput fsckQuickOutput(const CheckReport &quick, bool mounted) {
    ToolOutput o;
    // The signature is tested first, as the unmount and journal flags mean nothing without an HFS
    // volume.
    if (quick.verdict == Verdict::NoSignature) {
        o.text = "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n";
        o.exitCode = kFsckCorrupt;
    } else if (quick.cleanUnmount && (quick.journaled || !mounted)) {
        o.text = "** QUICKCHECK ONLY; FILESYSTEM CLEAN\n";
        o.exitCode = kFsckOk;
    } else {
        o.text = "** QUICKCHECK ONLY; FILESYSTEM DIRTY\n";
        o.exitCode = kFsckDirty;
    }
    return o;
}

ToolOutput fsckVerifyOutput(const std::string &shownDevice, const CheckReport &report) {
    ToolOutput o;
    o.text = "** " + shownDevice + " (NO WRITE)\n";
    o.text += kFsckVersionLine;
    appendFsckLog(o.text, report);
    if (report.verdict != Verdict::NoSignature) // no volume: nothing past the banner
        o.text += "** The volume " + shownName(report) + " " + verdictText(report.verdict) + "\n";
    // Every verdict but Ok ends in 8, so a volume that could not be fully checked never passes as
    // good.
    o.exitCode = report.verdict == Verdict::Ok ? kFsckOk : kFsckCorrupt;
    return o;
}

ToolOutput diskutilVerifyOutput(const std::string &bsdName, const CheckReport &report) {
    ToolOutput o;
    o.text = "Started filesystem verification on " + idAndName(bsdName, report) + "\n";
    appendDiskutilLog(o.text, report);
    o.text += "The volume " + shownName(report) + " " + verdictText(report.verdict) + "\n";
    // The "Finished" line belongs to success only; any other verdict ends with the error line and
    // exit code 1.
    if (report.verdict == Verdict::Ok) {
        o.text += "Finished filesystem verification on " + idAndName(bsdName, report) + "\n";
        o.exitCode = kDiskutilOk;
    } else {
        o.text += kDiskutilFailure;
        o.exitCode = kDiskutilFailed;
    }
    return o;
}

ToolOutput diskutilRepairOutput(const std::string &bsdName, const RepairOutcome &outcome) {
    ToolOutput o;
    o.text = "Started filesystem repair on " + idAndName(bsdName, outcome.first) + "\n";
    appendDiskutilLog(o.text, outcome.first);
    if (outcome.repairedSomething) {
        o.text += "Repairing volume.\n";
        for (const std::string &d : outcome.done)
            o.text += "   " + d + "\n";
        o.text += "Rechecking volume.\n";
        appendDiskutilLog(o.text, outcome.after);
    }
    // The result is judged by the last check that ran. If the first check found damage and the
    // recheck is Ok, the tool reports success and exits 0; without a repair, `after` is not
    // consulted and the first verdict stands.
    const CheckReport &last = outcome.repairedSomething ? outcome.after : outcome.first;
    if (last.verdict == Verdict::Ok) {
        if (outcome.repairedSomething)
            o.text += "The volume " + shownName(last) + " was repaired successfully.\n";
        else
            o.text += "The volume " + shownName(last) + " appears to be OK.\n";
        o.text += "Finished filesystem repair on " + idAndName(bsdName, last) + "\n";
        o.exitCode = kDiskutilOk;
    } else {
        o.text += "The volume " + shownName(last) + " could not be repaired.\n";
        o.text += kDiskutilFailure;
        o.exitCode = kDiskutilFailed;
    }
    return o;
}

} // namespace hfscheck
