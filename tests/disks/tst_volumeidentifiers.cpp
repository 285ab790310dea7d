// Volume identifiers from the partition tools' listings: matched on the column that holds a
// partition's start, never on another number that happens to be equal; MBR logical partitions
// numbered from 5 as the chain of extended boot records gives them; the startup volume from its
// mount point.
#include <QtTest>

#include <QSet>

#include "DriveInfo.h"
#include "GetVolume.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "TestFixtures.h"

namespace {

// Appends a volume record of disk `diskId` to the drive list.
DriveInfo *addVolume(uint32_t diskId, const char *path, uint8_t scheme, quint64 start)
{
    DriveInfo *v = NewDriveInfo();
    v->parentId = diskId;
    v->driveId = dwGlobalId++;
    v->mapScheme = scheme;
    v->startSector = start;
    v->sectorSize = 512;
    SetDriveText(v->devicePath, sizeof v->devicePath, path);
    // p points at a link, not at a record, so the same store serves an empty list (the head
    // pointer) and a filled one (the last record's next). The new record lands at the end, which
    // keeps volumes behind their disk and in the order they were added.
    DriveInfo **p = &pDriveListStart;
    while (*p)
        p = &(*p)->next;
    *p = v;
    return v;
}

// Writes a sparse disk image whose boot records hold the given entries, each
// "sector:slot:type:start:count" (type in hex, start relative as the record stores it); a record
// named "nosig:sector" is left without its boot signature.
bool writeBootRecords(const QString &path, const QStringList &entries)
{
    QFile f(path);
    // Resizing to 200000 sectors leaves everything unwritten as zeros, so unused slots read as
    // empty entries. Every record sector named by the tests has to lie below that limit; a
    // partition start may lie beyond it, as it is just a number stored in an entry.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(qint64(200000) * 512))
        return false;
    // Both sets hold byte offsets. Signatures are written after all entries have been parsed, so a
    // "nosig" item works wherever it stands in the list, even after the entries of its own sector.
    QSet<qint64> records, unsigned_;
    for (const QString &e : entries) {
        const QStringList v = e.split(QLatin1Char(':'));
        // This has to come before the slot fields are read: a "nosig" item has two parts, and v[2]
        // to v[4] would be out of range.
        if (v[0] == QLatin1String("nosig")) {
            unsigned_.insert(v[1].toLongLong() * 512);
            continue;
        }
        const qint64 at = v[0].toLongLong() * 512;
        records.insert(at);
        // The cylinder/head/sector fields and the active flag stay zero; type, start and count are
        // the fields filled in.
        QByteArray entry(16, '\0');
        entry[4] = char(v[2].toInt(nullptr, 16));
        const quint32 start = v[3].toUInt(), count = v[4].toUInt();
        // Both numbers are stored low byte first, whatever the byte order of the machine: a start
        // of 2048 (0x800) becomes 00 08 00 00.
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = char(start >> (8 * i));
            entry[12 + i] = char(count >> (8 * i));
        }
        // The table begins at byte 446 of its sector and slots count from 1, so slot 2 is at 446 +
        // 16 = 462. For "51200:2:..." that is 51200 * 512 + 462 = 26214862.
        f.seek(at + 446 + 16 * (v[1].toInt() - 1));
        f.write(entry);
    }
    for (qint64 at : records - unsigned_) {
        f.seek(at + 510);
        f.write("\x55\xAA", 2);
    }
    return true;
}

} // namespace

// The tests share the tool folder and the global drive list. Fake tools stay in place from one
// test to the next until overwritten or removed, so a test sets up, or deletes, each tool its
// result depends on.
class TestVolumeIdentifiers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // QtTest calls this after every test function and after every data row, so the records of one
    // row don't carry over into the next. Record pointers held by a test are valid just until
    // then.
    void cleanup() { FreeDriveList(); }
    void appleMapMatchesBaseColumn();
    void gptCountsPartitionLines();
    void mbrLogicalPartitions_data();
    void mbrLogicalPartitions();
    void missingToolLeavesNoIdentifier();

private:
    void setFakeTool(const QString &name, const QByteArray &output);
    QTemporaryDir m_root;
    // PATH as it was before initTestCase, put back at the end.
    QByteArray m_oldPath;
};

