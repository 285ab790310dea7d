// The clean-up of the scanned records, on copies of the healthy `plain` volume with one crafted
// fault each: nothing that can be kept is lost, a stale copy never wins, deleted records in free
// nodes stay deleted, and what can't be reached from the root lands in the lost-data folder.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

namespace {

// Breaks a record so that no scan takes it (an unknown record type).
void breakRecord(QByteArray &img, const FoundRecord *r) {
    QVERIFY(r);
    const quint32 kl = hfs::be16(img.constData() + r->offset);
    hfs::put16(img.data() + r->offset + 2 + kl, 0x0099);
}

void renameRecord(QByteArray &img, const FoundRecord *r, const QString &name) {
    QVERIFY(r);
    QCOMPARE(name.size(), r->name.size());
    const quint32 kl = hfs::be16(img.constData() + r->offset);
    const qint64 at = r->type <= 2 ? r->offset + 8 : r->offset + 2 + kl + 10;
    for (int i = 0; i < name.size(); ++i)
        hfs::put16(img.data() + at + 2 * i, name.at(i).unicode());
}

QString lostFolder(const testfix::HfsListing &l) {
    for (const QString &f : l.folders)
        if (f.startsWith("LostData-") && !f.contains('/'))
            return f;
    return QString();
}

} // namespace

class TestCatalogCleanup : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void craftedFault_data();
    void craftedFault();
    void stopPutsPlantedSectorBack();
};

void TestCatalogCleanup::craftedFault_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("file thread missing") << "file thread missing";
    QTest::newRow("folder record lost, thread kept") << "folder record lost";
    QTest::newRow("folder record and thread lost") << "folder lost";
    QTest::newRow("two files with one name") << "duplicate name";
    QTest::newRow("stale and deleted records in a free node") << "free node";
    QTest::newRow("deleted file's blocks reused, no node map") << "reused blocks";
}

