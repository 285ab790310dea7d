// One whole repair of a damaged image copy through build/bin/repair-image, judged without the
// engine: the outcome, the stand-in verifier, the test reader's listing against the healthy
// volume's manifest (every file whose records survived the damage back with its content, none
// with other content), the bytes outside the volume's own structures, a second run, and - when
// asked - the Linux driver in a VM.
#pragma once

#include "E2eSupport.h"
#include "HfsFormat.h"
#include "RebuildJudge.h"

#include <atomic>
#include <functional>
#include <thread>

namespace e2e {

struct Healthy {
    QByteArray bytes;
    testfix::HfsListing listing;
    QMap<QString, testfix::ManifestEntry> manifest;
};

inline QByteArray readBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A healthy fixture volume ("plain", ...), decompressed into `dir` as NAME.img.
inline Healthy loadHealthy(const QString &name, const QString &dir) {
    Healthy h;
    QDir().mkpath(dir);
    const QString image = testfix::decompressImage("volumes/" + name, dir);
    h.bytes = readBytes(image);
    h.listing = testfix::listHfsVolume(image);
    h.manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + name + ".manifest");
    return h;
}

inline bool succeeded(const QString &outcome) {
    return outcome == "Repaired" || outcome == "VolumeAppearsToBeOK" || outcome == "VolumeAppearsOK";
}

struct Judged {
    QString error;          // the case could not be run
    bool damagedOk = false; // the stand-in verifier found the damaged image OK
    RepairRun run;
    RepairRun again; // a second run on the result
    hfscheck::CheckReport report;
    bool untouched = false; // the image is byte for byte as it was damaged
    QStringList outside;    // bytes changed outside the volume's structures
    QStringList mustHave;   // files whose records survived
    testfix::FilesVerdict files;
    testfix::VmListing vm;
    testfix::FilesVerdict vmFiles;
    bool vmRun = false;
};

// Repairs `image` (holding `damaged`), a damaged copy of `healthy`.
inline Judged repairAndJudge(const QString &image, const QByteArray &damaged, const Healthy &healthy,
                             const QStringList &args = {}, bool withVm = false, int timeoutMs = 600000) {
    Judged j;
    j.damagedOk = verify(image).verdict == hfscheck::Verdict::Ok;
    j.run = runRepairImage(image, args, timeoutMs);
    if (j.run.exitCode < 0 || j.run.outcome.isEmpty())
        return j; // a crash, a hang or no outcome: nothing further to judge
    const QByteArray after = readBytes(image);
    j.untouched = after == damaged;
    const auto structures = testfix::structureRanges(image);
    j.outside = testfix::changesOutside(damaged, after, structures);
    j.report = verify(image);
    const auto listing = testfix::listHfsVolume(image);
    j.mustHave = testfix::filesWithIntactRecords(healthy.listing, healthy.bytes, damaged);
    const QStringList exempt = testfix::filesOutOfScope(healthy.listing, healthy.bytes, damaged, structures);
    j.files = testfix::judgeFiles(healthy.manifest, j.mustHave, listing.files, exempt);
    if (!listing.ok)
        j.files.missing = j.mustHave;
    if (succeeded(j.run.outcome))
        j.again = runRepairImage(image, args, timeoutMs);
    if (withVm && succeeded(j.run.outcome)) {
        j.vmRun = true;
        j.vm = testfix::hfsplusVmList(image);
        j.vmFiles = testfix::judgeFiles(healthy.manifest, j.mustHave, j.vm.files, exempt);
    }
    return j;
}

// The common verdict on a run that must end repaired (or found OK): empty when it did, else why
// not.
inline QString successFaults(const Judged &j) {
    if (!j.error.isEmpty())
        return j.error;
    if (j.run.exitCode != 0 || !succeeded(j.run.outcome))
        return "the run ended " + j.run.outcome + ": " + j.run.output.right(1500);
    if (j.report.verdict != hfscheck::Verdict::Ok)
        return "the verifier: " + messages(j.report);
    if (!j.outside.isEmpty())
        return "written outside the volume's structures: " + j.outside.join(", ");
    if (!j.files.wrong.isEmpty())
        return "other content: " + j.files.wrong.join(", ");
    if (!j.files.missing.isEmpty())
        return QString("%1 files missing: ").arg(j.files.missing.size()) +
               j.files.missing.mid(0, 10).join(", ");
    if (j.again.outcome != "VolumeAppearsToBeOK")
        return "a second run: " + j.again.output.right(1500);
    const QString reader = j.vmRun ? testfix::readerFault(j.vm) : QString();
    if (!reader.isEmpty())
        return reader;
    if (j.vmRun && j.vm.available) {
        if (!j.vm.mounted)
            return "the Linux driver does not mount the repaired volume";
        if (!j.vmFiles.wrong.isEmpty() || !j.vmFiles.missing.isEmpty())
            return "the Linux driver: other content " + j.vmFiles.wrong.join(", ") + "; missing " +
                   j.vmFiles.missing.mid(0, 10).join(", ");
    }
    return QString();
}

// Runs jobs side by side on `width` threads (a few long-lived threads rather than one a job, so
// that the memory each thread's allocations keep stays bounded).
template <typename Job> void runAll(std::vector<Job> &jobs, int width) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < width; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < jobs.size(); i = next++)
                jobs[i]();
        });
    for (auto &t : workers)
        t.join();
}

} // namespace e2e
