// B-tree header nodes that declare a node size other than their tree's: the engine judges a
// header node only by the bytes it read (a declared size larger than its buffer once read past
// it), falls back on the size the nodes show, and brings every file back.
#include "CatalogTestVolume.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace catalogtest;

class TestHeaderBounds : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void declaredNodeSize_data();
    void declaredNodeSize();
};

void TestHeaderBounds::declaredNodeSize_data() {
    QTest::addColumn<int>("forkAt"); // the tree's fork data in the volume header
    QTest::addColumn<int>("declared");
    // plain's trees: extents and catalog nodes of 4096 bytes, attributes nodes of 8192.
    const struct {
        const char *tree;
        int at, own;
    } trees[] = {{"extents", 192, 4096}, {"catalog", 272, 4096}, {"attributes", 352, 8192}};
    for (const auto &t : trees)
        for (int size : {4096, 8192, 16384, 32768, 65535})
            if (size != t.own)
                QTest::addRow("%s header says %d", t.tree, size) << t.at << size;
}

void TestHeaderBounds::declaredNodeSize() {
    QFETCH(int, forkAt);
    QFETCH(int, declared);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QVERIFY(!image.isEmpty());
    QByteArray img = readAll(image);
    const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
    const qint64 header = qint64(hfs::be32(vh + forkAt + 16)) * hfs::be32(vh + 40);
    const quint16 own = hfs::be16(img.constData() + header + 32);
    QVERIFY(own != declared);
    hfs::put16(img.data() + header + 32, quint16(declared));
    QFile f(image);
    QVERIFY(f.open(QIODevice::ReadWrite));
    f.seek(header + 32);
    f.write(img.mid(header + 32, 2));
    f.close();

    const RunResult r = runEngine(image, dir.path() + "/host");
    QVERIFY2(r.written, qPrintable(r.error));
    const hfscheck::CheckReport rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.mid(0, 10).join("\n")));
}

QTEST_GUILESS_MAIN(TestHeaderBounds)
#include "tst_headerbounds.moc"
