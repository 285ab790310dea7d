// The extents overflow rebuild on copies of the healthy `plain` volume (two fragmented files,
// four overflow records): records of files that no longer exist are left out, and a file whose
// overflow record is lost is cut to what was found and moved into the lost-data folder instead of
// being kept at its path with other content.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

namespace {

struct ExtentRecord {
    qint64 offset; // in the image
    quint32 fileID;
    quint8 fork;
    quint32 startBlock;
};

// The records of the extents tree's leaves, read from the nodes' offset tables.
std::vector<ExtentRecord> extentRecords(const QByteArray &img, qint64 *firstLeaf = nullptr)
{
    std::vector<ExtentRecord> out;
    const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
    const quint32 bs = hfs::be32(vh + 40);
    const qint64 start = qint64(hfs::be32(vh + 192 + 16)) * bs;
    const qint64 bytes = qint64(hfs::be32(vh + 192 + 20)) * bs;
    for (qint64 at = start + 4096; at < start + bytes; at += 4096) {
        const auto *b = reinterpret_cast<const uint8_t *>(img.constData()) + at;
        if (int8_t(b[8]) != -1 || hfs::be16(b + 10) == 0)
            continue;
        if (firstLeaf && !*firstLeaf)
            *firstLeaf = at;
        for (quint32 i = 0; i < hfs::be16(b + 10); ++i) {
            const quint32 off = hfs::be16(b + 4094 - 2 * i);
            out.push_back({at + off, hfs::be32(b + off + 4), b[off + 2], hfs::be32(b + off + 8)});
        }
    }
    return out;
}

} // namespace

class TestExtentsRebuild : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void recordOfVanishedFileLeftOut();
    void lostOverflowRecordMovesFileAside();
};

void TestExtentsRebuild::recordOfVanishedFileLeftOut()
{
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QByteArray img = readAll(image);
    qint64 leaf = 0;
    const auto before = extentRecords(img, &leaf);
    QCOMPARE(int(before.size()), 4);
    // One more record, in key order at the leaf's end, for a file ID that no catalog record has.
    auto *b = reinterpret_cast<uint8_t *>(img.data()) + leaf;
    const quint32 n = hfs::be16(b + 10);
    const quint32 freeOff = hfs::be16(b + 4094 - 2 * n);
    QByteArray rec(76, '\0');
    hfs::put16(rec.data(), 10);
    hfs::put32(rec.data() + 4, 60000);
    hfs::put32(rec.data() + 8, 8);
    hfs::put32(rec.data() + 12, 3000);
    hfs::put32(rec.data() + 16, 2);
    memcpy(b + freeOff, rec.constData(), 76);
    hfs::put16(b + 10, uint16_t(n + 1));
    hfs::put16(b + 4094 - 2 * (n + 1), uint16_t(freeOff + 76));
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const auto after = extentRecords(readAll(image));
    QCOMPARE(int(after.size()), 4);
    for (size_t i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].fileID, before[i].fileID);
        QCOMPARE(after[i].startBlock, before[i].startBlock);
    }
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QVERIFY(testfix::compareManifests(manifest, testfix::listHfsVolume(image).files).isEmpty());
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

void TestExtentsRebuild::lostOverflowRecordMovesFileAside()
{
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QByteArray img = readAll(image);
    const auto exts = extentRecords(img);
    QVERIFY(!exts.empty());
    // The file of the last overflow record, by its catalog record.
    const quint32 victim = exts.back().fileID;
    QString name;
    for (const auto &r : findRecords(img))
        if (r.type == 2 && r.cnid == victim)
            name = r.name;
    QVERIFY(!name.isEmpty());
    hfs::put16(img.data() + exts.back().offset, 0); // the record can no longer be read
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QString lostPath;
    for (auto it = listing.files.cbegin(); it != listing.files.cend(); ++it)
        if (it.key().startsWith("LostData-") && it.key().endsWith("/" + name))
            lostPath = it.key();
    QVERIFY2(!lostPath.isEmpty(), qPrintable(name + " is not in the lost-data folder"));
    int atPath = 0;
    for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
        if (it.key().section('/', -1) == name) {
            QVERIFY2(!listing.files.contains(it.key()), "the cut file is still at its path");
            QVERIFY(listing.files.value(lostPath).size < it->size);
            ++atPath;
        } else {
            QCOMPARE(listing.files.value(it.key()).sha256, it->sha256);
        }
    }
    QCOMPARE(atPath, 1);
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

QTEST_GUILESS_MAIN(TestExtentsRebuild)
#include "tst_extentsrebuild.moc"
