// Loading, checking and restoring the volume header on real fixture images.
#include "RebuildTestHost.h"
#include "RebuildThread.h"

#include <QtTest>

using namespace rebuildtest;

namespace {

uint32_t be32at(const QByteArray &b, int off)
{
    return hfs::be32(b.constData() + off);
}

QList<QPair<uint32_t, uint32_t>> listOf(const ExtentInfo *e)
{
    QList<QPair<uint32_t, uint32_t>> out;
    for (; e; e = e->next)
        out.append({e->startBlock, e->blockCount});
    return out;
}

// Makes `t` ready for direct calls on the host's volume, as run() would.
void prepare(RebuildThread &t, Host &host)
{
    m_pSelectedDrive = host.drive;
    t.m_strDestinationPath = host.tempFolder;
    t.CleanList();
    t.InitialSettings();
}

} // namespace

class TestVolumeHeader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void headerChecks_data();
    void headerChecks();
    void blockTotalFromVolumeSize();
    void restoresPrimaryFromAlternate_data();
    void restoresPrimaryFromAlternate();
    void alternateFailingChecksIsNotWritten();
    void volumeInsideDisk();
    void failedWriteIsReported();
    void rawAccessStaysInsideTheVolume();
    void stampedHeaderKeepsItsBlockSize();
    void hfsAndWrapperAreNotTouched();

private:
    QByteArray m_plainHeader; // the healthy plain image's primary header
};

void TestVolumeHeader::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    Host host;
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    m_plainHeader = host.readImage(1024, 512);
    QCOMPARE(m_plainHeader.left(2), QByteArray("H+"));
}

// Each case patches the healthy primary header of plain (offset, 32-bit value) and says whether
// the header still passes.
void TestVolumeHeader::headerChecks_data()
{
    QTest::addColumn<QList<int>>("offsets");
    QTest::addColumn<QList<uint>>("values");
    QTest::addColumn<bool>("passes");

    QTest::newRow("healthy") << QList<int>{} << QList<uint>{} << true;
    QTest::newRow("block total one too many") << QList<int>{44} << QList<uint>{4097} << false;
    QTest::newRow("block size not a power of two") << QList<int>{40} << QList<uint>{3000} << false;
    QTest::newRow("block size below a sector") << QList<int>{40} << QList<uint>{256} << false;
    // allocation fork: totalBlocks at 124, first extent count at 132
    QTest::newRow("allocation extents don't add up") << QList<int>{132} << QList<uint>{2} << false;
    QTest::newRow("extents file without blocks") << QList<int>{204} << QList<uint>{0} << false;
    QTest::newRow("catalog without blocks") << QList<int>{284} << QList<uint>{0} << false;
    QTest::newRow("catalog extent past the volume") << QList<int>{288} << QList<uint>{4090} << false;
    // A volume without an attributes file is a sound volume.
    QTest::newRow("no attributes file")
        << QList<int>{356, 360, 364, 368, 372} << QList<uint>{0, 0, 0, 0, 0} << true;
    QTest::newRow("attributes extents don't add up") << QList<int>{372} << QList<uint>{31} << false;
    QTest::newRow("startup fork without extents") << QList<int>{444} << QList<uint>{3} << false;
}

void TestVolumeHeader::headerChecks()
{
    QFETCH(QList<int>, offsets);
    QFETCH(QList<uint>, values);
    QFETCH(bool, passes);

    Host host;
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    QByteArray h = m_plainHeader;
    for (int i = 0; i < offsets.size(); ++i)
        hfs::put32(h.data() + offsets[i], values[i]);
    host.writeImage(1024, h);
    host.describe();

    RebuildThread t;
    prepare(t, host);
    QCOMPARE(t.FillVIBAndVerify(1024), passes);
    // What was read is in vib, in host order, with the fork sizes recomputed.
    QCOMPARE(vib.totalBlocks, be32at(h, 44));
    QCOMPARE(vib.catalogFile.logicalSize, uint64_t(vib.catalogFile.totalBlocks) * vib.blockSize);
    if (passes)
        QCOMPARE(m_dwCatalogFileNodeSize, 4096u); // plain's catalog nodes, from its header node
}

// Check 1 takes the volume's size: a volume one sector short of its last block still passes.
void TestVolumeHeader::blockTotalFromVolumeSize()
{
    Host host;
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    QFile::resize(host.image, qint64(1000007) * 512);
    for (uint32_t total : {125001u, 125000u, 125002u}) {
        QByteArray h = m_plainHeader;
        hfs::put32(h.data() + 44, total);
        host.writeImage(1024, h);
        host.describe();
        RebuildThread t;
        prepare(t, host);
        QCOMPARE(t.FillVIBAndVerify(1024), total != 125002u);
    }
}

