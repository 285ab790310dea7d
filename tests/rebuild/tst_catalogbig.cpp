// The catalog engine on the 100,001-file volume whose index nodes are all zeroed: every file
// back and a volume that verifies. Its speed is measured by scripts/bench-fixtures.sh.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

class TestCatalogBig : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void hundredThousandFiles();
};

void TestCatalogBig::hundredThousandFiles() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/big100k-catalog-index-nodes", dir.path());
    QVERIFY(!image.isEmpty());
    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));

    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/big100k.manifest.xz");
    QCOMPARE(manifest.size(), 100001);
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join("\n")));
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

QTEST_GUILESS_MAIN(TestCatalogBig)
#include "tst_catalogbig.moc"
