// The volume header from the journal, on copies of the journaled fixture whose two headers are
// damaged, with journal transactions written here from the published journal format.
#include "RebuildTestHost.h"
#include "RebuildThread.h"

#include <QSignalSpy>
#include <QtTest>

using namespace rebuildtest;

namespace {

// journaled: journal info block at byte 8192, journal (header + buffer) at byte 12288, 512 KiB.
constexpr qint64 kJib = 8192;
constexpr qint64 kJournal = 12288;
constexpr quint32 kJournalSize = 524288;
constexpr quint32 kJhdrSize = 512;
constexpr quint32 kBlhdrSize = 16384;

void putLe16(char *p, quint16 v) { p[0] = char(v); p[1] = char(v >> 8); }
void putLe32(char *p, quint32 v) { for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * i)); }
void putLe64(char *p, quint64 v) { for (int i = 0; i < 8; ++i) p[i] = char(v >> (8 * i)); }

int calcChecksum(const unsigned char *ptr, int len)
{
    int cksum = 0;
    for (int i = 0; i < len; ++i, ++ptr)
        cksum = int((unsigned(cksum) << 8) ^ unsigned(cksum + *ptr));
    return ~cksum;
}

struct Block {
    quint64 bnum;
    QByteArray data; // a multiple of 512 bytes
};

// Writes a journal with one transaction of the given block lists (in chain order) and marks the
// journal as initialised in its info block.
void writeJournal(Host &host, const QList<QList<Block>> &lists, quint32 jhdrSize = kJhdrSize)
{
    QByteArray journal;
    for (const QList<Block> &list : lists) {
        QByteArray blhdr(kBlhdrSize, 0);
        quint32 used = kBlhdrSize;
        for (const Block &b : list)
            used += quint32(b.data.size());
        putLe16(blhdr.data(), kBlhdrSize / 16 - 1); // max_blocks 1023
        putLe16(blhdr.data() + 2, quint16(list.size() + 1));
        putLe32(blhdr.data() + 4, used);
        putLe32(blhdr.data() + 16 + 12, &list == &lists.last() ? 0 : 1); // binfo[0].next
        for (int i = 0; i < list.size(); ++i) {
            char *e = blhdr.data() + 16 + 16 * (i + 1);
            putLe64(e, list[i].bnum);
            putLe32(e + 8, quint32(list[i].data.size()));
        }
        putLe32(blhdr.data() + 8, quint32(calcChecksum(reinterpret_cast<const unsigned char *>(blhdr.constData()), 32)));
        journal += blhdr;
        for (const Block &b : list)
            journal += b.data;
    }
    QByteArray jh(int(jhdrSize), 0);
    putLe32(jh.data(), 0x4a4e4c78);
    putLe32(jh.data() + 4, 0x12345678);
    putLe64(jh.data() + 8, jhdrSize);
    putLe64(jh.data() + 16, jhdrSize + quint64(journal.size()));
    putLe64(jh.data() + 24, kJournalSize);
    putLe32(jh.data() + 32, kBlhdrSize);
    putLe32(jh.data() + 40, jhdrSize);
    putLe32(jh.data() + 36, quint32(calcChecksum(reinterpret_cast<const unsigned char *>(jh.constData()), 44)));
    host.writeImage(kJournal, jh + journal);

    QByteArray jib = host.readImage(kJib, 4);
    hfs::put32(jib.data(), 1); // journal in the file system, initialised
    host.writeImage(kJib, jib);
}

// Bytes this process has read so far (every read of the volume among them).
quint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toULongLong();
    return 0;
}

void prepare(RebuildThread &t, Host &host)
{
    m_pSelectedDrive = host.drive;
    t.m_strDestinationPath = host.tempFolder;
    t.CleanList();
    t.InitialSettings();
}

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void headerFromJournal_data();
    void headerFromJournal();
    void headerFromJournalOn4096ByteSectors();
    void fallbackWithoutCopy_data();
    void fallbackWithoutCopy();
    void craftedJournalReadAFewTimes_data();
    void craftedJournalReadAFewTimes();

private:
    QByteArray m_header;   // journaled's healthy primary header
    QByteArray m_block0;   // its first 4096 bytes
};

void TestJournal::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    Host host;
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    m_header = host.readImage(1024, 512);
    m_block0 = host.readImage(0, 4096);
    QCOMPARE(m_header.left(2), QByteArray("H+"));
    QCOMPARE(hfs::be32(m_header.constData() + 12), 2u); // journal info block number
}

enum Expect { RestoredOriginal, RestoredVariant, NothingWritten };

