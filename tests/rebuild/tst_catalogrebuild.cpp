// The catalog engine on real fixture images, without the rebuild thread: healthy volumes come out
// with every file, folder and block as they were; damaged ones come out sound with their files.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <map>

using namespace catalogtest;

// Each test unpacks a fixture image into its own temporary directory, lets runEngine rewrite that
// image in place, then lists the files again and compares their sizes and hashes with what was
// there before. A second judgement comes from check, whose verdict must be Ok after a run and, in
// the damage tests, something else before it. Since the image is overwritten, whatever a test
// needs of the old state (listing, header, bitmap, raw bytes) has to be taken before runEngine. Qt
// Test runs the slots in declaration order and calls each _data slot for its test's rows, so the
// reader is measured before the tests that rely on it.
class TestCatalogRebuild : public QObject {
    Q_OBJECT

  private slots:
    // Test mode sends the standard writable locations to separate test folders, so a run leaves
    // the user's own settings and data alone.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void readerMatchesManifest_data();
    void readerMatchesManifest();
    void healthyVolumeKeepsEverything_data();
    void healthyVolumeKeepsEverything();
    void damagedVolumeRepaired_data();
    void damagedVolumeRepaired();
    void recordsOfBrokenLeavesSalvaged_data();
    void recordsOfBrokenLeavesSalvaged();
    void caseSensitiveWithoutHeaderNode();
};

namespace {

// A file that can't be opened gives an empty array, which the caller can't tell from an empty
// file.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The paths of `required` missing from the listing, and those of the manifest found with other
// content.
QStringList missingOrWrong(const QStringList &required, const QMap<QString, testfix::ManifestEntry> &manifest,
                           const testfix::HfsListing &listing) {
    QStringList bad;
    for (const QString &p : required)
        if (!listing.files.contains(p))
            bad << "missing: " + p;
    // Paths absent from the listing are skipped here, so a file outside `required` may be lost but
    // never come back altered. Files that only the listing has, such as ones in the lost-data
    // folder, are not reported.
    for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
        auto got = listing.files.constFind(it.key());
        if (got != listing.files.cend() && (got->sha256 != it->sha256 || got->size != it->size))
            bad << "other content: " + it.key();
    }
    return bad;
}

} // namespace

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
    // An HFS Plus volume header lies 1024 bytes into the volume and is 512 bytes long. The
    // temporary array that holds it lives until the end of the next statement, long enough for the
    // call that parses it.
    f.seek(1024);
    const auto oldHeader = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(f.read(512).constData()));
    // The cast comes first so that the product is computed in 64 bits. Only the first extent is
    // used, so the bitmap has to lie in it without a gap.
    f.seek(qint64(oldHeader.allocationFile.extents[0].startBlock) * oldHeader.blockSize);
    // One bit per block, rounded up to whole bytes: 8192 blocks take 1024 bytes, 8193 would take
    // 1025.
    const QByteArray oldBitmap = f.read((oldHeader.totalBlocks + 7) / 8);
    f.close();

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    // g_rebuildResult is global state, read here directly after the run. The added folder may not
    // cost any allocation block: bitmap and free count must equal the old ones although the folder
    // count is one higher.
    QCOMPARE(g_rebuildResult.bitmap.toHex(), oldBitmap.toHex());
    QCOMPARE(g_rebuildResult.freeBlocks, oldHeader.freeBlocks);
    QCOMPARE(g_rebuildResult.fileCount, oldHeader.fileCount);
    QCOMPARE(g_rebuildResult.folderCount, oldHeader.folderCount + 1);

    const auto after = testfix::listHfsVolume(image);
    QVERIFY2(after.ok, qPrintable(after.error));
    // Equal path lists also show that the added folder holds no files.
    QCOMPARE(after.files.keys(), before.files.keys());
    QVERIFY(testfix::compareManifests(before.files, after.files).isEmpty());
    QCOMPARE(after.folders.size(), before.folders.size() + 1);
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// Every file must be back, or (damage inside the catalog's leaves) every file whose catalog
// record and folders' records are intact in the damaged image; none with other content.
void TestCatalogRebuild::damagedVolumeRepaired_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("healthy");
    // False for damage that hits leaf nodes, where file records themselves may be destroyed; the
    // test then works out which files can be demanded.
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
    // Index nodes hold only keys and pointers to lower nodes. The file records are in the leaves,
    // so losing index nodes excuses no missing file.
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
    // The fixture must really be damaged, or a good verdict after the run would say nothing about
    // the repair.
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + healthy + ".manifest");
    QVERIFY(!manifest.isEmpty());
    QStringList required = manifest.keys();
    if (!allFiles) {
        // A subfolder of its own keeps the healthy image apart from the damaged one.
        QDir().mkpath(dir.path() + "/healthy");
        const QString healthyImage = testfix::decompressImage("volumes/" + healthy, dir.path() + "/healthy");
        const auto before = testfix::listHfsVolume(healthyImage);
        QVERIFY2(before.ok, qPrintable(before.error));
        // This has to come before the run, while the image still holds the damaged bytes. The
        // floor below uses integer division: with 10 files in the manifest, 10 / 4 is 2, so at
        // least 3 must be required.
        required = testfix::filesWithIntactRecords(before, fileBytes(healthyImage), fileBytes(image));
        // The damage leaves most records whole; a floor of nothing would prove nothing.
        QVERIFY(required.size() > manifest.size() / 4);
    }

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    // The copy is made before the checks on the result, so an image that fails them is kept too;
    // the temporary directory is deleted when the test returns. QFile::copy doesn't overwrite, so
    // an earlier copy of the same name stays.
    if (!qEnvironmentVariable("KESTRUNE_KEEP_IMAGES").isEmpty())
        QFile::copy(image, qEnvironmentVariable("KESTRUNE_KEEP_IMAGES") + "/" + fixture + ".img");

    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QStringList bad = missingOrWrong(required, manifest, listing);
    QVERIFY2(bad.isEmpty(), qPrintable(QString::number(bad.size()) + " wrong, " + bad.mid(0, 10).join(", ")));
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// Leaf nodes whose descriptor or offset table is broken while their records are intact: only
// the probe of damaged nodes finds those records, and every file comes back.
void TestCatalogRebuild::recordsOfBrokenLeavesSalvaged_data() {
    QTest::addColumn<bool>("descriptor"); // else the offset table
    QTest::newRow("descriptor") << true;
    QTest::newRow("offset table") << false;
}

