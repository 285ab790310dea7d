// The catalog engine on real fixture images, without the rebuild thread: healthy volumes come out
// with every file, folder and block as they were; damaged ones come out sound with their files.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

class TestCatalogRebuild : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void readerMatchesManifest_data();
    void readerMatchesManifest();
    void healthyVolumeKeepsEverything_data();
    void healthyVolumeKeepsEverything();
    void damagedVolumeRepaired_data();
    void damagedVolumeRepaired();
    void caseSensitiveWithoutHeaderNode();
};

// The measuring stick first: the test-only reader on the healthy images equals their manifests.
void TestCatalogRebuild::readerMatchesManifest_data() {
    QTest::addColumn<QString>("fixture");
    for (const char *f : {"plain", "journaled", "casesens", "fragcat", "large"})
        QTest::newRow(f) << QString(f);
}

void TestCatalogRebuild::readerMatchesManifest() {
    QFETCH(QString, fixture);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/" + fixture, dir.path());
    QVERIFY(!image.isEmpty());
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + fixture + ".manifest");
    QVERIFY(!manifest.isEmpty());
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join("\n")));
    QCOMPARE(listing.files.size(), manifest.size());
}

// A rebuild of a healthy volume loses nothing: same files, the same allocation bitmap (the
// engine's computed one equals the volume's own), the volume verifies, and the only new folder
// is the lost-data folder.
void TestCatalogRebuild::healthyVolumeKeepsEverything_data() {
    QTest::addColumn<QString>("fixture");
    for (const char *f : {"plain", "journaled", "casesens", "fragcat", "large"})
        QTest::newRow(f) << QString(f);
}

void TestCatalogRebuild::healthyVolumeKeepsEverything() {
    QFETCH(QString, fixture);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/" + fixture, dir.path());
    QVERIFY(!image.isEmpty());
    const auto before = testfix::listHfsVolume(image);
    QVERIFY(before.ok);
    QFile f(image);
    QVERIFY(f.open(QIODevice::ReadOnly));
    f.seek(1024);
    const auto oldHeader = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(f.read(512).constData()));
    f.seek(qint64(oldHeader.allocationFile.extents[0].startBlock) * oldHeader.blockSize);
    const QByteArray oldBitmap = f.read((oldHeader.totalBlocks + 7) / 8);
    f.close();

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    QCOMPARE(g_rebuildResult.bitmap.toHex(), oldBitmap.toHex());
    QCOMPARE(g_rebuildResult.freeBlocks, oldHeader.freeBlocks);
    QCOMPARE(g_rebuildResult.fileCount, oldHeader.fileCount);
    QCOMPARE(g_rebuildResult.folderCount, oldHeader.folderCount + 1);

    const auto after = testfix::listHfsVolume(image);
    QVERIFY2(after.ok, qPrintable(after.error));
    QCOMPARE(after.files.keys(), before.files.keys());
    QVERIFY(testfix::compareManifests(before.files, after.files).isEmpty());
    QCOMPARE(after.folders.size(), before.folders.size() + 1);
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

void TestCatalogRebuild::damagedVolumeRepaired_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("healthy");
    QTest::addColumn<bool>("allFiles");
    QTest::newRow("catalog header node") << "plain-catalog-header-node"
                                         << "plain" << true;
    QTest::newRow("extents header node") << "plain-extents-header-node"
                                         << "plain" << true;
    QTest::newRow("catalog leaf") << "plain-catalog-leaf"
                                  << "plain" << false;
    QTest::newRow("fragmented catalog header node") << "fragcat-catalog-header-node"
                                                    << "fragcat" << true;
    QTest::newRow("journaled catalog header node") << "journaled-catalog-header-node"
                                                   << "journaled" << true;
    QTest::newRow("catalog index nodes") << "large-catalog-index-nodes"
                                         << "large" << true;
    QTest::newRow("catalog noise") << "large-catalog-noise"
                                   << "large" << false;
}

void TestCatalogRebuild::damagedVolumeRepaired() {
    QFETCH(QString, fixture);
    QFETCH(QString, healthy);
    QFETCH(bool, allFiles);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/" + fixture, dir.path());
    QVERIFY(!image.isEmpty());
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);
    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    if (!qEnvironmentVariable("KESTRUNE_KEEP_IMAGES").isEmpty())
        QFile::copy(image, qEnvironmentVariable("KESTRUNE_KEEP_IMAGES") + "/" + fixture + ".img");

    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + healthy + ".manifest");
    int present = 0;
    QStringList wrong;
    for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
        auto got = listing.files.constFind(it.key());
        if (got == listing.files.cend())
            continue;
        ++present;
        if (got->sha256 != it->sha256 || got->size != it->size)
            wrong << it.key();
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
    if (allFiles)
        QCOMPARE(present, manifest.size());
    qInfo("%s: %d of %d files", qPrintable(fixture), present, int(manifest.size()));
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// An HFSX volume whose catalog header node is gone: the keys are ordered by code unit and the
// new header says so, so that "case.txt" and "CASE.txt" both stay.
void TestCatalogRebuild::caseSensitiveWithoutHeaderNode()
{
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/casesens", dir.path());
    QVERIFY(!image.isEmpty());
    QFile f(image);
    QVERIFY(f.open(QIODevice::ReadWrite));
    f.seek(1024);
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(f.read(512).constData()));
    const qint64 catalog = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
    f.seek(catalog);
    f.write(QByteArray(4096, '\0'));
    f.close();
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    QVERIFY(f.open(QIODevice::ReadOnly));
    f.seek(catalog);
    const QByteArray header = f.read(4096);
    QCOMPARE(uint8_t(header[14 + 37]), uint8_t(hfs::kHFSBinaryCompare));
    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/casesens.manifest");
    QVERIFY(manifest.contains("Documents/case.txt") && manifest.contains("Documents/CASE.txt"));
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

QTEST_GUILESS_MAIN(TestCatalogRebuild)
#include "tst_catalogrebuild.moc"
