// Raw sector I/O (positions, short reads, checked and bounded writes), the byte-order
// accessors, and partition maps that a damaged disk could use to run the scan away.
#include <QtTest>

#include "DiskIO.h"
#include "DriveInfo.h"
#include "GetVolume.h"
#include "TestFixtures.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

QByteArray patternedBytes(int size)
{
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i / 512) * 7 + (i % 251));
    return b;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

void putLe32(QByteArray &b, int off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = char(v >> (8 * i));
}

void putBe32(QByteArray &b, int off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = char(v >> (8 * (3 - i)));
}

void mbrEntry(QByteArray &b, int sectorBase, int slot, uint8_t type, uint32_t start, uint32_t count)
{
    const int off = sectorBase * 512 + 446 + 16 * slot;
    b[off + 4] = char(type);
    putLe32(b, off + 8, start);
    putLe32(b, off + 12, count);
    b[sectorBase * 512 + 510] = char(0x55);
    b[sectorBase * 512 + 511] = char(0xAA);
}

} // namespace

class TestDiskIO : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void readPositionFollowsSectorSize();
    void readShortAndMissing();
    void writeChecked();
    void writeBoundedToVolume();
    void accessors();
    void sizeText_data();
    void sizeText();
    void sizeTextOfAnyCount();
    void partitionsHeldToTheDisk();
    void headerConversionsRoundTrip();
    void appleMapWithHfsWrapperAndPlainHfs();
    void partitionMaps_data();
    void partitionMaps();

private:
    QList<DriveInfo *> scan(const QString &image, uint32_t sectorSize = 512);
    QTemporaryDir m_dir;
    QString m_file;
};

void TestDiskIO::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    qputenv("KESTRUNE_HOST_ROOT", m_dir.path().toUtf8());
    m_file = m_dir.filePath(QStringLiteral("disk.img"));
}

void TestDiskIO::cleanup()
{
    SECTSIZE = 512;
    SetDiskWriteFault(0);
    FreeDriveList();
}

void TestDiskIO::readPositionFollowsSectorSize()
{
    const QByteArray data = patternedBytes(64 * 1024);
    writeFile(m_file, data);
    const QByteArray path = m_file.toUtf8();
    unsigned char buf[16];

    SECTSIZE = 512;
    QCOMPARE(ReadDisk(path.constData(), 0, buf, 16), 16);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 16), data.mid(0, 16));
    QCOMPARE(ReadDisk(path.constData(), 3, buf, 16), 16);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 16), data.mid(1536, 16));

    // The same sector number reaches another byte once the sector size changes.
    SECTSIZE = 4096;
    QCOMPARE(ReadDiskForUnicode(m_file, 3, buf, 16), 16);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 16), data.mid(12288, 16));

    const int fd = OpenDrive(m_file, O_RDONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(ReadDiskForUnicode(fd, 15, buf, 16), 16);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 16), data.mid(15 * 4096, 16));
    ::close(fd);
}

void TestDiskIO::readShortAndMissing()
{
    writeFile(m_file, patternedBytes(1024));
    unsigned char buf[1024];
    memset(buf, 0xEE, sizeof buf);
    // Past the end: a short count, and the rest of the buffer keeps what it held.
    QCOMPARE(ReadDisk(m_file.toUtf8().constData(), 1, buf, 1024), 512);
    QCOMPARE(buf[600], 0xEE);
    QCOMPARE(ReadDisk(m_file.toUtf8().constData(), 2, buf, 512), 0);
    // A device that can't be opened: -1 and the buffer untouched.
    memset(buf, 0xAB, sizeof buf);
    QCOMPARE(ReadDiskForUnicode(m_dir.filePath(QStringLiteral("missing")), 0, buf, 512), -1);
    QCOMPARE(buf[0], 0xAB);
    // "/dev/..." names are resolved under the host root, never the machine's own nodes.
    QCOMPARE(ReadDisk("/dev/rdisk77", 0, buf, 512), -1);
    QCOMPARE(ResolveDevicePath("/dev/rdisk1"), QFile::encodeName(m_dir.path()) + "/dev/rdisk1");
}