void TestCatalogRebuild::recordsOfBrokenLeavesSalvaged() {
    QFETCH(bool, descriptor);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QVERIFY(!image.isEmpty());
    const auto before = testfix::listHfsVolume(image);
    QVERIFY(before.ok);
    QByteArray img = fileBytes(image);
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    // The catalog of this volume is one extent.
    const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
    // Proves the single extent: its bytes equal the fork's logical size. The node positions below
    // are plain multiples from `cat` and would be wrong in a fragmented catalog.
    QCOMPARE(qint64(h.catalogFile.extents[0].blockCount) * h.blockSize, qint64(h.catalogFile.logicalSize));
    // The node size is at byte 32 of the header node: 14 bytes of node descriptor, then 18 bytes
    // into the header record.
    const qint64 n = hfs::be16(img.constData() + cat + 32);

    // The three leaves that hold the most file records.
    std::map<qint64, QStringList> filesByNode;
    // A file counts for the node that holds its first span. With 4096-byte nodes, a span 9000
    // bytes into the catalog belongs to node 9000 / 4096 = 2.
    for (auto it = before.recordSpans.cbegin(); it != before.recordSpans.cend(); ++it)
        filesByNode[(it.value().first().first - cat) / n] << it.key();
    // A map stays ordered by node number, so the pairs are copied to a vector to sort them by file
    // count.
    std::vector<std::pair<qint64, QStringList>> leaves(filesByNode.begin(), filesByNode.end());
    std::sort(leaves.begin(), leaves.end(),
              [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
    // With fewer than three leaves, this would add entries for node 0, the header node, and the
    // node kind check below would fail.
    leaves.resize(3);
    QStringList salvaged;
    for (const auto &[node, files] : leaves) {
        char *b = img.data() + cat + node * n;
        // Byte 8 of a node is its kind, a signed value (-1 for a leaf), hence the casts. It must
        // be tested before the descriptor is overwritten.
        QCOMPARE(int8_t(b[8]), int8_t(hfs::kBTLeafNode));
        if (descriptor) {
            // The descriptor is the node's first 14 bytes, with its links, kind and record count.
            // The records start right after it and stay untouched.
            memset(b, 0xA5, 14);
        } else {
            // The table at the node's end has a 2-byte offset for each record and one for the free
            // space. With 20 records that is 2 * 21 = 42 bytes, so in a 4096-byte node it starts
            // at 4054.
            const int table = 2 * (hfs::be16(b + 10) + 1);
            memset(b + n - table, 0xA5, size_t(table));
        }
        salvaged << files;
    }
    QVERIFY(salvaged.size() >= 20);
    {
        // The inner scope closes the file, which flushes it, before check opens the image.
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(img), qint64(img.size()));
    }
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QCOMPARE(testfix::filesWithIntactRecords(before, fileBytes(image), img).size(), manifest.size());

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    // The files of the broken leaves are looked at first, so that a failed salvage is reported as
    // such and not among general differences.
    QStringList lost;
    for (const QString &p : salvaged)
        if (!listing.files.contains(p))
            lost << p;
    QVERIFY2(
        lost.isEmpty(),
        qPrintable(
            QString("%1 of the %2 files of the broken leaves lost: ").arg(lost.size()).arg(salvaged.size()) +
            lost.mid(0, 10).join(", ")));
    const QStringList bad = missingOrWrong(manifest.keys(), manifest, listing);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join(", ")));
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
    // Zeroes wipe the key comparison type too, so the value tested after the run can't be left
    // over from the old header.
    f.write(QByteArray(4096, '\0'));
    f.close();
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    QVERIFY(f.open(QIODevice::ReadOnly));
    f.seek(catalog);
    const QByteArray header = f.read(4096);
    // The key comparison type is byte 37 of the header record, which follows the 14-byte
    // descriptor. The new header is expected at the old catalog's first block.
    QCOMPARE(uint8_t(header[14 + 37]), uint8_t(hfs::kHFSBinaryCompare));
    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/casesens.manifest");
    // Under an order that ignores case these two names would be the same key. Their presence in
    // the manifest makes the comparison below cover that.
    QVERIFY(manifest.contains("Documents/case.txt") && manifest.contains("Documents/CASE.txt"));
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

QTEST_GUILESS_MAIN(TestCatalogRebuild)
#include "tst_catalogrebuild.moc"
