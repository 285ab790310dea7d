// The write-back of the rebuilt trees: a backup first, writes only inside the forks it replaces
// and the two headers, a journal with transactions marked empty, and every refusal or failure
// reported as one with the volume left alone.
#include "CatalogTestVolume.h"
#include "RawVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

namespace {

struct Range {
    qint64 from, to;
};

std::vector<Range> forkRanges(const hfs::HFSPlusForkData &f, quint32 bs) {
    std::vector<Range> v;
    for (const auto &e : f.extents)
        if (e.blockCount)
            v.push_back({qint64(e.startBlock) * bs, qint64(e.startBlock + e.blockCount) * bs});
    return v;
}

// Parts of the backup file: 16-byte heads (8-byte tag, 8-byte length) and their bytes.
QMap<QString, QByteArray> backupParts(const QByteArray &b) {
    QMap<QString, QByteArray> parts;
    qint64 at = 0;
    while (at + 16 <= b.size()) {
        const QString tag = QString::fromLatin1(b.mid(at, 8)).remove(QChar(0));
        const qint64 len = qint64(hfs::be64(b.constData() + at + 8));
        parts.insert(tag, b.mid(at + 16, len));
        at += 16 + len;
    }
    return parts;
}

} // namespace

class TestWriteBack : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void writesOnlyForksAndHeadersAfterBackup();
    void journalWithTransactionsMarkedEmpty();
    void refusals_data();
    void refusals();
    void failedWriteIsReported_data();
    void failedWriteIsReported();
};

void TestWriteBack::writesOnlyForksAndHeadersAfterBackup() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/plain-catalog-header-node", dir.path());
    const QByteArray before = readAll(image);
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(before.constData()) + 1024);
    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const QByteArray after = readAll(image);
    QCOMPARE(after.size(), before.size());

    std::vector<Range> allowed{{1024, 1536}, {before.size() - 1024, before.size() - 512}};
    for (const auto *fork : {&h.catalogFile, &h.extentsFile, &h.allocationFile})
        for (const Range &r : forkRanges(*fork, h.blockSize))
            allowed.push_back(r);
    for (qint64 i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        bool inside = false;
        for (const Range &r : allowed)
            inside = inside || (i >= r.from && i < r.to);
        QVERIFY2(inside, qPrintable(QString("byte %1 changed outside the replaced files").arg(i)));
    }

    // The backup holds what was there before the run (the planted block undone).
    const auto parts = backupParts(readAll(dir.path() + "/var/tmp/.KZTTemp/.RebuildBackup"));
    QCOMPARE(parts.value("PRIMARY"), before.mid(1024, 512));
    QCOMPARE(parts.value("ALTERNAT"), before.mid(before.size() - 1024, 512));
    const Range cat = forkRanges(h.catalogFile, h.blockSize).front();
    QVERIFY(parts.value("CATALOG") == before.mid(cat.from, cat.to - cat.from));
    const Range ext = forkRanges(h.extentsFile, h.blockSize).front();
    QVERIFY(parts.value("EXTENTS") == before.mid(ext.from, ext.to - ext.from));
    // The alternate header is the primary's copy.
    QCOMPARE(after.mid(after.size() - 1024, 512), after.mid(1024, 512));
}

void TestWriteBack::journalWithTransactionsMarkedEmpty() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/journaled-catalog-header-node", dir.path());
    const qint64 jh = addJournalTransaction(image);
    QVERIFY(jh > 0);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const QByteArray after = readAll(image).mid(jh, 512);
    QCOMPARE(le32(after.constData() + 8), le32(after.constData() + 16));
    QCOMPARE(le32(after.constData() + 36), journalChecksum(after));
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// A catalog image larger than the catalog file, or a backup that can't be written: the write-back
// reports a failure and writes nothing.
void TestWriteBack::refusals_data() {
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("why");
    QTest::newRow("image larger than its fork") << "larger" << "larger";
    QTest::newRow("backup can't be written") << "backup" << "backup";
    QTest::newRow("no images") << "none" << "";
    QTest::newRow("extents fork over the catalog") << "overlap" << "overlap";
    QTest::newRow("header's extents file over the catalog") << "header" << "over each other";
}