void TestVolumeHeader::restoresPrimaryFromAlternate_data()
{
    QTest::addColumn<uint>("sectorSize");
    QTest::newRow("512-byte sectors") << 512u;
    QTest::newRow("4096-byte sectors") << 4096u;
}

// plain-primary-header: the primary header is zeroed, the alternate is intact. The alternate is
// checked and written over the primary, and nothing else of the volume changes.
void TestVolumeHeader::restoresPrimaryFromAlternate()
{
    QFETCH(uint, sectorSize);
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-primary-header").isEmpty());
    host.describe(sectorSize);
    const QByteArray before = host.imageBytes();
    const QByteArray alternate = before.mid(before.size() - 1024, 512);
    QCOMPARE(before.mid(1024, 512), QByteArray(512, 0));

    RebuildThread t;
    prepare(t, host);
    QVERIFY(t.FillAllStructureTypes());
    QVERIFY(!t.WriteFailed());

    const QByteArray after = host.imageBytes();
    QCOMPARE(after.mid(1024, 512), alternate);
    QCOMPARE(changedSectors(before, after), QList<qint64>{2});
    // No tool was needed for it.
    QVERIFY(host.calls().isEmpty());

    // The restored header has the healthy volume's layout; only the alternate's own stale
    // fields (mount version, dates, counts, free blocks, next ID, write count) differ.
    for (int off : {0, 4, 12, 16, 40, 44})
        QCOMPARE(be32at(after.mid(1024, 512), off), be32at(m_plainHeader, off));
    QCOMPARE(after.mid(1024 + 112, 400), m_plainHeader.mid(112, 400));

    // vib holds it, in host order.
    QByteArray vibRaw(reinterpret_cast<const char *>(&vib), 512);
    Convert_Vib(reinterpret_cast<unsigned char *>(vibRaw.data()));
    QCOMPARE(vibRaw.left(112), alternate.left(112));
    QCOMPARE(vib.blockSize, 4096u);
    QCOMPARE(t.BlockSize(), 4096u);
    QCOMPARE(int(t.m_wSectorsPerBlock), int(4096 / sectorSize));

    // The four fork extent lists, in header order; no startup list.
    QCOMPARE(listOf(First_Allocation_Extents), (QList<QPair<uint32_t, uint32_t>>{{1, 1}}));
    QCOMPARE(listOf(First_ExtentFile_extent), (QList<QPair<uint32_t, uint32_t>>{{2, 32}}));
    QCOMPARE(listOf(First_Catalog_extent), (QList<QPair<uint32_t, uint32_t>>{{386, 32}}));
    QCOMPARE(listOf(m_pFirstAttribute_extent), (QList<QPair<uint32_t, uint32_t>>{{34, 32}}));
    QCOMPARE(t.SectorOfBlock(386), qint64(386) * (4096 / sectorSize));
}

// An alternate that fails the checks is not written, and without a journal the lists stay empty.
void TestVolumeHeader::alternateFailingChecksIsNotWritten()
{
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-primary-header").isEmpty());
    const qint64 altAt = host.imageSize() - 1024;
    QByteArray alt = host.readImage(altAt, 512);
    hfs::put32(alt.data() + 44, 9999); // wrong block total
    host.writeImage(altAt, alt);
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    prepare(t, host);
    // fsck_hfs prints no quick-check line: the journal path ends the load.
    QVERIFY(!t.FillAllStructureTypes());
    QCOMPARE(host.imageBytes(), before);
    QVERIFY(!First_Catalog_extent);
    QVERIFY(!First_Allocation_Extents);
    QVERIFY(bJournaledVolume);
}

// A volume that starts inside its disk (partition 2 of disk-gpt holds plain at sector 18432):
// positions count from the disk's start, and only the volume's own primary header is written.
void TestVolumeHeader::volumeInsideDisk()
{
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("disks/disk-gpt").isEmpty());
    const qint64 start = 18432, count = 32768;
    const qint64 primaryAt = start * 512 + 1024;
    host.writeImage(primaryAt, QByteArray(512, 0));
    host.describe(512, start, count, 0, QStringLiteral("disk2s2"));
    const QByteArray before = host.imageBytes();
    const QByteArray alternate = before.mid((start + count) * 512 - 1024, 512);
    QCOMPARE(alternate.left(2), QByteArray("H+"));

    RebuildThread t;
    prepare(t, host);
    QVERIFY(t.FillAllStructureTypes());
    const QByteArray after = host.imageBytes();
    QCOMPARE(changedSectors(before, after), QList<qint64>{start + 2});
    QCOMPARE(after.mid(primaryAt, 512), alternate);
    QCOMPARE(t.SectorOfBlock(386), start + 386 * 8);
}