void TestDiskIO::writeChecked()
{
    const QByteArray original = patternedBytes(8192);
    writeFile(m_file, original);
    const QByteArray path = m_file.toUtf8();
    QByteArray block(512, char(0x5A));

    QVERIFY(WriteDisk(path.constData(), 4, reinterpret_cast<const unsigned char *>(block.constData()), 512));
    QByteArray now = fileBytes(m_file);
    QCOMPARE(now.mid(2048, 512), block);
    QCOMPARE(now.mid(0, 2048), original.mid(0, 2048));
    QCOMPARE(now.mid(2560), original.mid(2560));

    // A device that can't be opened: false, with the "open" report.
    QVERIFY(!WriteDisk(m_dir.filePath(QStringLiteral("nodir/missing")).toUtf8().constData(), 0,
                       reinterpret_cast<const unsigned char *>(block.constData()), 512));
    // A write the device takes only in part: false. (A file-size limit stands for a device
    // that ends in the middle of the write.)
    {
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lim = old;
        lim.rlim_cur = 8192;
        signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &lim), 0);
        QByteArray two(1024, char(0x33));
        const bool ok = WriteDisk(path.constData(), 15, reinterpret_cast<const unsigned char *>(two.constData()), 1024);
        setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(!ok);
    }
    // A failed write reported by the device seam: false, and nothing written.
    writeFile(m_file, original);
    SetDiskWriteFault(1);
    QVERIFY(!WriteDisk(path.constData(), 1, reinterpret_cast<const unsigned char *>(block.constData()), 512));
    QCOMPARE(fileBytes(m_file), original);
    // A negative sector never reaches the device.
    QVERIFY(!WriteDisk(path.constData(), -1, reinterpret_cast<const unsigned char *>(block.constData()), 512));
    QCOMPARE(fileBytes(m_file), original);
}

void TestDiskIO::writeBoundedToVolume()
{
    const QByteArray original = patternedBytes(16384);
    writeFile(m_file, original);
    const QByteArray path = m_file.toUtf8();
    QByteArray two(1024, char(0x11));
    const auto *data = reinterpret_cast<const unsigned char *>(two.constData());
    // Volume at sectors [8, 16): a write of two sectors may start at 8 to 14.
    QVERIFY(!WriteDiskInRange(path.constData(), 7, data, 1024, 8, 16));
    QVERIFY(!WriteDiskInRange(path.constData(), 15, data, 1024, 8, 16));
    QVERIFY(!WriteDiskInRange(path.constData(), 16, data, 1024, 8, 16));
    QCOMPARE(fileBytes(m_file), original);
    QVERIFY(WriteDiskInRange(path.constData(), 14, data, 1024, 8, 16));
    QCOMPARE(fileBytes(m_file).mid(14 * 512, 1024), two);
    // A part sector counts as a whole one.
    QVERIFY(!WriteDiskInRange(path.constData(), 15, data, 513, 8, 16));
}

