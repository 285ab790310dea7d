// Whole repairs through build/bin/repair-image on copies of the damaged fixtures (and of fixtures
// damaged here in other ways). Each repaired volume must hold the manifest's files at their paths
// with their content (every file, or every file whose catalog records survived the damage, and
// never one with other content), read by the test-only reader and by the Linux driver in a VM,
// the stand-in verifier must find it OK, and a second run must find nothing to repair.
// The cases run side by side in initTestCase; the test functions judge their results.
#include "SoundnessSupport.h"
#include "HfsFormat.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <future>
#include <map>

namespace {

// Damage a case adds to its image before the repair (any combination).
enum Damage : unsigned {
    None = 0,
    ZeroBitmap = 1,         // the allocation file's first block zeroed
    ClearFileBits = 2,      // the bitmap keeps only the header's block and the special files
    CatalogHeaderNode = 4,  // the catalog's header node zeroed
    CatalogIndexNodes = 8,  // every catalog index node zeroed
    CatalogMiddleLeaf = 16, // the middle leaf (in node order) zeroed
};

struct Case {
    const char *fixture; // a damaged fixture, or a healthy one damaged here
    const char *healthy;
    // Files that must be back: all of them, or those whose catalog records (the file's and its
    // folders') are byte for byte as in the healthy volume.
    bool all;
    unsigned damage = None;
    const char *name = nullptr; // row name when the fixture is damaged here
};

const Case kCases[] = {
    {"plain-primary-header", "plain", true},
    {"plain-catalog-header-node", "plain", true},
    {"plain-extents-header-node", "plain", true},
    {"plain-catalog-leaf", "plain", false},
    {"large-catalog-index-nodes", "large", true},
    {"large-catalog-noise", "large", false},
    {"fragcat-catalog-header-node", "fragcat", true},
    {"fragcat-catalog-index-nodes", "fragcat", true},
    {"journaled-catalog-header-node", "journaled", true},
    // A bitmap that lost the files' bits: the files of leaves the tree still links stay.
    {"plain-catalog-header-node", "plain", true, ClearFileBits, "plain-catalog-header-node+file-bits"},
    // A zeroed bitmap is no evidence against the records of leaves no longer linked.
    {"large-catalog-index-nodes", "large", false, CatalogHeaderNode | CatalogMiddleLeaf | ZeroBitmap,
     "large-catalog-index-nodes+header+leaf+bitmap"},
    {"casesens", "casesens", true, CatalogHeaderNode, "casesens-catalog-header-node"},
    {"journaled", "journaled", true, CatalogIndexNodes, "journaled-catalog-index-nodes"},
    {"plain", "plain", false, CatalogHeaderNode | CatalogMiddleLeaf, "plain-catalog-header-node+leaf"},
};

QString caseName(const Case &c) {
    return QString::fromLatin1(c.name ? c.name : c.fixture);
}

// Applies a case's own damage to the image bytes; false when it can't.
bool damage(QByteArray &img, unsigned what) {
    if (what == None)
        return true;
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const qint64 bs = h.blockSize;
    const qint64 bitmap = qint64(h.allocationFile.extents[0].startBlock) * bs;
    if (what & ClearFileBits) {
        QByteArray keep(int((h.totalBlocks + 7) / 8), '\0');
        auto mark = [&](quint64 b) { keep[int(b / 8)] = char(keep[int(b / 8)] | (0x80 >> (b % 8))); };
        mark(quint64(1024 / bs));
        for (const auto *f : {&h.allocationFile, &h.extentsFile, &h.catalogFile, &h.attributesFile})
            for (const auto &e : f->extents)
                for (quint64 b = e.startBlock; b < quint64(e.startBlock) + e.blockCount; ++b)
                    mark(b);
        for (int i = 0; i < keep.size(); ++i)
            img[bitmap + i] = char(img[bitmap + i] & keep[i]);
    }
    if (what & ZeroBitmap)
        img.replace(bitmap, bs, QByteArray(int(bs), '\0'));
    // Catalog nodes by number, in the catalog's first extent (enough for these volumes).
    const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * bs;
    const qint64 catBytes = qint64(h.catalogFile.extents[0].blockCount) * bs;
    const qint64 n = hfs::be16(img.constData() + cat + 32); // from the header node, while it is there
    if (!(what & (CatalogHeaderNode | CatalogIndexNodes | CatalogMiddleLeaf)))
        return true;
    if (n < 512 || catBytes < 2 * n)
        return false;
    std::vector<qint64> index, leaves;
    for (qint64 k = 1; k < catBytes / n; ++k) {
        const char *node = img.constData() + cat + k * n;
        if (hfs::be16(node + 10) == 0)
            continue;
        if (int8_t(node[8]) == hfs::kBTIndexNode)
            index.push_back(k);
        else if (int8_t(node[8]) == hfs::kBTLeafNode)
            leaves.push_back(k);
    }
    std::vector<qint64> zero;
    if (what & CatalogIndexNodes)
        zero = index;
    if (what & CatalogMiddleLeaf) {
        if (leaves.empty())
            return false;
        zero.push_back(leaves[leaves.size() / 2]);
    }
    if (what & CatalogHeaderNode)
        zero.push_back(0);
    for (qint64 k : zero)
        img.replace(cat + k * n, n, QByteArray(int(n), '\0'));
    return true;
}

struct Result {
    QString error;
    e2e::RepairRun run;
    e2e::RepairRun again; // a second run on the repaired volume
    bool damagedVerifiedOk = false;
    testfix::HfsListing listing;
    hfscheck::CheckReport report;
    testfix::VmListing vm;
    QStringList mustHave; // paths that must be back
};

} // namespace

