// The 100,001-file volume with every catalog index node zeroed, repaired through
// build/bin/repair-image: every file back at its path, a volume that verifies and that the Linux
// driver mounts. Its speed is measured by scripts/bench-fixtures.sh.
#include "E2eSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestE2eBig100k : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void hundredThousandFiles();
};

void TestE2eBig100k::hundredThousandFiles() {
    QVERIFY2(QFileInfo(e2e::repairImageProgram()).isExecutable(), "repair-image is not built");
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/big100k-catalog-index-nodes", dir.path());
    QVERIFY(!image.isEmpty());
    const e2e::RepairRun run = e2e::runRepairImage(image);
    QVERIFY2(run.exitCode == 0 && run.outcome == "Repaired", qPrintable(run.output.right(2000)));
    // Every file, and the folders with the lost-data folder.
    QCOMPARE(run.files, 100001u);
    QCOMPARE(run.folders, 1023u);

    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/big100k.manifest.xz");
    QCOMPARE(manifest.size(), 100001);
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join("\n")));
    const auto rep = e2e::verify(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(rep)));

    const testfix::VmListing vm = testfix::hfsplusVmList(image);
    QVERIFY_READER(vm);
    QVERIFY(vm.mounted);
    QVERIFY(testfix::compareManifests(manifest, vm.files).isEmpty());
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eBig100k)
#include "tst_e2e_big100k.moc"