void TestVolumeIdentifiers::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    qputenv("KESTRUNE_HOST_ROOT", m_root.path().toUtf8());
    strDestinationPath = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    QVERIFY(kplatform::ensureSafeTempDir(strDestinationPath));
    QDir(m_root.path()).mkpath(QStringLiteral("fakebin"));
    m_oldPath = qgetenv("PATH");
    // PATH is replaced, not extended: a lookup through it finds the fakes or nothing, and the
    // machine's own pdisk, gpt, fdisk or diskutil can't answer instead.
    qputenv("PATH", QFile::encodeName(m_root.filePath(QStringLiteral("fakebin"))));
}

void TestVolumeIdentifiers::cleanupTestCase()
{
    qputenv("PATH", m_oldPath);
    // The global path would otherwise go on naming a folder that is deleted together with m_root.
    strDestinationPath.clear();
}

void TestVolumeIdentifiers::setFakeTool(const QString &name, const QByteArray &output)
{
    // A failing QVERIFY returns from this helper alone. The failure is recorded, but the calling
    // test carries on with whatever tool was there before.
    QVERIFY(testfix::writeFakeTool(m_root.filePath(QStringLiteral("fakebin")), name, output));
}

void TestVolumeIdentifiers::appleMapMatchesBaseColumn()
{
    // Volume B starts at 34816, which is also the length of volume A.
    setFakeTool(QStringLiteral("pdisk"),
                "/dev/rdisk4\tmap block size=512\n"
                "   #:                type name                   length   base      ( size )\n"
                "   1: Apple_partition_map Apple                        63 @ 1       \n"
                "   2:           Apple_HFS A                         34816 @ 2048     ( 17.0M)\n"
                "   3:           Apple_HFS B                         32768 @ 34816    ( 16.0M)\n");
    GetVol vol;
    // 34816 occurs in row 2 as a length and in row 3 as a base; matching the length would give
    // disk4s2. The row number becomes the slice number.
    QCOMPARE(vol.GetAPMVolumeIdentifier(34816, QStringLiteral("/dev/rdisk4"), 0), QStringLiteral("disk4s3"));
    QCOMPARE(vol.GetAPMVolumeIdentifier(2048, QStringLiteral("/dev/rdisk4"), 0), QStringLiteral("disk4s2"));
    // 63 is the length of row 1 and no row's base, so the result is empty.
    QCOMPARE(vol.GetAPMVolumeIdentifier(63, QStringLiteral("/dev/rdisk4"), 0), QString());
    // An iPod is asked through its block node; the identifier is built from the same name.
    QCOMPARE(vol.GetAPMVolumeIdentifier(2048, QStringLiteral("/dev/rdisk4"), 1), QStringLiteral("disk4s2"));

    // A name read from the disk that looks like a base column names nothing.
    setFakeTool(QStringLiteral("pdisk"),
                "/dev/rdisk4\tmap block size=512\n"
                "   #:                type name                   length   base      ( size )\n"
                "   1: Apple_partition_map Apple                        63 @ 1       \n"
                "   2:           Apple_HFS A @ 34816                 32768 @ 2048     ( 16.0M)\n"
                "   3:           Apple_HFS B                         32768 @ 34816    ( 16.0M)\n");
    // Row 2 now holds two "@ number" pairs, the first inside the volume name. Taking the first
    // pair would give disk4s2 here and find nothing for 2048 below.
    QCOMPARE(vol.GetAPMVolumeIdentifier(34816, QStringLiteral("/dev/rdisk4"), 0), QStringLiteral("disk4s3"));
    QCOMPARE(vol.GetAPMVolumeIdentifier(2048, QStringLiteral("/dev/rdisk4"), 0), QStringLiteral("disk4s2"));
}

