// The HFS+ format helpers: header parsing on a real image, the case-folding key order, and raw
// volume access (range checks, whole-sector transfers, the write fault hook).
#include "HfsFormat.h"
#include "HfsNames.h"
#include "RawVolume.h"
#include "TestFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Checks the hfs helpers against known answers, one topic to a test. Each _data method supplies
// the rows for the test of the same name, which Qt runs once for each row. The raw volume tests
// build their own file through PatternDisk, write through the volume and compare the file with an
// expected copy in memory. The write observer and the write fault are set through free functions,
// not on a volume, so the test that sets one also clears it.
class TestHfsFormat : public QObject {
    Q_OBJECT
private slots:
    void volumeHeaderOfRealImage();
    void foldedOrder_data();
    void foldedOrder();
    void legacyDecompositions_data();
    void legacyDecompositions();
    void dotNames();
    void rawVolumeWholeSectors();
    void rawVolumeWriteFault();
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
    // The image is a bare volume with no partition map, so its blocks must account for the whole
    // file. Widening before the multiplication keeps sizes from 4 GiB up from wrapping.
    QCOMPARE(quint64(vh.totalBlocks) * vh.blockSize, quint64(f.size()));
    QCOMPARE(vh.fileCount, 106u); // the manifest's files, the symbolic link and the hard link's indirect node
    // Left uninitialized on purpose of the comparison: the result matches only if the writer fills
    // all 512 bytes and the parsed header kept every field.
    uint8_t back[512];
    hfs::writeVolumeHeader(vh, back);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(back), 512), raw);
}

void TestHfsFormat::legacyDecompositions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fixed"); // empty: the verifier takes the name as it is
    auto u = [](std::initializer_list<char16_t> units) { return QString::fromStdU16String(std::u16string(units)); };
    QTest::newRow("plain name") << "report.txt" << "";
    QTest::newRow("decomposed accent in order") << u({'e', 0x0301, 'x'}) << "";
    QTest::newRow("character decomposed since") << u({'a', 0x01F8, 'b'}) << u({'a', 'N', 0x0300, 'b'});
    QTest::newRow("into three units") << u({0x022A}) << u({'O', 0x0308, 0x0304});
    QTest::newRow("old tonos") << u({0x0391, 0x030D, 'x'}) << u({0x0391, 0x0301, 'x'});
    QTest::newRow("sequence that became one character") << u({0x09AC, 0x09BC}) << u({0x09B0});
    QTest::newRow("two units must follow") << u({0x0FB2, 0x0F80, 0x0F71, 'z'}) << u({0x0F77, 'z'});
    QTest::newRow("half a sequence") << u({0x0FB2, 0x0F80, 'z'}) << "";
    // Marks after a base letter are ordered by combining class: U+0327 has class 202 and goes
    // before U+0301 with class 230.
    QTest::newRow("marks out of order") << u({'c', 0x0301, 0x0327}) << u({'c', 0x0327, 0x0301});
    // U+0323 (class 220) moves to the front, while the two marks of class 230 keep their order, so
    // the sort must be stable.
    QTest::newRow("three marks") << u({'a', 0x0301, 0x0308, 0x0323}) << u({'a', 0x0323, 0x0301, 0x0308});
    QTest::newRow("marks of another run") << u({'a', 0x0301, 'b', 0x0327}) << "";
    QTest::newRow("kana voicing mark after an accent") << u({'a', 0x0301, 0x3099}) << u({'a', 0x3099, 0x0301});
    // The name has 254 + 1 = 255 units and the rewrite would make 256, more than an HFS+ name
    // holds, so no fix is given.
    QTest::newRow("rewrite past 255 units") << QString(254, QChar('x')) + u({0x01F8}) << "";
}

// The names the verifier calls illegal for their decomposition, and the names its repair gives.
void TestHfsFormat::legacyDecompositions()
{
    QFETCH(QString, name);
    QFETCH(QString, fixed);
    std::u16string out;
    // An empty expectation stands for a false return, and then nothing is required of out.
    QCOMPARE(hfs::fixLegacyDecomposition(name.toStdU16String(), &out), !fixed.isEmpty());
    if (!fixed.isEmpty())
        QCOMPARE(QString::fromStdU16String(out), fixed);
}

void TestHfsFormat::dotNames()
{
    QVERIFY(hfs::isDotName(u".") && hfs::isDotName(u"..") && !hfs::isDotName(u"...") && !hfs::isDotName(u".a"));
    // Attempt 0 has no suffix; attempt n adds the character '0' + n - 1. Attempt 79 gives 48 + 78
    // = 126, which is '~', and from 80 on an empty name says that the candidates have run out.
    QVERIFY(hfs::dotNameCandidate(true, 0) == u"dot\r");
    QVERIFY(hfs::dotNameCandidate(false, 1) == u"dotdot\r0");
    QVERIFY(hfs::dotNameCandidate(true, 79) == u"dot\r~");
    QVERIFY(hfs::dotNameCandidate(true, 80).empty());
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
    // The folded order passes over U+200D and finds equal names; the binary order compares 0x200D
    // with 'c' (0x63) and answers 1.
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
    // The lower parent decides before the names are looked at, so each row gives -1, even those
    // whose names compare as 1.
    QCOMPARE(hfs::compareCatalogKeys(1, ua, a.size(), 2, ub, b.size(), false), -1);
}

