// The catalog engine on the 100,001-file volume whose index nodes are all zeroed: every file
// back, a volume that verifies, and a rebuild in a small fraction of the reference repairer's
// 14 seconds.
#include "CatalogTestVolume.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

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
    {
        // The fresh copy's pages reach the disk before the clock starts.
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(::fsync(f.handle()) == 0);
    }
    QElapsedTimer timer;
    timer.start();
    const RunResult run = runEngine(image, dir.path(), false);
    const qint64 ms = timer.elapsed();
    QVERIFY2(run.imagesReady, qPrintable(run.error));
    qInfo("scan and new trees: %lld ms", ms);
    QVERIFY2(ms < 3000, qPrintable(QString("took %1 ms").arg(ms)));
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    CatalogWriteBack wb;
    timer.restart();
    QVERIFY2(wb.OnReplaceCatalogData(geo, dir.path()), qPrintable(wb.FailureText()));
    qInfo("write-back: %lld ms", timer.elapsed());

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
