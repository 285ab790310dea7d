// The drive list built from the fixture disks: whole disks, their volumes from the Apple map,
// the GPT and the MBR with its extended chain, identifiers, names and mount state.
#include <QtTest>

#include "DisksTestHost.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "GetVolume.h"
#include "TestFixtures.h"

namespace {

struct ExpectedVolume {
    quint64 start;
    quint64 count;
    int kind;        // fileSystemKind
    bool freeSpace;
    QString name;
    QString slice;   // "s2" appended to the disk's name; empty: no identifier
};

QList<DriveInfo *> volumesOf(const DriveInfo *disk)
{
    QList<DriveInfo *> out;
    for (DriveInfo *p = pDriveListStart; p; p = p->next)
        if (p->parentId == disk->driveId)
            out << p;
    return out;
}

DriveInfo *diskByPath(const QString &path)
{
    for (DriveInfo *p = pDriveListStart; p; p = p->next)
        if (p->parentId == 0 && DriveDevicePath(p) == path)
            return p;
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(QList<ExpectedVolume>)

class TestDriveList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeDisks();
    void volumesOfFixtureDisks_data();
    void volumesOfFixtureDisks();
    void detailsOfFixtureVolumes();
    void startupVolumeAndReload();
    void mediaKinds();

private:
    void load();
    DisksTestHost *m_host = nullptr;
};

void TestDriveList::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    if (DisksTestHost::toolsDir().isEmpty())
        QSKIP("the stand-in tools are not built (KESTRUNE_BIN_DIR/hosttools)");
    m_host = new DisksTestHost;
    QVERIFY(m_host->isValid());
    QVERIFY(!m_host->addFixtureDisk(QStringLiteral("disks/disk-gpt"), QStringLiteral("disk1")).isEmpty());
    QVERIFY(!m_host->addFixtureDisk(QStringLiteral("disks/disk-apm"), QStringLiteral("disk2")).isEmpty());
    QVERIFY(!m_host->addFixtureDisk(QStringLiteral("disks/disk-mbr"), QStringLiteral("disk3"), true).isEmpty());
    // Variants where counting the listed volumes would name another partition: an MBR whose
    // first logical partition has a type the scan doesn't list (it still takes number 5), and
    // a GPT whose entries 2 and 3 are not in the order of their start sectors.
    auto patched = [this](const QString &fixture, const QString &bsd, qint64 at, const QByteArray &bytes,
                          qint64 swapWith = -1) {
        const QString dir = m_host->root() + QStringLiteral("/images/") + bsd;
        QDir().mkpath(dir);
        const QString image = testfix::decompressImage(fixture, dir);
        QFile f(image);
        if (image.isEmpty() || !f.open(QIODevice::ReadWrite))
            return false;
        if (swapWith >= 0) {
            f.seek(at);
            const QByteArray a = f.read(bytes.size());
            f.seek(swapWith);
            const QByteArray b = f.read(bytes.size());
            f.seek(at);
            f.write(b);
            f.seek(swapWith);
            f.write(a);
        } else {
            f.seek(at);
            f.write(bytes);
        }
        kplatform::HostDisk d;
        d.bsdName = bsd;
        d.backingFile = QStringLiteral("images/") + bsd + QLatin1Char('/') + QFileInfo(image).fileName();
        d.registryName = d.mediaName = QStringLiteral("Test Media ") + bsd;
        m_host->addDisk(d);
        return true;
    };
    // The first extended boot record (sector 51200): its first entry's type byte becomes Linux.
    QVERIFY(patched(QStringLiteral("disks/disk-mbr"), QStringLiteral("disk11"), 51200 * 512 + 446 + 4, QByteArray(1, '\x83')));
    // GPT entries 2 and 3 (array at sector 2, 128 bytes each) trade places.
    QVERIFY(patched(QStringLiteral("disks/disk-gpt"), QStringLiteral("disk12"), 2 * 512 + 128, QByteArray(128, 0), 2 * 512 + 256));
    QVERIFY(m_host->save());
    load();
}

