// The HFS+ format helpers: header parsing on a real image and the case-folding key order.
#include "HfsFormat.h"
#include "TestFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestHfsFormat : public QObject {
    Q_OBJECT
private slots:
    void volumeHeaderOfRealImage();
    void foldedOrder_data();
    void foldedOrder();
};

void TestHfsFormat::volumeHeaderOfRealImage()
{
    QTemporaryDir dir;
    const QString img = testfix::decompressImage("volumes/plain", dir.path());
    QVERIFY(!img.isEmpty());
    QFile f(img);
    QVERIFY(f.open(QIODevice::ReadOnly));
    f.seek(1024);
    const QByteArray raw = f.read(512);
    const hfs::HFSPlusVolumeHeader vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(raw.constData()));
    QCOMPARE(vh.signature, hfs::kHFSPlusSigWord);
    QCOMPARE(vh.blockSize, 4096u);
    QCOMPARE(quint64(vh.totalBlocks) * vh.blockSize, quint64(f.size()));
    QCOMPARE(vh.fileCount, 106u); // the manifest's files, the symbolic link and the hard link's indirect node
    uint8_t back[512];
    hfs::writeVolumeHeader(vh, back);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(back), 512), raw);
}

void TestHfsFormat::foldedOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("folded");
    QTest::addColumn<int>("binary");
    QTest::newRow("case ignored") << "case.txt" << "CASE.txt" << 0 << 1;
    QTest::newRow("prefix first") << "abc" << "abcd" << -1 << -1;
    QTest::newRow("letters after digits") << "Zeta" << "alpha" << 1 << -1;
    QTest::newRow("ignorable skipped") << QString("ab") + QChar(0x200D) + "c" << "abc" << 0 << 1;
    QTest::newRow("greek folds") << QString(QChar(0x0391)) << QString(QChar(0x03B1)) << 0 << -1;
    QTest::newRow("cyrillic folds") << QString(QChar(0x0416)) << QString(QChar(0x0436)) << 0 << -1;
    QTest::newRow("fullwidth folds") << QString(QChar(0xFF21)) << QString(QChar(0xFF41)) << 0 << -1;
    QTest::newRow("nul sorts last") << QString(QChar(0)) << "z" << 1 << -1;
    QTest::newRow("japanese unchanged") << QString::fromUtf8("日本") << QString::fromUtf8("日本語") << -1 << -1;
}

void TestHfsFormat::foldedOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, folded);
    QFETCH(int, binary);
    auto ua = reinterpret_cast<const uint16_t *>(a.utf16());
    auto ub = reinterpret_cast<const uint16_t *>(b.utf16());
    QCOMPARE(hfs::compareCatalogKeys(2, ua, a.size(), 2, ub, b.size(), false), folded);
    QCOMPARE(hfs::compareCatalogKeys(2, ua, a.size(), 2, ub, b.size(), true), binary);
    QCOMPARE(hfs::compareCatalogKeys(1, ua, a.size(), 2, ub, b.size(), false), -1);
}

QTEST_GUILESS_MAIN(TestHfsFormat)
#include "tst_hfsformat.moc"