void TestDiskIO::accessors()
{
    const unsigned char dword[] = {0x00, 0x00, 0x02, 0x00};
    const unsigned char word[] = {0x01, 0x02};
    const unsigned char negative[] = {0xFF, 0xFE};
    const unsigned char large[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    QCOMPARE(GetDword(dword), 512u);
    QCOMPARE(GetWord(word), uint16_t(258));
    QCOMPARE(GetDword(nullptr), 0u);
    QCOMPARE(GetWord(nullptr), uint16_t(0));
    QCOMPARE(GetWordValue(negative, 1), int16_t(-2));
    QCOMPARE(GetWordValue(negative, 0), int16_t(-257));
    QCOMPARE(GetLargeInteger(large), Q_UINT64_C(0x0102030405060708));
    QCOMPARE(GetLargeInteger(large, 1), Q_UINT64_C(0x0102030405060708));
    QCOMPARE(GetLargeInteger(large, 0), Q_UINT64_C(0x0807060504030201));
    unsigned char entry[16] = {};
    entry[8] = 0x00;
    entry[9] = 0x08;
    QCOMPARE(ReturnRelativeSector(entry), 2048u);
    unsigned char text[] = {'a', 0, 'b', 0};
    GetUnicodeStringForPowerPC(text, 0);
    QCOMPARE(text[0], 'a');
    GetUnicodeStringForPowerPC(text, 4);
    QCOMPARE(text[1], 'a');
    QCOMPARE(text[3], 'b');
}

void TestDiskIO::sizeText_data()
{
    QTest::addColumn<qlonglong>("count");
    QTest::addColumn<uint>("unit");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("465.76 GB") << qlonglong(500107862016LL / 512) << 512u << QByteArray("465.76 GB");
    QTest::newRow("931.51 GB") << qlonglong(1000204886016LL / 512) << 512u << QByteArray("931.51 GB");
    QTest::newRow("2 GiB keeps its blank") << qlonglong(1) << 2147483648u << QByteArray("2  GB");
    QTest::newRow("1.5 KB") << qlonglong(3) << 512u << QByteArray("1.5  KB");
    QTest::newRow("cut, not rounded") << qlonglong(1999) << 1024u << QByteArray("1.95 MB");
    QTest::newRow("nothing") << qlonglong(0) << 512u << QByteArray("0  KB");
    QTest::newRow("terabytes") << qlonglong(3221225472LL) << 512u << QByteArray("1.5  TB");
}

void TestDiskIO::sizeText()
{
    QFETCH(qlonglong, count);
    QFETCH(uint, unit);
    QFETCH(QByteArray, text);
    unsigned char buf[32];
    memset(buf, 0xFF, sizeof buf);
    GetSizeString(count, buf, unit);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf)), text);
}

// Counts from a damaged partition map, whose bytes no 64-bit number holds: a text all the same.
void TestDiskIO::sizeTextOfAnyCount()
{
    for (const qlonglong count : {LLONG_MAX, LLONG_MAX / 512 + 1, -LLONG_MAX, qlonglong(1) << 62}) {
        unsigned char buf[32];
        memset(buf, 0xFF, sizeof buf);
        GetSizeString(count, buf, 512);
        QVERIFY(memchr(buf, 0, sizeof buf));
        QVERIFY2(QByteArray(reinterpret_cast<char *>(buf)).endsWith(" TB"), reinterpret_cast<char *>(buf));
    }
}

void TestDiskIO::headerConversionsRoundTrip()
{
    const QString plain = testfix::decompressImage(QStringLiteral("volumes/plain"), m_dir.path());
    QVERIFY(!plain.isEmpty());
    unsigned char raw[512], vh[512];
    QCOMPARE(ReadDiskForUnicode(plain, 2, raw, 512), 512);
    memcpy(vh, raw, 512);
    Convert_Vib(vh);
    QCOMPARE(memcmp(vh, raw, 4), 0);                // signature and version as stored
    QCOMPARE(memcmp(vh + 80, raw + 80, 32), 0);     // Finder information as stored
    uint32_t blockSize;
    memcpy(&blockSize, vh + 40, 4);
    QCOMPARE(blockSize, 4096u);
    uint64_t catalogSize;
    memcpy(&catalogSize, vh + 272, 8);
    QCOMPARE(catalogSize, GetLargeInteger(raw + 272));
    Convert_Vib(vh);
    QCOMPARE(memcmp(vh, raw, 512), 0);

    const QString classic = testfix::decompressImage(QStringLiteral("volumes/hfs-standard"), m_dir.path());
    QVERIFY(!classic.isEmpty());
    unsigned char mdbRaw[512], mdb[512];
    QCOMPARE(ReadDiskForUnicode(classic, 2, mdbRaw, 512), 512);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(mdbRaw), 2), QByteArray("BD"));
    memcpy(mdb, mdbRaw, 512);
    Convert_MDB(mdb);
    QCOMPARE(memcmp(mdb, mdbRaw, 2), 0);
    QCOMPARE(memcmp(mdb + 36, mdbRaw + 36, 28), 0); // volume name
    QCOMPARE(memcmp(mdb + 92, mdbRaw + 92, 32), 0); // Finder information
    QCOMPARE(QByteArray(reinterpret_cast<char *>(mdb + 37), mdb[36]), QByteArray("Classic"));
    uint32_t allocSize;
    memcpy(&allocSize, mdb + 20, 4);
    QCOMPARE(allocSize, GetDword(mdbRaw + 20));
    Convert_MDB(mdb);
    QCOMPARE(memcmp(mdb, mdbRaw, 512), 0);
}