void TestDriveList::cleanupTestCase()
{
    FreeDriveList();
    delete m_host;
}

void TestDriveList::load()
{
    GetDisk();
    GetVol vol;
    QSignalSpy finished(&vol, &GetVol::OnLoadingFinish);
    vol.GetLogicalVolumes();
    QCOMPARE(finished.count(), 1);
}

void TestDriveList::wholeDisks()
{
    // Whole disks first, in the order the registry lists them, with ids 1, 2, 3.
    QStringList paths;
    uint32_t expectId = 1;
    for (DriveInfo *p = pDriveListStart; p && p->parentId == 0; p = p->next) {
        paths << DriveDevicePath(p);
        QCOMPARE(p->driveId, expectId++);
        QCOMPARE(p->diskType, 1u);
        QCOMPARE(p->sectorSize, 512u);
    }
    QCOMPARE(paths, QStringList({"/dev/rdisk1", "/dev/rdisk2", "/dev/rdisk3", "/dev/rdisk11", "/dev/rdisk12"}));
    QCOMPARE(pDriveListEnd, diskByPath(QStringLiteral("/dev/rdisk12")));
    QVERIFY(diskByPath(QStringLiteral("/dev/rdisk3"))->isRemovable);
    QVERIFY(!diskByPath(QStringLiteral("/dev/rdisk1"))->isRemovable);
    QCOMPARE(QByteArray(diskByPath(QStringLiteral("/dev/rdisk1"))->sizeText), QByteArray("64  MB"));
}

void TestDriveList::volumesOfFixtureDisks_data()
{
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QList<ExpectedVolume>>("expected");

    // GPT: entry 0 is the EFI system partition, which the walk passes over.
    QTest::newRow("gpt") << "disk1"
                         << QList<ExpectedVolume>{{18432, 32768, 0, false, "plain", "s2"},
                                                  {51200, 32768, 2, false, "DATA", "s3"}};
    // Apple map: the map entry itself yields nothing; free areas are marked and not named by
    // the system.
    QTest::newRow("apm") << "disk2"
                         << QList<ExpectedVolume>{{2048, 32768, 0, false, "plain", "s2"},
                                                  {34816, 32768, 0, false, "casesens", "s3"},
                                                  {67584, 0, 0, true, "FreeSpace0", ""},
                                                  {0, 0, 0, true, "FreeSpace1", ""}};
    // MBR: primaries in table order, the logical ones where the extended partition stands,
    // numbered from 5, each named by its own file system (FAT16 and HFSX).
    QTest::newRow("mbr") << "disk3"
                         << QList<ExpectedVolume>{{2048, 16384, 2, false, "MBRFAT32", "s1"},
                                                  {18432, 32768, 0, false, "plain", "s2"},
                                                  {53248, 16384, 2, false, "LOGICAL16", "s5"},
                                                  {71680, 32768, 0, false, "casesens", "s6"}};
    // The Linux logical partition is not listed, but it is disk11s5: the HFS+ one is s6.
    QTest::newRow("mbr, unlisted logical type")
        << "disk11"
        << QList<ExpectedVolume>{{2048, 16384, 2, false, "MBRFAT32", "s1"},
                                 {18432, 32768, 0, false, "plain", "s2"},
                                 {71680, 32768, 0, false, "casesens", "s6"}};
    // Entries in table order; each is named by its own entry number, not by its rank on disk.
    QTest::newRow("gpt, entries out of start order")
        << "disk12"
        << QList<ExpectedVolume>{{51200, 32768, 2, false, "DATA", "s2"},
                                 {18432, 32768, 0, false, "plain", "s3"}};
}