class TestE2eRepair : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void repairedVolume_data();
    void repairedVolume();
    void cancelLeavesVolumeAsItWas_data();
    void cancelLeavesVolumeAsItWas();
    void wholeDiskImage();
    void wrappedVolume();
    void wrapperWithDamagedSignature_data();
    void wrapperWithDamagedSignature();
    void timingsNameEachPhase();

  private:
    QTemporaryDir m_dir;
    std::map<QString, Result> m_results;
    std::map<QString, testfix::HfsListing> m_healthy;
};

// The healthy images: their listing with the positions of every record.
static testfix::HfsListing healthyListing(const QString &name, const QString &dir, QByteArray *bytes) {
    const QString image = testfix::decompressImage("volumes/" + name, dir);
    QFile f(image);
    if (f.open(QIODevice::ReadOnly))
        *bytes = f.readAll();
    return testfix::listHfsVolume(image);
}

static Result runCase(const Case &c, const QString &dir, const testfix::HfsListing &healthy,
                      const QByteArray &healthyBytes) {
    Result r;
    const bool healthySource = c.damage != None && QString(c.fixture) == c.healthy;
    const QString image =
        testfix::decompressImage(QString(healthySource ? "volumes/" : "damaged/") + c.fixture, dir);
    if (image.isEmpty()) {
        r.error = "can't decompress";
        return r;
    }
    QByteArray damaged;
    {
        QFile f(image);
        if (f.open(QIODevice::ReadWrite))
            damaged = f.readAll();
        if (!damage(damaged, c.damage) || !f.seek(0) || f.write(damaged) != damaged.size()) {
            r.error = "can't damage the image";
            return r;
        }
    }
    r.damagedVerifiedOk = e2e::verify(image).verdict == hfscheck::Verdict::Ok;
    r.mustHave =
        c.all ? healthy.recordSpans.keys() : testfix::filesWithIntactRecords(healthy, healthyBytes, damaged);
    r.run = e2e::runRepairImage(image);
    r.listing = testfix::listHfsVolume(image);
    r.report = e2e::verify(image);
    r.vm = testfix::hfsplusVmList(image);
    r.again = e2e::runRepairImage(image);
    return r;
}

void TestE2eRepair::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(QFileInfo(e2e::repairImageProgram()).isExecutable(), "repair-image is not built");
    std::map<QString, QByteArray> healthyBytes;
    QDir().mkpath(m_dir.path() + "/healthy");
    for (const Case &c : kCases) {
        if (!m_healthy.count(c.healthy)) {
            QByteArray bytes;
            m_healthy[c.healthy] = healthyListing(c.healthy, m_dir.path() + "/healthy", &bytes);
            QVERIFY(m_healthy[c.healthy].ok);
            healthyBytes[c.healthy] = bytes;
        }
    }
    std::vector<std::pair<QString, std::future<Result>>> jobs;
    for (const Case &c : kCases) {
        const QString dir = m_dir.path() + "/" + caseName(c);
        QDir().mkpath(dir);
        const testfix::HfsListing &healthy = m_healthy[c.healthy];
        const QByteArray &bytes = healthyBytes[c.healthy];
        jobs.emplace_back(caseName(c), std::async(std::launch::async, [c, dir, &healthy, &bytes] {
                              return runCase(c, dir, healthy, bytes);
                          }));
    }
    for (auto &[name, job] : jobs)
        m_results[name] = job.get();
}

void TestE2eRepair::repairedVolume_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("healthy");
    for (const Case &c : kCases)
        QTest::newRow(qPrintable(caseName(c))) << caseName(c) << QString(c.healthy);
}