QList<DriveInfo *> TestDiskIO::scan(const QString &image, uint32_t sectorSize)
{
    FreeDriveList();
    dwGlobalId = 1;
    DriveInfo *disk = NewDriveInfo();
    disk->driveId = dwGlobalId++;
    disk->diskType = 1;
    disk->sectorSize = sectorSize;
    disk->sectorCount = quint64(QFileInfo(image).size()) / sectorSize;
    SetDriveText(disk->devicePath, sizeof disk->devicePath, image.toUtf8());
    pDriveListStart = pDriveListEnd = disk;
    GetVol vol;
    vol.SearchVolumeStandard(disk);
    QList<DriveInfo *> out;
    for (DriveInfo *p = disk->next; p; p = p->next)
        out << p;
    return out;
}

void TestDiskIO::appleMapWithHfsWrapperAndPlainHfs()
{
    // An Apple map holding the wrapped fixture volume, the plain HFS fixture volume and a free area.
    const QByteArray wrapped = fileBytes(testfix::decompressImage(QStringLiteral("volumes/wrapped"), m_dir.path()));
    const QByteArray classic = fileBytes(testfix::decompressImage(QStringLiteral("volumes/hfs-standard"), m_dir.path()));
    QCOMPARE(wrapped.size(), 49152 * 512);
    QCOMPARE(classic.size(), 16384 * 512);
    QByteArray disk(65700 * 512, 0);
    auto entry = [&](int sector, uint32_t count, uint32_t start, uint32_t size, const char *name, const char *type) {
        const int o = sector * 512;
        disk[o] = 'P';
        disk[o + 1] = 'M';
        putBe32(disk, o + 4, count);
        putBe32(disk, o + 8, start);
        putBe32(disk, o + 12, size);
        memcpy(disk.data() + o + 16, name, strlen(name));
        memcpy(disk.data() + o + 48, type, strlen(type));
    };
    disk[0] = 'E';
    disk[1] = 'R';
    entry(1, 4, 1, 63, "Apple", "Apple_partition_map");
    entry(2, 4, 64, 49152, "Wrapper", "Apple_HFS");
    entry(3, 4, 49216, 16384, "Old", "Apple_HFS");
    entry(4, 4, 65600, 100, "", "Apple_Free");
    disk.replace(64 * 512, wrapped.size(), wrapped);
    disk.replace(49216 * 512, classic.size(), classic);
    writeFile(m_file, disk);

    const QList<DriveInfo *> vols = scan(m_file);
    QCOMPARE(vols.size(), 3);
    // The wrapper yields the embedded HFS Plus volume under the wrapper's own name.
    const DriveInfo *w = vols[0];
    QCOMPARE(DriveVolumeName(w), QStringLiteral("untitled"));
    QCOMPARE(int(w->fileSystemKind), int(kFsHfsPlus));
    QCOMPARE(w->startSector, quint64(64 + 8 + 10 * 4096 / 512));
    QCOMPARE(w->sectorCount, quint64(6132 * 8));
    QCOMPARE(w->baseSector, 64u);
    QCOMPARE(QByteArray(w->sizeText), QByteArray("24  MB"));
    unsigned char header[512];
    QCOMPARE(ReadDisk(m_file.toUtf8().constData(), (long long)w->startSector + 2, header, 512), 512);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(header), 2), QByteArray("H+"));
    // Plain HFS starts at its first allocation block; its base stays the partition's start.
    const DriveInfo *h = vols[1];
    QCOMPARE(DriveVolumeName(h), QStringLiteral("Old"));
    QCOMPARE(int(h->fileSystemKind), int(kFsHfs));
    QCOMPARE(h->startSector, quint64(49216 + 7));
    QCOMPARE(h->sectorCount, quint64(16384));
    QCOMPARE(h->baseSector, 49216u);
    // The free area.
    QVERIFY(vols[2]->isFreeSpace);
    QCOMPARE(DriveVolumeName(vols[2]), QStringLiteral("FreeSpace0"));
    for (const DriveInfo *v : vols) {
        QCOMPARE(int(v->mapScheme), int(kMapApple));
        QCOMPARE(v->parentId, 1u);
    }

    // An embedded header that claims more blocks than its partition holds is held to the partition.
    putBe32(disk, (64 + 88 + 2) * 512 + 44, 0xFFFFFFFFu);
    writeFile(m_file, disk);
    const QList<DriveInfo *> again = scan(m_file);
    QCOMPARE(again.size(), 3);
    QCOMPARE(again[0]->startSector, quint64(64 + 88));
    QCOMPARE(again[0]->sectorCount, quint64(64 + 49152 - (64 + 88)));
}