void TestCatalogCleanup::craftedFault() {
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QVERIFY(!image.isEmpty());
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QByteArray img = readAll(image);
    const auto recs = findRecords(img);
    QVERIFY(recs.size() > 200);
    // The files of Bulk/set-2 and of set-0 by CNID.
    quint32 set0 = 0, set2 = 0;
    for (const auto &r : recs) {
        if (r.type == 1 && r.name == "set-0")
            set0 = r.cnid;
        if (r.type == 1 && r.name == "set-2")
            set2 = r.cnid;
    }
    QVERIFY(set0 && set2);
    auto child = [&](quint32 parent, quint16 type, const QString &name) -> const FoundRecord * {
        for (const auto &r : recs) {
            if (r.type == type && r.name == name && (type >= 3 ? true : r.parent == parent))
                if (type < 3 || r.parent == parent)
                    return &r;
        }
        return nullptr;
    };
    auto threadOf = [&](quint32 cnid) -> const FoundRecord * {
        for (const auto &r : recs)
            if (r.type >= 3 && r.cnid == cnid)
                return &r;
        return nullptr;
    };

    QStringList expectedMoved; // manifest paths expected under the lost-data folder instead
    if (fault == "file thread missing") {
        const FoundRecord *f = child(set0, 2, "item-3.dat");
        breakRecord(img, threadOf(f->cnid));
    } else if (fault == "folder record lost") {
        breakRecord(img, findRecord(recs, 1, "set-1"));
    } else if (fault == "folder lost") {
        breakRecord(img, findRecord(recs, 1, "set-2"));
        breakRecord(img, threadOf(set2));
        for (auto it = manifest.cbegin(); it != manifest.cend(); ++it)
            if (it.key().startsWith("Bulk/set-2/"))
                expectedMoved << it.key();
    } else if (fault == "duplicate name") {
        const FoundRecord *f = child(set0, 2, "item-1.dat");
        renameRecord(img, threadOf(f->cnid), "item-0.dat");
        renameRecord(img, f, "item-0.dat");
    } else if (fault == "free node") {
        // A copy of the leaf holding set-0's files, put in a node the map says is free, with
        // one file cut short (a stale copy) and one file given an unknown ID and name (a file
        // deleted since).
        const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
        const qint64 catStart = qint64(hfs::be32(vh + 272 + 16)) * 4096;
        const auto *hdr = reinterpret_cast<const uint8_t *>(img.constData()) + catStart;
        quint32 freeNode = 0;
        for (quint32 k = 1; k < hfs::be32(hdr + 36) && !freeNode; ++k)
            if (!(hdr[248 + k / 8] & (0x80 >> (k % 8))))
                freeNode = k;
        QVERIFY(freeNode);
        const FoundRecord *a = child(set0, 2, "item-5.dat");
        const FoundRecord *b = child(set0, 2, "item-6.dat");
        QVERIFY(a && b && a->node == b->node);
        QByteArray copy = img.mid(catStart + qint64(a->node) * 4096, 4096);
        const qint64 aIn = a->offset - catStart - qint64(a->node) * 4096;
        const qint64 bIn = b->offset - catStart - qint64(b->node) * 4096;
        const quint32 akl = hfs::be16(copy.constData() + aIn);
        hfs::put64(copy.data() + aIn + 2 + akl + 88, 3); // logical size 3 instead of 9
        const quint32 bkl = hfs::be16(copy.constData() + bIn);
        hfs::put32(copy.data() + bIn + 2 + bkl + 8, 5000);
        for (int i = 0; i < 5; ++i)
            hfs::put16(copy.data() + bIn + 8 + 2 * i, QString("ghost").at(i).unicode());
        img.replace(catStart + qint64(freeNode) * 4096, 4096, copy);
    } else if (fault == "reused blocks") {
        // A leaf left behind in a free node holds a deleted file ("ghost5.dat", the older CNID)
        // whose blocks now belong to a newer file (item-5.dat, renumbered above every CNID); the
        // header node, and with it the node map, is gone.
        const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
        const qint64 catStart = qint64(hfs::be32(vh + 272 + 16)) * 4096;
        const auto *hdr = reinterpret_cast<const uint8_t *>(img.constData()) + catStart;
        quint32 freeNode = 0;
        for (quint32 k = 1; k < hfs::be32(hdr + 36) && !freeNode; ++k)
            if (!(hdr[248 + k / 8] & (0x80 >> (k % 8))))
                freeNode = k;
        QVERIFY(freeNode);
        const FoundRecord *f = child(set0, 2, "item-5.dat");
        const FoundRecord *t = threadOf(f->cnid);
        QVERIFY(f && t);
        QByteArray copy = img.mid(catStart + qint64(f->node) * 4096, 4096);
        const qint64 in = f->offset - catStart - qint64(f->node) * 4096;
        for (int i = 0; i < 10; ++i)
            hfs::put16(copy.data() + in + 8 + 2 * i, QString("ghost5.dat").at(i).unicode());
        img.replace(catStart + qint64(freeNode) * 4096, 4096, copy);
        const quint32 kl = hfs::be16(img.constData() + f->offset);
        hfs::put32(img.data() + f->offset + 2 + kl + 8, 147);
        hfs::put32(img.data() + t->offset + 2, 147);
        img.replace(catStart, 4096, QByteArray(4096, '\0'));
    }
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QString lost = lostFolder(listing);
    QVERIFY(!lost.isEmpty());

    if (fault == "duplicate name") {
        // Both files stay, one under a name made unique.
        const QString a = manifest.value("Bulk/set-0/item-0.dat").sha256,
                      b = manifest.value("Bulk/set-0/item-1.dat").sha256;
        QStringList hashes;
        for (auto it = listing.files.cbegin(); it != listing.files.cend(); ++it)
            if (it.key().startsWith("Bulk/set-0/item-0.dat"))
                hashes << it->sha256;
        QCOMPARE(hashes.size(), 2);
        QVERIFY(hashes.contains(a) && hashes.contains(b));
        QCOMPARE(listing.files.value("Bulk/set-0/item-0.dat").sha256, a);
    } else {
        for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
            QString path = it.key();
            if (expectedMoved.contains(path))
                path = lost + "/" + path.section('/', -1);
            QVERIFY2(listing.files.contains(path), qPrintable(path + " missing"));
            QCOMPARE(listing.files.value(path).sha256, it->sha256);
        }
        QCOMPARE(listing.files.size(), manifest.size());
    }
    // The new catalog's header: counts of what was written, next CNID above every CNID.
    const QByteArray after = readAll(image);
    const auto newHeader = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(after.constData()) + 1024);
    QCOMPARE(newHeader.fileCount, listing.fileRecords);
    QCOMPARE(newHeader.folderCount, listing.folderRecords);
    quint32 maxId = 0;
    for (const auto &r : findRecords(after))
        maxId = std::max(maxId, r.cnid);
    QVERIFY(newHeader.nextCatalogID > maxId);
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// A stop during the scan ends the run without images, and the one block planted in the old
// catalog is put back: the volume is byte for byte as it was.
void TestCatalogCleanup::stopPutsPlantedSectorBack() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/plain-catalog-header-node", dir.path());
    const QByteArray before = readAll(image);
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    CatalogHeaderInfo = false;
    bStopFlag = false;
    CatalogRebuild engine;
    engine.SetVolume(geo);
    engine.SetFolders(dir.path(), dir.path());
    QVERIFY(engine.OrphanFolder());
    QVERIFY(readAll(image) != before);
    QVERIFY(QFileInfo::exists(dir.path() + "/.CatalogHeaderInfo"));
    bStopFlag = true;
    engine.CatalogScan();
    bStopFlag = false;
    QVERIFY(!engine.ImagesReady());
    QVERIFY(readAll(image) == before);
}

QTEST_GUILESS_MAIN(TestCatalogCleanup)
#include "tst_catalogcleanup.moc"