void TestE2eRepair::repairedVolume() {
    QFETCH(QString, fixture);
    QFETCH(QString, healthy);
    const Result &r = m_results[fixture];
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    QVERIFY2(!r.damagedVerifiedOk, "the damaged image already verifies");
    QVERIFY2(r.run.exitCode == 0, qPrintable(r.run.output));
    QVERIFY2(!r.run.outcome.isEmpty(), qPrintable(r.run.output));

    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + healthy + ".manifest");
    QVERIFY(!manifest.isEmpty());
    QVERIFY2(r.listing.ok, qPrintable(r.listing.error));
    const e2e::Match m = e2e::match(manifest, r.listing.files);
    QVERIFY2(m.wrong.isEmpty(), qPrintable("other content: " + m.wrong.join(", ")));
    QStringList lost;
    for (const QString &p : r.mustHave)
        if (!r.listing.files.contains(p))
            lost << p;
    QVERIFY2(lost.isEmpty(),
             qPrintable(QString("%1 files missing: ").arg(lost.size()) + lost.mid(0, 10).join(", ")));
    QVERIFY(r.mustHave.size() > manifest.size() / 4);
    qInfo("%s: %s, %d of %d files back (%d required)", qPrintable(fixture), qPrintable(r.run.outcome),
          m.present, int(manifest.size()), int(r.mustHave.size()));
    QVERIFY2(r.report.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r.report)));
    QVERIFY2(r.again.outcome == "VolumeAppearsToBeOK", qPrintable(r.again.output));
    QCOMPARE(r.again.files, r.run.files);

    QVERIFY_READER(r.vm);
    QVERIFY2(r.vm.mounted, "the Linux driver does not mount the repaired volume");
    const e2e::Match vm = e2e::match(manifest, r.vm.files);
    QVERIFY2(vm.wrong.isEmpty(), qPrintable("other content in the VM: " + vm.wrong.join(", ")));
    QStringList unseen;
    for (const QString &p : r.mustHave)
        if (!r.vm.files.contains(p))
            unseen << p;
    QVERIFY2(unseen.isEmpty(), qPrintable("not seen by the Linux driver: " + unseen.mid(0, 10).join(", ")));
    if (r.mustHave.size() == manifest.size())
        QCOMPARE(vm.present, m.present);
}

void TestE2eRepair::cancelLeavesVolumeAsItWas_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("damagePrimary");
    QTest::newRow("HFS+") << "plain-catalog-header-node" << false;
    // The pass restores the primary from the alternate before the sheet: Cancel puts it back.
    QTest::newRow("HFS+, damaged primary header") << "plain-catalog-header-node" << true;
    QTest::newRow("plain HFS, damaged primary MDB") << "classic-catalog-header-node" << true;
}

// Cancel where the comparison sheet shows: the volume is byte for byte as it was.
void TestE2eRepair::cancelLeavesVolumeAsItWas() {
    QFETCH(QString, fixture);
    QFETCH(bool, damagePrimary);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/" + fixture, dir.path());
    QFile f(image);
    if (damagePrimary) { // the block count and what follows it zeroed
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(1024 + 18));
        QVERIFY(f.write(QByteArray(42, '\0')) == 42);
        f.close();
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    const e2e::RepairRun run = e2e::runRepairImage(image, {"--cancel"});
    QVERIFY2(run.output.contains("signal=ReplacePageDlg"), qPrintable(run.output));
    QCOMPARE(run.outcome, QString("Cancelled"));
    QVERIFY(run.exitCode != 0);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == before);
}

// A whole disk with a partition map: the damaged volume in the GPT disk's HFS+ partition is
// repaired, and not one byte outside that partition changes.
void TestE2eRepair::wholeDiskImage() {
    QTemporaryDir dir;
    const QString disk = testfix::decompressImage("disks/disk-gpt", dir.path());
    const QString vol = testfix::decompressImage("damaged/plain-catalog-header-node", dir.path());
    QVERIFY(!disk.isEmpty() && !vol.isEmpty());
    const qint64 start = 18432LL * 512, length = 32768LL * 512;
    QFile v(vol);
    QVERIFY(v.open(QIODevice::ReadOnly));
    const QByteArray volume = v.readAll();
    QCOMPARE(qint64(volume.size()), length);
    QFile d(disk);
    QVERIFY(d.open(QIODevice::ReadWrite));
    QVERIFY(d.seek(start));
    QCOMPARE(d.write(volume), length);
    d.seek(0);
    const QByteArray before = d.readAll();
    d.close();

    const e2e::RepairRun run = e2e::runRepairImage(disk);
    QVERIFY2(run.exitCode == 0 && run.outcome == "Repaired", qPrintable(run.output));
    QVERIFY(d.open(QIODevice::ReadOnly));
    const QByteArray after = d.readAll();
    QCOMPARE(after.size(), before.size());
    QVERIFY(after.left(start) == before.left(start));
    QVERIFY(after.mid(start + length) == before.mid(start + length));

    const auto listing = testfix::listHfsVolume(disk, start);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
    const auto rep = e2e::verify(disk, quint64(start), quint64(length));
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(rep)));
}