void TestJournal::headerFromJournal_data()
{
    QTest::addColumn<int>("journalCase");
    QTest::addColumn<int>("expect");
    QTest::newRow("copy at block 2 in a later list") << 0 << int(RestoredOriginal);
    QTest::newRow("copy inside journaled block 0") << 1 << int(RestoredOriginal);
    QTest::newRow("two copies: the later list wins") << 2 << int(RestoredVariant);
    QTest::newRow("copy only in the oldest list is not used") << 3 << int(NothingWritten);
    QTest::newRow("copy that doesn't fit the volume") << 4 << int(NothingWritten);
    QTest::newRow("damaged headers still name the journal") << 5 << int(RestoredOriginal);
}

// Both headers zeroed; the journal holds the header. The copy is checked and written over the
// primary and the alternate header, and nothing else of the volume changes.
void TestJournal::headerFromJournal()
{
    QFETCH(int, journalCase);
    QFETCH(int, expect);

    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    const qint64 altAt = host.imageSize() - 1024;
    QByteArray damaged(512, 0);
    if (journalCase == 5) {
        damaged = m_header; // signature and journal info block kept, block total wrong
        hfs::put32(damaged.data() + 44, 5000);
    }
    host.writeImage(1024, damaged);
    host.writeImage(altAt, damaged);

    QByteArray variant = m_header;
    hfs::put32(variant.data() + 68, 0x7777); // another write count
    QByteArray misfit = m_header;
    hfs::put32(misfit.data() + 44, 4000);   // a block total that isn't this volume's

    const Block dummy{100, QByteArray(512, 'x')};
    QList<QList<Block>> lists;
    switch (journalCase) {
    case 0: lists = {{dummy}, {Block{2, m_header}}}; break;
    case 1: lists = {{dummy}, {Block{0, m_block0}}}; break;
    case 2: lists = {{dummy}, {Block{2, m_header}}, {Block{2, variant}}}; break;
    case 3: lists = {{Block{2, m_header}}, {dummy}}; break;
    case 4: lists = {{dummy}, {Block{2, misfit}}}; break;
    case 5: lists = {{dummy}, {Block{2, m_header}}}; break;
    }
    writeJournal(host, lists);
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    QSignalSpy notVerify(&t, &RebuildThread::NotVerifyOk);
    QSignalSpy copied(&t, &RebuildThread::ColorChangeY);
    prepare(t, host);
    const bool ok = t.FillAllStructureTypes();
    const QByteArray after = host.imageBytes();
    QVERIFY(!t.WriteFailed());

    if (expect == NothingWritten) {
        QVERIFY(ok);
        QCOMPARE(after, before);
        QVERIFY(!First_Catalog_extent);
        return;
    }
    const QByteArray want = expect == RestoredOriginal ? m_header : variant;
    QVERIFY(ok);
    QCOMPARE(after.mid(1024, 512), want);
    QCOMPARE(after.mid(altAt, 512), want);
    QCOMPARE(changedSectors(before, after), (QList<qint64>{2, altAt / 512}));
    QVERIFY(bJournaledVolume);
    QCOMPARE(notVerify.count(), 0);
    QCOMPARE(copied.count(), 1); // one copy of journal sectors
    QVERIFY(t.m_bJournalCopyMissing == false);
    QCOMPARE(vib.totalBlocks, 8192u);
    QCOMPARE(hfs::be32(m_header.constData() + 272 + 16), First_Catalog_extent ? First_Catalog_extent->startBlock : 0u);
    QCOMPARE(m_dwCatalogFileNodeSize, 8192u);
    // The block lists were followed in chain order.
    QCOMPARE(t.m_listBlockListSectors.size(), lists.size());
    QCOMPARE(t.m_listBlockListSectors.first(), (kJournal + kJhdrSize) / 512);
}

// A disk of 4096-byte sectors: the journal counts in 4096-byte sectors, the header's block is
// journaled block 0, and the header lies at byte 1024 inside it, not at a sector's start.
void TestJournal::headerFromJournalOn4096ByteSectors()
{
    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    const qint64 altAt = host.imageSize() - 1024;
    host.writeImage(1024, QByteArray(512, 0));
    host.writeImage(altAt, QByteArray(512, 0));
    writeJournal(host, {{Block{100, QByteArray(4096, 'x')}}, {Block{0, m_block0}}}, 4096);
    host.describe(4096);
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    prepare(t, host);
    QVERIFY(t.FillAllStructureTypes());
    const QByteArray after = host.imageBytes();
    QCOMPARE(after.mid(1024, 512), m_header);
    QCOMPARE(after.mid(altAt, 512), m_header);
    QCOMPARE(changedSectors(before, after), (QList<qint64>{2, altAt / 512}));
    QCOMPARE(int(t.m_wSectorsPerBlock), 1);
    QVERIFY(First_Catalog_extent);
}