namespace {

// A file of `sectors` sectors of 4096 bytes, every byte set from its position, opened whole for
// writing; `bytes` stays empty when it can't be made.
struct PatternDisk {
    QTemporaryDir dir;
    hfs::RawVolume v;
    QByteArray bytes;

    explicit PatternDisk(int sectors)
    {
        QByteArray made(sectors * 4096, '\0');
        // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding the sector
        // number tells them apart: byte 0 is 0 and byte 4096 is 1.
        for (int i = 0; i < made.size(); ++i)
            made[i] = char(i * 7 + i / 4096);
        QFile f(path());
        // The flush puts the pattern into the file before the volume opens it, as f is still open
        // and may hold buffered data.
        if (f.open(QIODevice::WriteOnly) && f.write(made) == made.size() && f.flush()
            && v.open(QFile::encodeName(path()).constData(), true))
            bytes = made;
    }
    QString path() const { return dir.filePath("disk"); }
    QByteArray now() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

} // namespace

// A volume of three 4096-byte sectors from the file's second sector: pieces of sectors are read
// and written back whole, nothing outside the written bytes changes, and no transfer leaves the
// volume's range.
void TestHfsFormat::rawVolumeWholeSectors()
{
    PatternDisk d(5);
    QVERIFY(!d.bytes.isEmpty());
    hfs::RawVolume &v = d.v;
    QByteArray expect = d.bytes;
    QCOMPARE(v.fileSize(), quint64(expect.size()));
    v.setRange(4096, 3 * 4096);
    v.setSectorSize(4096);

    QList<QPair<quint64, quint64>> writes;
    // The observer refers to the local list, so it is removed before the first check that could
    // leave the function.
    hfs::setWriteObserver([&](uint64_t pos, uint64_t len) { writes.append({pos, len}); });
    const QByteArray piece(10, 'a'), run(4096, 'b');
    // Ten bytes from 4090 cover the last 6 of one sector and the first 4 of the next, so two whole
    // sectors are written, at file positions 4096 and 8192.
    const bool wrotePiece = v.write(4090, piece.constData(), quint64(piece.size()));
    const bool wroteRun = v.write(2 * 4096, run.constData(), 4096); // the last sector, whole
    const bool wroteTail = v.write(4096 + 4000, run.constData(), 96); // the middle sector's end
    // This would end at 12284 + 10 = 12294, beyond the range of 12288 bytes. It must be refused
    // whole: the observer's list has no entry for it.
    const bool pastEnd = v.write(3 * 4096 - 4, piece.constData(), quint64(piece.size()));
    hfs::setWriteObserver({});
    QVERIFY(wrotePiece && wroteRun && wroteTail && !pastEnd);
    const QList<QPair<quint64, quint64>> sectors{{4096, 4096}, {8192, 4096}, {12288, 4096}, {8192, 4096}};
    QCOMPARE(writes, sectors);
    expect.replace(4096 + 4090, 10, piece);
    expect.replace(3 * 4096, 4096, run);
    expect.replace(2 * 4096 + 4000, 96, run.left(96));
    QCOMPARE(d.now(), expect);

    char got[12];
    // The 12 bytes are one untouched byte, the ten written ones and another untouched byte, read
    // across the sector boundary.
    QVERIFY(v.read(4089, got, sizeof got));
    QCOMPARE(QByteArray(got, sizeof got), expect.mid(4096 + 4089, sizeof got));
    QVERIFY(!v.read(3 * 4096 - 4, got, sizeof got));
    // The buffer still held the earlier read, so zeros here show that a failed read clears it.
    QCOMPARE(QByteArray(got, sizeof got), QByteArray(sizeof got, '\0'));
}

// The n-th write fails without writing; a sticky fault fails every write after it too.
void TestHfsFormat::rawVolumeWriteFault()
{
    PatternDisk d(1);
    QVERIFY(!d.bytes.isEmpty());
    auto writes = [&](int n, bool sticky, char c) {
        hfs::setWriteFault(n, sticky);
        QString made;
        for (quint64 pos = 0; pos < 4; ++pos)
            made += d.v.write(pos, &c, 1) ? '+' : '-';
        hfs::setWriteFault(0);
        return made;
    };
    QCOMPARE(writes(2, false, 'a'), QStringLiteral("+-++"));
    QCOMPARE(writes(2, true, 'b'), QStringLiteral("+---"));
    // Byte 0 was written by both runs, byte 1 by neither, and bytes 2 and 3 only by the first,
    // since the sticky fault stopped the second.
    QCOMPARE(d.now(), QByteArray("b") + d.bytes.mid(1, 1) + "aa" + d.bytes.mid(4));
    QCOMPARE(writes(0, true, 'c'), QStringLiteral("++++"));
}

QTEST_GUILESS_MAIN(TestHfsFormat)
#include "tst_hfsformat.moc"