void TestDriveList::volumesOfFixtureDisks()
{
    QFETCH(QString, disk);
    QFETCH(QList<ExpectedVolume>, expected);
    const DriveInfo *d = diskByPath(QStringLiteral("/dev/r") + disk);
    QVERIFY(d);
    const QList<DriveInfo *> vols = volumesOf(d);
    QCOMPARE(vols.size(), expected.size());
    for (int i = 0; i < vols.size(); ++i) {
        const DriveInfo *v = vols[i];
        const ExpectedVolume &e = expected[i];
        const QByteArray where = QByteArray("volume ") + QByteArray::number(i);
        QVERIFY2(v->isFreeSpace == e.freeSpace, where);
        QCOMPARE(v->devicePath, d->devicePath);
        QCOMPARE(v->sectorSize, 512u);
        QCOMPARE(v->isRemovable, d->isRemovable);
        QVERIFY(!v->isStartupVolume);
        QCOMPARE(int(v->mapScheme), disk == "disk1" || disk == "disk12" ? 2 : disk == "disk2" ? 1 : 3);
        if (!e.freeSpace) { // the free areas' positions are the map's business
            QCOMPARE(v->startSector, e.start);
            QCOMPARE(v->sectorCount, e.count);
            QCOMPARE(int(v->fileSystemKind), e.kind);
        }
        QVERIFY2(DriveVolumeName(v).trimmed() == e.name,
                 qPrintable(where + ": name " + DriveVolumeName(v).toUtf8()));
        QVERIFY2(DriveBsdName(v) == (e.slice.isEmpty() ? QString() : disk + e.slice),
                 qPrintable(where + ": identifier " + DriveBsdName(v).toUtf8()));
    }
}

void TestDriveList::detailsOfFixtureVolumes()
{
    // The stand-in host says what the system would: a disk image and a failing disk.
    QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &h) {
        h.disk(QStringLiteral("disk2"))->protocol = QStringLiteral("Disk Image");
        h.disk(QStringLiteral("disk3"))->smartStatus = QStringLiteral("Failing");
        return true;
    }));
    auto volume = [](const QString &bsd) -> DriveInfo * {
        for (DriveInfo *p = pDriveListStart; p; p = p->next)
            if (p->parentId && DriveBsdName(p) == bsd)
                return p;
        return nullptr;
    };
    const QFont font(QStringLiteral("Lucida Grande"), 12);
    struct Case {
        const char *bsd;
        bool image, failing;
    } cases[] = {{"disk1s2", false, false}, {"disk2s3", true, false}, {"disk3s1", false, true}};
    for (const Case &c : cases) {
        bDiskImage = bDiskFailing = bDiskSupported = bApple_Boot_Drive = bMountPoint = bDetailsUnknown = false;
        DriveInfo *v = volume(QString::fromLatin1(c.bsd));
        QVERIFY2(v, c.bsd);
        const DriveDetails d = CollectDriveDetails(v, DetailsRun::PermissionsSelection, font, 400);
        QVERIFY2(d.established, c.bsd);
        QVERIFY(!bDetailsUnknown);
        QCOMPARE(bDiskImage, c.image);
        QCOMPARE(bDiskFailing, c.failing);
        QVERIFY(!bDiskSupported && !bApple_Boot_Drive);
        QVERIFY2(d.text.contains(QStringLiteral("\n Status : Not Mounted")), qPrintable(d.text));
        QVERIFY(bMountPoint);
    }
    const DriveDetails plain = CollectDriveDetails(volume(QStringLiteral("disk1s2")), DetailsRun::RebuildSelection, font, 400);
    QVERIFY2(plain.text.contains(QStringLiteral("\n Volume Name : plain")), qPrintable(plain.text));
    QVERIFY2(plain.text.contains(QStringLiteral("\n Capacity : 16.8 MB")), qPrintable(plain.text));
    QVERIFY2(plain.text.contains(QStringLiteral("\n File System : HFS - ")), qPrintable(plain.text));

    // A free-space area has no identifier: its details can't be had, so it is not eligible.
    DriveInfo *freeArea = nullptr;
    for (DriveInfo *p = pDriveListStart; p && !freeArea; p = p->next)
        if (p->isFreeSpace)
            freeArea = p;
    QVERIFY(freeArea);
    bDetailsUnknown = false;
    QVERIFY(!CollectDriveDetails(freeArea, DetailsRun::RebuildSelection, font, 400).established);
    QVERIFY(bDetailsUnknown);
}