void TestJournal::fallbackWithoutCopy_data()
{
    QTest::addColumn<bool>("keepSignature");
    QTest::addColumn<QByteArray>("verifier");
    QTest::addColumn<bool>("restored");
    QTest::addColumn<int>("notVerifyOk");

    QTest::newRow("headers zeroed, verifier quiet") << false << QByteArray("Checking file system\n") << false << 0;
    QTest::newRow("headers zeroed, verifier reports the block count")
        << false << QByteArray("Invalid number of allocation blocks\n") << false << 1;
    QTest::newRow("wrong block totals, verifier quiet") << true << QByteArray("Checking file system\n") << true << 0;
    QTest::newRow("wrong block totals, verifier reports the block count")
        << true << QByteArray("   Invalid number of allocation blocks\n") << false << 1;
}

// No header in the journal (the fixture's journal was never initialised): the fallback stamps
// the block total onto a header that has an HFS Plus signature, checks the result like any other
// header and writes it over the two header positions only; with nothing to stamp, or when the
// verifier reports the block count, nothing is written.
void TestJournal::fallbackWithoutCopy()
{
    QFETCH(bool, keepSignature);
    QFETCH(QByteArray, verifier);
    QFETCH(bool, restored);
    QFETCH(int, notVerifyOk);

    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; FILESYSTEM DIRTY\n");
    host.setFake("verify.txt", verifier);
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    const qint64 altAt = host.imageSize() - 1024;
    QByteArray damaged(512, 0);
    if (keepSignature) {
        damaged = m_header;
        hfs::put32(damaged.data() + 44, 5000);
    }
    host.writeImage(1024, damaged);
    host.writeImage(altAt, damaged);
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    QSignalSpy notVerify(&t, &RebuildThread::NotVerifyOk);
    prepare(t, host);
    QVERIFY(t.FillAllStructureTypes());
    const QByteArray after = host.imageBytes();
    QCOMPARE(notVerify.count(), notVerifyOk);
    QVERIFY(host.calls().contains("fsck_hfs -q /dev/disk2"));

    if (!restored) {
        QCOMPARE(after, before);
        QVERIFY(!First_Catalog_extent);
        return;
    }
    QCOMPARE(after.mid(1024, 512), m_header);
    QCOMPARE(after.mid(altAt, 512), m_header);
    QCOMPARE(changedSectors(before, after), (QList<qint64>{2, altAt / 512}));
    QVERIFY(First_Catalog_extent);
}


void TestJournal::craftedJournalReadAFewTimes_data()
{
    QTest::addColumn<quint32>("blhdrSize");
    QTest::newRow("block lists of 64 KiB") << quint32(64 << 10);
    QTest::newRow("block lists of 16 MiB") << quint32(16 << 20);
}

// A 64 MiB volume whose two headers are lost, with a journal over the rest of it in which every
// sector after the journal header is a block list header that says it uses one sector: the
// search finds no header copy, writes nothing, and reads the volume a few times at most (not
// once a block list).
void TestJournal::craftedJournalReadAFewTimes()
{
    QFETCH(quint32, blhdrSize);
    constexpr qint64 kVolume = qint64(64) << 20;
    const quint64 journalSize = quint64(kVolume - kJournal - 4096);
    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    QByteArray img = host.readImage(0, kJournal);
    img.replace(1024, 512, QByteArray(512, 0));
    hfs::put32(img.data() + kJib, 1); // journal in the file system, initialised
    hfs::put64(img.data() + kJib + 36, quint64(kJournal));
    hfs::put64(img.data() + kJib + 44, journalSize);
    QByteArray jh(512, 0);
    putLe32(jh.data(), 0x4a4e4c78);
    putLe32(jh.data() + 4, 0x12345678);
    putLe64(jh.data() + 8, 512);
    putLe64(jh.data() + 16, journalSize);
    putLe64(jh.data() + 24, journalSize);
    putLe32(jh.data() + 32, blhdrSize);
    putLe32(jh.data() + 40, 512);
    img += jh;
    QByteArray list(512, 0);
    list[0] = char(0xFF);
    list[1] = char(0x03);
    putLe16(list.data() + 2, 0xFFFF);
    putLe32(list.data() + 4, 512);
    while (img.size() < kJournal + qint64(journalSize))
        img += list;
    img += QByteArray(int(kVolume - img.size()), 0);
    {
        QFile f(host.image);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(img), kVolume);
    }
    host.describe();

    RebuildThread t;
    prepare(t, host);
    const quint64 before = bytesRead();
    QVERIFY(t.FillAllStructureTypes());
    const quint64 read = bytesRead() - before;
    QVERIFY(t.m_bJournalCopyMissing);
    QCOMPARE(t.m_listBlockListSectors.size(), qsizetype(journalSize / 512 - 1));
    QVERIFY(host.imageBytes() == img);
    QVERIFY2(read <= quint64(4 * kVolume), qPrintable(QString("%1 MiB read").arg(read >> 20)));
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