void TestVolumeIdentifiers::gptCountsPartitionLines()
{
    // The first three rows have no index and must not count as partitions: 409640 stands in the
    // fifth row of the table, yet belongs to partition 2.
    setFakeTool(QStringLiteral("gpt"),
                "     start      size  index  contents\n"
                "         0         1         PMBR\n"
                "         1         1         Pri GPT header\n"
                "         2        32         Pri GPT table\n"
                "        40    409600      1  GPT part - C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                "    409640    409640      2  GPT part - 48465300-0000-11AA-AA11-00306543ECAC\n"
                "    819280    409600      3  GPT part - 48465300-0000-11AA-AA11-00306543ECAC\n");
    setFakeTool(QStringLiteral("diskutil"),
                "/dev/disk2\n"
                "   #:                       TYPE NAME                    SIZE       IDENTIFIER\n"
                "   0:      GUID_partition_scheme                        *1.0 GB     disk2\n"
                "   1:                        EFI EFI                     209.7 MB   disk2s1\n"
                "   2:                  Apple_HFS A                       209.7 MB   disk2s2\n"
                "   3:                  Apple_HFS B                       209.7 MB   disk2s3\n");
    GetVol vol;
    QCOMPARE(vol.GetGPTIdentifier(409640, QStringLiteral("/dev/rdisk2")), QStringLiteral("disk2s2"));
    QCOMPARE(vol.GetGPTIdentifier(819280, QStringLiteral("/dev/rdisk2")), QStringLiteral("disk2s3"));
    // A start that is in no row gives an empty identifier, not the nearest or last partition.
    QCOMPARE(vol.GetGPTIdentifier(12345, QStringLiteral("/dev/rdisk2")), QString());
}

void TestVolumeIdentifiers::mbrLogicalPartitions_data()
{
    QTest::addColumn<QByteArray>("fdisk");
    QTest::addColumn<QStringList>("records");
    // starts and identifiers run in parallel: the volume at starts[i] is expected to get
    // identifiers[i], with an empty string where none may be assigned.
    QTest::addColumn<QList<quint64>>("starts");
    QTest::addColumn<QStringList>("identifiers");

    const QByteArray head = "Disk: /dev/rdisk3\tgeometry: 10/255/63 [163840 sectors]\n"
                            "Signature: 0xAA55\n"
                            "         Starting       Ending\n"
                            " #: id  cyl  hd sec -  cyl  hd sec [     start -       size]\n"
                            "------------------------------------------------------------------------\n";
    // This text and the primaries below describe the same partition table, once as the tool prints
    // it and once as bytes in the image, so a change to one needs the same change in the other.
    const QByteArray slot3 = head + " 1: 0C    0  32  33 -    1  37  36 [      2048 -      16384] Win95 FAT32L\n"
                                    " 2: AF    1  37  37 -    3  47  44 [     18432 -      32768] HFS+        \n"
                                    " 3: 05    3  47  45 -    9 240  39 [     51200 -     108544] Extended DOS\n"
                                    " 4: 00    0   0   0 -    0   0   0 [         0 -          0] unused      \n";
    // In the chains below, a logical partition's start counts from its own record, and the link
    // counts from the start of the extended partition. So 51200 + 2048 = 53248 is number 5, the
    // link leads to 51200 + 18432 = 69632, and 69632 + 2048 = 71680 is number 6. A link start of 0
    // leads back to 51200.
    const QStringList primaries{"0:1:0C:2048:16384", "0:2:AF:18432:32768", "0:3:05:51200:108544"};
    // fdisk shows the MBR's four entries only; the logical partitions are read from the chain.
    QTest::newRow("extended in slot 3")
        << slot3 << primaries + QStringList{"51200:1:06:2048:16384", "51200:2:05:18432:34816", "69632:1:AF:2048:32768"}
        << QList<quint64>{2048, 18432, 53248, 71680}
        << QStringList{"disk3s1", "disk3s2", "disk3s5", "disk3s6"};
    // A logical partition the scan doesn't list (Linux) still takes number 5.
    QTest::newRow("unlisted logical type first")
        << slot3 << primaries + QStringList{"51200:1:83:2048:16384", "51200:2:05:18432:34816", "69632:1:AF:2048:32768"}
        << QList<quint64>{2048, 18432, 71680}
        << QStringList{"disk3s1", "disk3s2", "disk3s6"};
    // A record without its boot signature is no record: the chain ends before it.
    QTest::newRow("unsigned extended boot record")
        << slot3 << primaries + QStringList{"51200:1:06:2048:16384", "51200:2:05:18432:34816", "69632:1:AF:2048:32768", "nosig:51200"}
        << QList<quint64>{2048, 53248, 71680}
        << QStringList{"disk3s1", "", ""};
    // A chain that leads back to its own start ends there.
    QTest::newRow("chain in a loop")
        << slot3 << primaries + QStringList{"51200:1:06:2048:16384", "51200:2:05:0:34816"}
        << QList<quint64>{53248} << QStringList{"disk3s5"};
    // Type 0F has to be followed like 05: the logical partition is at 2048 + 2048 = 4096 and gets
    // number 5 although the extended one is in slot 1. The "*" in front of slot 2 must not keep
    // that line from being read as number 2.
    QTest::newRow("extended first, active primary after it")
        << head + " 1: 0F    0  32  33 -    1  37  36 [      2048 -     100000] Extended LBA\n"
                  "*2: 07    1  37  37 -    3  47  44 [    102048 -      32768] HPFS/QNX/AUX\n"
                  " 3: 00    0   0   0 -    0   0   0 [         0 -          0] unused      \n"
                  " 4: 00    0   0   0 -    0   0   0 [         0 -          0] unused      \n"
        << QStringList{"0:1:0F:2048:100000", "0:2:07:102048:32768", "2048:1:AF:2048:32768"}
        << QList<quint64>{4096, 102048}
        << QStringList{"disk3s5", "disk3s2"};
    // Ten digits fill the column, leaving no space after the bracket, so the start can't be found
    // by splitting at blanks alone.
    QTest::newRow("start wider than its column")
        << head + " 1: AF 1023 254  63 - 1023 254  63 [1234567890 -      32768] HFS+        \n"
        << QStringList{"0:1:AF:1234567890:32768"}
        << QList<quint64>{1234567890} << QStringList{"disk3s1"};
}

