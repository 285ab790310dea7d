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
    QTest::newRow("image larger than its fork") << "larger";
    QTest::newRow("backup can't be written") << "backup";
    QTest::newRow("no images") << "none";
}

void TestWriteBack::refusals() {
    QFETCH(QString, refusal);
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
    else
        g_rebuildResult.imagesReady = false;
    CatalogWriteBack wb;
    QVERIFY(!wb.OnReplaceCatalogData(geo, temp));
    QVERIFY(!wb.FailureText().isEmpty());
    QVERIFY(readAll(image) == scanned);
    // The run's one planted block can still be put back.
    QVERIFY(CatalogRebuild::RestorePlantedSector());
    const QByteArray original = readAll(image);
    QVERIFY(original != scanned);
}

void TestWriteBack::failedWriteIsReported_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("failing");
    QTest::newRow("first catalog piece") << "plain-catalog-header-node" << 1;
    QTest::newRow("an extents piece") << "plain-catalog-header-node" << 20;
    QTest::newRow("the primary header") << "plain-catalog-header-node" << 16 + 32 + 1 + 1;
    // Catalog, extents and allocation pieces, the emptied journal header, then the primary header.
    QTest::newRow("the primary header after the journal") << "journaled-catalog-header-node" << 32 + 64 + 1 + 1 + 1;
}

// A write that fails ends the write-back as a failure, and the old files come back from the
// backup: the volume is byte for byte as it was before the run (the planted block undone too).
void TestWriteBack::failedWriteIsReported() {
    QFETCH(QString, fixture);
    QFETCH(int, failing);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/" + fixture, dir.path());
    if (fixture.startsWith("journaled"))
        QVERIFY(addJournalTransaction(image) > 0);
    const QByteArray original = readAll(image);
    const RunResult run = runEngine(image, dir.path(), false);
    QVERIFY(run.imagesReady);
    QVERIFY(readAll(image) != original); // the planted lost-data block
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    CatalogWriteBack wb;
    hfs::setWriteFault(failing);
    const bool ok = wb.OnReplaceCatalogData(geo, dir.path());
    hfs::setWriteFault(0);
    QVERIFY(!ok);
    QVERIFY2(wb.FailureText().contains("put back"), qPrintable(wb.FailureText()));
    QVERIFY(readAll(image) == original);
    QVERIFY(CatalogRebuild::RestorePlantedSector());
    QVERIFY(readAll(image) == original);
}

QTEST_GUILESS_MAIN(TestWriteBack)
#include "tst_writeback.moc"