void TestDriveList::startupVolumeAndReload()
{
    // Mount the GPT's HFS+ volume at "/": the next load marks it, and only it, as startup.
    QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &h) {
        h.disk(QStringLiteral("disk1"))->volumes[QStringLiteral("disk1s2")].mountPoint = QStringLiteral("/");
        h.disk(QStringLiteral("disk3"))->volumes[QStringLiteral("disk3s1")].mountPoint = QStringLiteral("/Volumes/MBRFAT32");
        return true;
    }));
    load();
    int startups = 0;
    uint32_t expectId = 1;
    for (DriveInfo *p = pDriveListStart; p; p = p->next) {
        QCOMPARE(p->driveId, expectId++); // ids start again at 1 and run without a gap
        if (p->isStartupVolume) {
            ++startups;
            QCOMPARE(DriveBsdName(p), QStringLiteral("disk1s2"));
        }
    }
    QCOMPARE(startups, 1);
}

void TestDriveList::mediaKinds()
{
    // A CD is listed with 2048-byte sectors and no volumes, a DVD not at all; a 4096-byte disk
    // keeps its block size; only a removable medium can be an iPod.
    auto small = [this](const QString &bsd, const QString &name, const QString &kind, bool removable, quint32 bs) {
        QFile f(m_host->root() + QStringLiteral("/images/") + bsd + QStringLiteral(".img"));
        if (f.open(QIODevice::WriteOnly))
            f.resize(1024 * 1024);
        kplatform::HostDisk d;
        d.bsdName = bsd;
        d.backingFile = QStringLiteral("images/") + bsd + QStringLiteral(".img");
        d.registryName = d.mediaName = name;
        d.mediaKind = kind;
        d.removable = d.ejectable = removable;
        d.blockSize = bs;
        return d;
    };
    QVERIFY(kplatform::HostDescription::update([&](kplatform::HostDescription &h) {
        h.disks << small(QStringLiteral("disk4"), QStringLiteral("CD Media"), QStringLiteral("cd"), true, 2048)
                << small(QStringLiteral("disk5"), QStringLiteral("DVD Media"), QStringLiteral("dvd"), true, 2048)
                << small(QStringLiteral("disk6"), QStringLiteral("Apple iPod Media"), QStringLiteral("block"), true, 512)
                << small(QStringLiteral("disk7"), QStringLiteral("Apple iPod Media"), QStringLiteral("block"), false, 512)
                << small(QStringLiteral("disk8"), QStringLiteral("Big Sector Media"), QStringLiteral("block"), false, 4096);
        return true;
    }));
    load();
    const DriveInfo *cd = diskByPath(QStringLiteral("/dev/rdisk4"));
    QVERIFY(cd);
    QCOMPARE(cd->diskType, 2u);
    QCOMPARE(cd->sectorSize, 2048u);
    QVERIFY(volumesOf(cd).isEmpty());
    QVERIFY(!diskByPath(QStringLiteral("/dev/rdisk5")));
    QVERIFY(diskByPath(QStringLiteral("/dev/rdisk6"))->isIpod);
    QVERIFY(!diskByPath(QStringLiteral("/dev/rdisk7"))->isIpod);
    QCOMPARE(diskByPath(QStringLiteral("/dev/rdisk8"))->sectorSize, 4096u);
    QCOMPARE(DriveVolumeName(diskByPath(QStringLiteral("/dev/rdisk8"))), QStringLiteral("Big Sector Media"));
}

QTEST_MAIN(TestDriveList)
#include "tst_drivelist.moc"