void TestVolumeIdentifiers::mbrLogicalPartitions()
{
    QFETCH(QByteArray, fdisk);
    QFETCH(QStringList, records);
    QFETCH(QList<quint64>, starts);
    QFETCH(QStringList, identifiers);
    setFakeTool(QStringLiteral("fdisk"), fdisk);
    // The mount point is empty, so diskutil places none of these volumes at a mounted path.
    setFakeTool(QStringLiteral("diskutil"), "   Mount Point:              \n");
    QDir(m_root.path()).mkpath(QStringLiteral("dev"));
    // The image is truncated and rewritten for each row, so boot records of an earlier row can't
    // extend this row's chain.
    QVERIFY(writeBootRecords(m_root.filePath(QStringLiteral("dev/rdisk3")), records));
    dwGlobalId = 1;
    DriveInfo *disk = NewDriveInfo();
    disk->driveId = dwGlobalId++;
    disk->sectorSize = 512;
    SetDriveText(disk->devicePath, sizeof disk->devicePath, "/dev/rdisk3");
    // The disk record has to head the list before the volumes are appended; they refer to it
    // through parentId, which is its driveId, 1.
    pDriveListStart = pDriveListEnd = disk;
    QList<DriveInfo *> vols;
    for (quint64 s : starts)
        vols << addVolume(disk->driveId, "/dev/rdisk3", kMapMbr, s);
    GetVol vol;
    // The call takes no arguments and returns nothing used here: it works on the global drive
    // list, and its results are read back from the records.
    vol.GetMBRSectorList();
    QStringList got;
    for (DriveInfo *v : vols)
        got << DriveBsdName(v);
    // Comparing whole lists also catches a volume that gets an identifier where an empty one is
    // expected.
    QCOMPARE(got, identifiers);
}

void TestVolumeIdentifiers::missingToolLeavesNoIdentifier()
{
    // Earlier tests may have left these two behind. The results of remove are ignored because the
    // files don't exist when this test runs alone.
    QFile::remove(m_root.filePath(QStringLiteral("fakebin/pdisk")));
    QFile::remove(m_root.filePath(QStringLiteral("fakebin/diskutil")));
    dwGlobalId = 1;
    DriveInfo *disk = NewDriveInfo();
    disk->driveId = dwGlobalId++;
    SetDriveText(disk->devicePath, sizeof disk->devicePath, "/dev/rdisk4");
    pDriveListStart = pDriveListEnd = disk;
    // 2048 is a base in the pdisk listings used above, so a leftover fake would show up as disk4s2
    // instead of an empty identifier.
    DriveInfo *v = addVolume(disk->driveId, "/dev/rdisk4", kMapApple, 2048);
    SetDriveVolumeName(v, QStringLiteral("Map Name"));
    GetVol vol;
    vol.FillIdentifierIntoList();
    // Runs after the identifiers have been looked up. With none found, the name set beforehand
    // must survive rather than be blanked.
    vol.ReplaceCorrectNames();
    QCOMPARE(DriveBsdName(v), QString());
    QVERIFY(!v->isStartupVolume);
    QCOMPARE(DriveVolumeName(v), QStringLiteral("Map Name"));
}

QTEST_GUILESS_MAIN(TestVolumeIdentifiers)
#include "tst_volumeidentifiers.moc"