// A header write that fails is not taken as a restored header.
void TestVolumeHeader::failedWriteIsReported()
{
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-primary-header").isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    prepare(t, host);
    SetDiskWriteFault(1);
    QVERIFY(!t.FillAllStructureTypes());
    SetDiskWriteFault(0);
    QVERIFY(t.WriteFailed());
    QVERIFY(!First_Catalog_extent);
    QCOMPARE(host.imageBytes(), before);
}

// Reads and writes of the engine are refused outside the volume's sectors (partition 2 of
// disk-gpt: sectors 18432 to 51199), and a refused write counts as a failed one.
void TestVolumeHeader::rawAccessStaysInsideTheVolume()
{
    Host host;
    QVERIFY(!host.addImage("disks/disk-gpt").isEmpty());
    const qint64 start = 18432, end = 18432 + 32768;
    host.describe(512, start, end - start, 0, QStringLiteral("disk2s2"));
    const QByteArray before = host.imageBytes();
    RebuildThread t;
    prepare(t, host);

    QVERIFY(t.InsideVolume(start, 512));
    QVERIFY(t.InsideVolume(end - 1, 512));
    QVERIFY(!t.InsideVolume(end - 1, 513));
    QVERIFY(!t.InsideVolume(start - 1, 512));
    unsigned char buf[1024] = {};
    QCOMPARE(t.ReadVolume(start - 1, buf, 512), -1);
    QCOMPARE(t.ReadVolume(end - 1, buf, 1024), -1);
    QCOMPARE(t.ReadVolume(end - 1, buf, 512), 512);

    QVERIFY(!t.WriteFailed());
    QVERIFY(!t.WriteVolume(end - 1, buf, 1024));
    QVERIFY(t.WriteFailed());
    QVERIFY(!t.WriteVolume(start - 2, buf, 512));
    QVERIFY(!t.WriteHeaderBytes(t.VolumeByteCount() - 511, buf));
    QCOMPARE(host.imageBytes(), before);
}

// The stamp of the journal fallback: the header's own block size stays; the block total is the
// volume's size in those blocks; 4096 only stands in for a block size that is unusable.
void TestVolumeHeader::stampedHeaderKeepsItsBlockSize()
{
    Host host;
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.describe();
    RebuildThread t;
    prepare(t, host);
    const QString vibInfo = host.tempFolder + "VIBInfo";

    struct Case { uint32_t blockSize; uint32_t wantSize; uint32_t wantTotal; };
    for (const Case &c : {Case{8192, 8192, 2048}, Case{4096, 4096, 4096}, Case{0, 4096, 4096}, Case{1000, 4096, 4096}}) {
        auto *data = new unsigned char[512];
        std::memcpy(data, m_plainHeader.constData(), 512);
        hfs::put32(data + 40, c.blockSize);
        hfs::put32(data + 44, 12345);
        t.UpdateVIB(data);
        QFile f(vibInfo);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray got = f.readAll();
        QCOMPARE(got.size(), 512);
        QCOMPARE(be32at(got, 40), c.wantSize);
        QCOMPARE(be32at(got, 44), c.wantTotal);
        QCOMPARE(got.mid(48), m_plainHeader.mid(48));
    }
}

// Plain HFS, and HFS+ inside an HFS wrapper, have positions the engine doesn't rebuild: the load
// writes nothing and marks the layout as refused.
void TestVolumeHeader::hfsAndWrapperAreNotTouched()
{
    for (const char *img : {"volumes/hfs-standard", "volumes/wrapped"}) {
        Host host;
        host.useFakeTools();
        QVERIFY(!host.addImage(img).isEmpty());
        const bool plainHfs = QByteArray(img).contains("standard");
        host.describe(512, 0, 0, plainHfs ? 1 : 0);
        const QByteArray before = host.imageBytes();
        RebuildThread t;
        prepare(t, host);
        t.FillAllStructureTypes();
        QCOMPARE(host.imageBytes(), before);
        QVERIFY(host.calls().isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestVolumeHeader)
#include "tst_volumeheader.moc"