void TestDiskIO::partitionMaps_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QList<quint64>>("starts");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("kinds");

    const int size = 1024 * 1024;
    {
        // FAT32 primary, an extended partition with two logical ones, NTFS after it.
        QByteArray b(size, 0);
        mbrEntry(b, 0, 0, 0x0B, 64, 64);
        mbrEntry(b, 0, 1, 0x05, 256, 1024);
        mbrEntry(b, 0, 2, 0x07, 1400, 100);
        mbrEntry(b, 256, 0, 0x06, 16, 32);
        mbrEntry(b, 256, 1, 0x05, 100, 200);
        mbrEntry(b, 356, 0, 0xAF, 8, 64);
        QTest::newRow("mbr with logical partitions") << b << QList<quint64>{64, 272, 364, 1400}
                                                     << QStringList{"Drive 1", "Drive 1", "Drive 1", "Drive 2"}
                                                     << QList<int>{2, 2, 0, 3};
    }
    {
        // A FAT32 stick without a partition table: one volume from sector 0 named by its label.
        QByteArray b(size, 0);
        b[13] = 8;
        b[21] = char(0xF8);
        putLe32(b, 32, 2048);
        memcpy(b.data() + 71, "STICK      ", 11);
        memcpy(b.data() + 82, "FAT32   ", 8);
        b[510] = char(0x55);
        b[511] = char(0xAA);
        QTest::newRow("bare fat32") << b << QList<quint64>{0} << QStringList{"STICK      "} << QList<int>{2};
    }
    {
        // An extended boot record whose link points back at itself: read once, not forever.
        QByteArray b(size, 0);
        mbrEntry(b, 0, 0, 0x0C, 64, 64);
        mbrEntry(b, 0, 1, 0x05, 256, 1024);
        mbrEntry(b, 256, 0, 0x06, 16, 32);
        mbrEntry(b, 256, 1, 0x05, 0, 512); // link to the first EBR again
        QTest::newRow("extended chain loops back") << b << QList<quint64>{64, 272} << QStringList{"Drive 1", "Drive 1"}
                                                   << QList<int>{2, 2};
    }
    {
        // A chain of two records that point at each other.
        QByteArray b(size, 0);
        mbrEntry(b, 0, 0, 0x0F, 256, 1024);
        mbrEntry(b, 256, 0, 0x06, 16, 32);
        mbrEntry(b, 256, 1, 0x05, 300, 64);
        mbrEntry(b, 556, 0, 0x0B, 8, 16);
        mbrEntry(b, 556, 1, 0x05, 0, 64);
        QTest::newRow("extended chain of two loops") << b << QList<quint64>{272, 564} << QStringList{"Drive 1", "Drive 1"}
                                                     << QList<int>{2, 2};
    }
    {
        // An Apple map that claims four billion entries: only the map's own sectors are read.
        QByteArray b(size, 0);
        for (int i = 1; i <= 2; ++i) {
            const int o = i * 512;
            b[o] = 'P';
            b[o + 1] = 'M';
            putBe32(b, o + 4, 0xFFFFFFFFu);
        }
        putBe32(b, 512 + 8, 1);
        putBe32(b, 512 + 12, 63);
        memcpy(b.data() + 512 + 48, "Apple_partition_map", 19);
        putBe32(b, 1024 + 8, 100);
        putBe32(b, 1024 + 12, 200);
        memcpy(b.data() + 1024 + 16, "Data", 4);
        memcpy(b.data() + 1024 + 48, "Apple_HFS", 9);
        QTest::newRow("apple map entry count") << b << QList<quint64>{100} << QStringList{"Data"} << QList<int>{0};
    }
    {
        // GPT: EFI system entry first; an entry whose last sector lies below its first is no volume.
        QByteArray b(size, 0);
        b[510] = char(0x55);
        b[511] = char(0xAA);
        memcpy(b.data() + 512, "EFI PART", 8);
        const unsigned char efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                       0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
        const unsigned char data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
        auto gptEntry = [&](int k, const unsigned char *type, quint64 first, quint64 last, const char *name) {
            const int o = 1024 + 128 * k;
            memcpy(b.data() + o, type, 16);
            b[o + 16] = 1;
            for (int i = 0; i < 8; ++i) {
                b[o + 32 + i] = char(first >> (8 * i));
                b[o + 40 + i] = char(last >> (8 * i));
            }
            for (int i = 0; name[i]; ++i)
                b[o + 56 + 2 * i] = name[i];
        };
        gptEntry(0, efi, 40, 99, "EFI");
        gptEntry(1, data, 500, 100, "Broken");
        gptEntry(2, data, 600, 999, "Good");
        QTest::newRow("gpt entry ends before it starts") << b << QList<quint64>{600} << QStringList{"Good"}
                                                         << QList<int>{2};
        // The same table without the EFI entry: the walk starts at entry 0; exFAT is told apart.
        gptEntry(0, data, 40, 99, "First");
        memcpy(b.data() + 40 * 512 + 3, "EXFAT   ", 8);
        QTest::newRow("gpt from entry 0") << b << QList<quint64>{40, 600} << QStringList{"First", "Good"}
                                          << QList<int>{3, 2};
    }
}