// An HFS Plus volume inside an HFS wrapper, its catalog header node zeroed: the embedded volume
// is repaired and the wrapper around it is left as it was.
void TestE2eRepair::wrappedVolume() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/wrapped", dir.path());
    QVERIFY(!image.isEmpty());
    QFile f(image);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QByteArray img = f.readAll();
    const char *mdb = img.constData() + 1024;
    QCOMPARE(hfs::be16(mdb + 124), hfs::kHFSPlusSigWord);
    const qint64 start =
        (hfs::be16(mdb + 28) + qint64(hfs::be16(mdb + 126)) * hfs::be32(mdb + 20) / 512) * 512;
    const qint64 length = qint64(hfs::be16(mdb + 128)) * hfs::be32(mdb + 20);
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + start + 1024);
    img.replace(start + qint64(h.catalogFile.extents[0].startBlock) * h.blockSize, 4096,
                QByteArray(4096, '\0'));
    f.seek(0);
    f.write(img);
    f.close();
    QVERIFY(e2e::verify(image, quint64(start), quint64(length)).verdict != hfscheck::Verdict::Ok);

    const e2e::RepairRun run = e2e::runRepairImage(image);
    QVERIFY2(run.exitCode == 0 && run.outcome == "Repaired", qPrintable(run.output));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    QVERIFY(after.left(start) == img.left(start));
    const auto listing = testfix::listHfsVolume(image, start);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/wrapped.manifest");
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
    const auto rep = e2e::verify(image, quint64(start), quint64(length));
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(rep)));
}

void TestE2eRepair::wrapperWithDamagedSignature_data() {
    QTest::addColumn<QList<int>>("zeroed"); // byte offsets in the image, two bytes each
    QTest::newRow("primary embed signature") << QList<int>{1024 + 124};
    QTest::newRow("both embed signatures") << QList<int>{1024 + 124, -1024 + 124};
    QTest::newRow("primary signature and extent") << QList<int>{1024 + 124, 1024 + 126, 1024 + 128};
}

// A wrapper whose embed fields are damaged is still a wrapper: never rebuilt as plain HFS.
void TestE2eRepair::wrapperWithDamagedSignature() {
    QFETCH(QList<int>, zeroed);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/wrapped", dir.path());
    QVERIFY(!image.isEmpty());
    QByteArray img = e2e::readBytes(image);
    for (int at : zeroed)
        img.replace(at < 0 ? img.size() + at : at, 2, QByteArray(2, '\0'));
    QVERIFY(e2e::writeBytes(image, img));
    const e2e::RepairRun run = e2e::runRepairImage(image);
    // Refused before any new tree is offered, let alone written.
    QVERIFY2(run.outcome != "Repaired" && !run.output.contains("signal=ReplacePageDlg"),
             qPrintable(run.output.right(1500)));
    QVERIFY(e2e::readBytes(image) == img);
}

// --timings (read by the benchmark scripts): after the outcome, one "phase NAME SECONDS" line per
// phase of the run, in order, then the peak memory.
void TestE2eRepair::timingsNameEachPhase() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/plain-catalog-header-node", dir.path());
    QVERIFY(!image.isEmpty());
    const e2e::RepairRun run = e2e::runRepairImage(image, {"--timings"});
    QVERIFY2(run.exitCode == 0 && run.outcome == "Repaired", qPrintable(run.output));
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    const int outcomeAt = lines.indexOf(QRegularExpression("^outcome=.*"));
    QVERIFY(outcomeAt >= 0);
    QStringList phases;
    const QRegularExpression phase("^phase ([a-z-]+) (\\d+\\.\\d{3})$");
    for (const QString &l : lines.mid(outcomeAt + 1, lines.size() - outcomeAt - 2)) {
        const auto m = phase.match(l);
        QVERIFY2(m.hasMatch(), qPrintable(l));
        phases << m.captured(1);
    }
    QCOMPARE(phases,
             (QStringList{"volume-checks", "header", "lost-data-folder", "load", "scan", "clean-up",
                          "leaf-records", "catalog-tree", "extents-tree", "write-back", "final-checks"}));
    const auto peak = QRegularExpression("^peak-rss-kib (\\d+)$").match(lines.constLast());
    QVERIFY2(peak.hasMatch(), qPrintable(lines.constLast()));
    QVERIFY(peak.captured(1).toLongLong() > 0);
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eRepair)
#include "tst_e2e_repair.moc"