void TestWriteBack::refusals() {
    QFETCH(QString, refusal);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/plain-catalog-header-node", dir.path());
    const RunResult run = runEngine(image, dir.path(), false);
    QVERIFY(run.imagesReady);
    const QByteArray scanned = readAll(image);
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    QString temp = dir.path() + "/var/tmp/.KZTTemp";
    if (refusal == "larger")
        g_rebuildResult.catalogFork = {{g_rebuildResult.catalogFork.front().startBlock, 1}};
    else if (refusal == "backup")
        temp = dir.path() + "/no/such/folder";
    else if (refusal == "overlap")
        g_rebuildResult.extentsFork.front().startBlock = g_rebuildResult.catalogFork.front().startBlock + 1;
    else if (refusal == "header") {
        hfs::HFSPlusForkData f = vib.extentsFile;
        f.extents[0].startBlock = vib.catalogFile.extents[0].startBlock;
        g_rebuildResult.headerForks[hfs::kHFSExtentsFileID] = f;
    } else
        g_rebuildResult.imagesReady = false;
    CatalogWriteBack wb;
    QVERIFY(!wb.OnReplaceCatalogData(geo, temp));
    QVERIFY2(wb.FailureText().contains(why) && !wb.FailureText().isEmpty(), qPrintable(wb.FailureText()));
    QVERIFY(!QFile::exists(dir.path() + "/var/tmp/.KZTTemp/.RebuildBackup") || refusal == "backup");
    QVERIFY(readAll(image) == scanned);
    // The run's one planted block can still be put back.
    QVERIFY(CatalogRebuild::RestorePlantedSector());
    const QByteArray original = readAll(image);
    QVERIFY(original != scanned);
}

void TestWriteBack::failedWriteIsReported_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("failed"); // the write that failed, as the failure names it
    QTest::newRow("first catalog piece") << "damaged/plain-catalog-header-node" << 1 << "catalog file";
    QTest::newRow("an extents piece") << "damaged/plain-catalog-header-node" << 20 << "extents file";
    QTest::newRow("the primary header")
        << "damaged/plain-catalog-header-node" << 16 + 32 + 1 + 1 << "volume headers";
    // Catalog, extents and allocation pieces, the emptied journal header, then the primary header.
    QTest::newRow("the primary header after the journal")
        << "damaged/journaled-catalog-header-node" << 32 + 64 + 1 + 1 + 1 << "volume headers";
    // The rebuild frees the block only the bitmap marked: the allocation file is written with
    // other bits before the header fails, and must come back too.
    QTest::newRow("the primary header after a changed bitmap")
        << "defects/bitmap-extra-block" << 32 + 64 + 1 + 1 << "volume headers";
    // Plain HFS: 16 catalog pieces, 32 extents pieces, the volume bitmap, the master directory blocks.
    QTest::newRow("plain HFS: first catalog piece")
        << "damaged/classic-catalog-header-node" << 1 << "catalog file";
    QTest::newRow("plain HFS: the bitmap")
        << "damaged/classic-catalog-header-node" << 16 + 32 + 1 << "allocation file";
    QTest::newRow("plain HFS: the alternate MDB")
        << "damaged/classic-catalog-header-node" << 16 + 32 + 1 + 2 << "volume headers";
}

// A write that fails ends the write-back as a failure, and the old files come back from the
// backup: the volume is byte for byte as it was before the run (the planted block undone too).
void TestWriteBack::failedWriteIsReported() {
    QFETCH(QString, fixture);
    QFETCH(int, failing);
    QFETCH(QString, failed);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage(fixture, dir.path());
    const bool classic = fixture.contains("classic");
    if (fixture.contains("journaled"))
        QVERIFY(addJournalTransaction(image) > 0);
    const QByteArray original = readAll(image);
    const RunResult run = runEngine(image, dir.path(), false);
    QVERIFY2(run.imagesReady, qPrintable(run.error));
    if (!classic)
        QVERIFY(readAll(image) != original); // the planted lost-data block
    // The old bitmap, and whether the new one differs from it.
    QByteArray oldBitmap;
    if (!classic) {
        const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(original.constData()) + 1024);
        for (const Range &r : forkRanges(h.allocationFile, h.blockSize))
            oldBitmap += original.mid(r.from, r.to - r.from);
        QVERIFY(!oldBitmap.isEmpty());
        if (fixture.startsWith("defects/bitmap"))
            QVERIFY(g_rebuildResult.bitmap != oldBitmap.left(g_rebuildResult.bitmap.size()));
    }
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    CatalogWriteBack wb;
    hfs::setWriteFault(failing);
    const bool ok = wb.OnReplaceCatalogData(geo, dir.path());
    hfs::setWriteFault(0);
    QVERIFY(!ok);
    QVERIFY2(wb.FailureText().startsWith("writing the " + failed) && wb.FailureText().contains("put back"),
             qPrintable(wb.FailureText()));
    QVERIFY(readAll(image) == original);
    QVERIFY(CatalogRebuild::RestorePlantedSector());
    QVERIFY(readAll(image) == original);
    if (!classic)
        QVERIFY(backupParts(readAll(dir.path() + "/.RebuildBackup")).value("ALLOC") == oldBitmap);
}

QTEST_GUILESS_MAIN(TestWriteBack)
#include "tst_writeback.moc"