// Map entries that run past the disk's end, by a little or by more than 64 bits of bytes hold:
// each volume record ends where the header's last usable sector does (the backup table follows).
void TestDiskIO::partitionsHeldToTheDisk()
{
    const int size = 1024 * 1024;
    const quint64 lastUsable = size / 512 - 34;
    QByteArray b(size, 0);
    b[510] = char(0x55);
    b[511] = char(0xAA);
    memcpy(b.data() + 512, "EFI PART", 8);
    for (int i = 0; i < 8; ++i)
        b[512 + 48 + i] = char(lastUsable >> (8 * i));
    const unsigned char data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    const quint64 ranges[][2] = {{40, 4000}, {600, quint64(1) << 60}, {700, ~quint64(0) - 1}};
    for (int k = 0; k < 3; ++k) {
        const int o = 1024 + 128 * k;
        memcpy(b.data() + o, data, 16);
        for (int i = 0; i < 8; ++i) {
            b[o + 32 + i] = char(ranges[k][0] >> (8 * i));
            b[o + 40 + i] = char(ranges[k][1] >> (8 * i));
        }
    }
    writeFile(m_file, b);
    const QList<DriveInfo *> vols = scan(m_file);
    QCOMPARE(vols.size(), 3);
    for (const DriveInfo *v : vols) {
        QVERIFY(v->startSector <= lastUsable);
        QVERIFY(v->sectorCount <= lastUsable + 1 - v->startSector);
        unsigned char text[32];
        GetSizeString(qint64(v->sectorCount), text, 512);
    }
}

void TestDiskIO::partitionMaps()
{
    QFETCH(QByteArray, image);
    QFETCH(QList<quint64>, starts);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, kinds);
    writeFile(m_file, image);
    // A map that ran the scan away would hang here (the test's time limit) or give more volumes.
    const QList<DriveInfo *> vols = scan(m_file);
    QList<quint64> gotStarts;
    QStringList gotNames;
    QList<int> gotKinds;
    for (const DriveInfo *v : vols) {
        gotStarts << v->startSector;
        gotNames << DriveVolumeName(v);
        gotKinds << v->fileSystemKind;
    }
    QCOMPARE(gotStarts, starts);
    QCOMPARE(gotNames, names);
    QCOMPARE(gotKinds, kinds);
}

QTEST_GUILESS_MAIN(TestDiskIO)
#include "tst_diskio.moc"
