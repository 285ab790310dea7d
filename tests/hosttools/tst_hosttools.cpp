// The stand-in tools over the fixture disks: their output read back the way the disk layer reads
// it (identifiers from pdisk, gpt + diskutil list and fdisk; keys of diskutil info), and the
// verifier verbs (mount refuses a damaged volume, accepts a healthy one).
#include "HfsCheck.h"
#include "HostDescription.h"
#include "PartitionMap.h"
#include "HostRoot.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace kplatform;

namespace {

using Run = testfix::ToolRun;

QStringList fields(const QString &line)
{
    return line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

} // namespace

class TstHostTools : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_toolDir;

    Run tool(const QString &name, const QStringList &args) { return testfix::runStandInTool(name, args, m_root.path()); }

    // A disk backed by images/FILE, added to the host description for one test.
    static bool addDisk(const QString &bsd, const QString &file, const QString &name)
    {
        return HostDescription::update([&](HostDescription &d) {
            HostDisk k;
            k.bsdName = bsd;
            k.backingFile = "images/" + file;
            k.registryName = k.mediaName = name;
            d.disks << k;
            return true;
        });
    }
    // Takes every disk backed by FILE out of the host description again (one an attach added too),
    // also when the test fails.
    [[nodiscard]] static auto forgetDisksOf(const QString &file)
    {
        return qScopeGuard([file] {
            HostDescription::update([&](HostDescription &d) {
                d.disks.erase(std::remove_if(d.disks.begin(), d.disks.end(),
                                             [&](const HostDisk &k) { return k.backingFile.endsWith(file); }),
                              d.disks.end());
                return true;
            });
        });
    }

    static HostDescription fixtureHost(const QString &version = QStringLiteral("10.9.5"))
    {
        HostDescription d;
        d.system.productVersion = version;
        auto disk = [](const char *bsd, const char *file, const char *name) {
            HostDisk k;
            k.bsdName = QLatin1String(bsd);
            k.backingFile = QLatin1String(file);
            k.registryName = k.mediaName = QLatin1String(name);
            return k;
        };
        d.disks << disk("disk1", "images/disk-gpt.img", "GPT Media") << disk("disk2", "images/disk-apm.img", "APM Media")
                << disk("disk3", "images/disk-mbr.img", "MBR Media") << disk("disk4", "images/plain-catalog-header-node.img", "Damaged Image")
                << disk("disk5", "images/journaled.img", "Journaled Image");
        d.disks[2].protocol = QStringLiteral("USB");
        d.disks[2].removable = d.disks[2].ejectable = true;
        d.disks[3].protocol = QStringLiteral("Disk Image");
        d.disks[3].smartStatus = QStringLiteral("Not Supported");
        d.disks[3].diskImage = true;
        return d;
    }

    // Part of the disk layer's reading, restated: the identifier of the volume at `start`.
    QString apmIdentifier(const QString &disk, quint64 start)
    {
        const Run r = tool("pdisk", {"/dev/r" + disk, "-dump"});
        for (const QString &line : r.out.split('\n')) {
            const QStringList f = fields(line);
            if (f.contains(QString::number(start)))
                return disk + "s" + QString(f.first()).remove(':');
        }
        return QString();
    }
    QString gptIdentifier(const QString &disk, quint64 start)
    {
        // The partition's own line (its start column) gives its number in the index column;
        // diskutil list names the partition of that number.
        QString index;
        for (const QString &line : tool("gpt", {"-r", "show", disk}).out.split('\n')) {
            const QStringList f = fields(line);
            if (f.size() > 2 && f.first() == QString::number(start) && line.contains("GPT part")) {
                index = f[2];
                break;
            }
        }
        if (index.isEmpty())
            return QString();
        for (const QString &line : tool("diskutil", {"list", disk}).out.split('\n')) {
            const QStringList f = fields(line);
            if (f.size() >= 2 && f.first() == index + ":")
                return f.last();
        }
        return QString();
    }
    QString mbrIdentifier(const QString &disk, quint64 start)
    {
        const QStringList lines = tool("fdisk", {"/dev/r" + disk}).out.split('\n');
        for (int i = 5; i < lines.size(); ++i) {
            const QStringList f = fields(lines[i]);
            if (f.size() < 11)
                continue;
            const QString s = f[9] == "[" ? f[10] : f[9].mid(1);
            if (s.toULongLong() == start)
                return disk + "s" + QString(f[0]).remove(':').remove('*');
        }
        return QString();
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid());
        m_toolDir = qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools";
        QVERIFY2(QFile::exists(m_toolDir + "/diskutil"), qPrintable(m_toolDir));
        qputenv("KESTRUNE_HOST_ROOT", m_root.path().toLocal8Bit());
        const QString images = m_root.path() + "/images";
        QDir().mkpath(images);
        for (const char *img : {"disks/disk-gpt", "disks/disk-apm", "disks/disk-mbr", "damaged/plain-catalog-header-node", "volumes/journaled"})
            QVERIFY2(!testfix::decompressImage(QLatin1String(img), images).isEmpty(), img);
        QVERIFY(fixtureHost().save());
    }

    void identifiersFromPartitionTools_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("disk");
        QTest::addColumn<quint64>("start");
        QTest::addColumn<QString>("identifier");
        QTest::newRow("gpt efi") << "gpt" << "disk1" << quint64(2048) << "disk1s1";
        QTest::newRow("gpt hfs+") << "gpt" << "disk1" << quint64(18432) << "disk1s2";
        QTest::newRow("gpt basic data") << "gpt" << "disk1" << quint64(51200) << "disk1s3";
        QTest::newRow("gpt no such start") << "gpt" << "disk1" << quint64(4096) << "";
        QTest::newRow("apm first hfs") << "apm" << "disk2" << quint64(2048) << "disk2s2";
        QTest::newRow("apm second hfs") << "apm" << "disk2" << quint64(34816) << "disk2s3";
        QTest::newRow("mbr fat32") << "mbr" << "disk3" << quint64(2048) << "disk3s1";
        QTest::newRow("mbr hfs+") << "mbr" << "disk3" << quint64(18432) << "disk3s2";
    }
    void identifiersFromPartitionTools()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, disk);
        QFETCH(quint64, start);
        QFETCH(QString, identifier);
        const QString got = scheme == "gpt" ? gptIdentifier(disk, start) : scheme == "apm" ? apmIdentifier(disk, start) : mbrIdentifier(disk, start);
        QCOMPARE(got, identifier);
    }

    void listShowsEveryPartition_data()
    {
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QStringList>("rows"); // "index type identifier"
        QTest::newRow("gpt") << "disk1" << QStringList{"0: GUID_partition_scheme disk1", "1: EFI disk1s1", "2: Apple_HFS disk1s2", "3: Microsoft disk1s3"};
        QTest::newRow("apm") << "disk2" << QStringList{"0: Apple_partition_scheme disk2", "1: Apple_partition_map disk2s1", "2: Apple_HFS disk2s2", "3: Apple_HFS disk2s3"};
        QTest::newRow("mbr") << "disk3" << QStringList{"0: FDisk_partition_scheme disk3", "1: DOS_FAT_32 disk3s1", "2: Apple_HFS disk3s2", "5: DOS_FAT_16 disk3s5", "6: Apple_HFS disk3s6"};
        QTest::newRow("bare volume") << "disk4" << QStringList{"0: Apple_HFS disk4"};
    }
    void listShowsEveryPartition()
    {
        QFETCH(QString, disk);
        QFETCH(QStringList, rows);
        const Run r = tool("diskutil", {"list", disk});
        QCOMPARE(r.code, 0);
        QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.takeFirst(), "/dev/" + disk);
        QVERIFY(lines.takeFirst().contains("IDENTIFIER"));
        QStringList got;
        for (const QString &l : lines) {
            const QStringList f = fields(l);
            got << f[0] + " " + f[1] + " " + f.last();
        }
        QCOMPARE(got, rows);
    }

    void pdiskMatchesOnlyTheStartColumn()
    {
        // The length of entry 4 (1984) must not read as a start; each start shows once, in its own line.
        const QStringList lines = tool("pdisk", {"/dev/rdisk2", "-dump"}).out.split('\n');
        for (const char *start : {"1", "2048", "34816", "64", "67584"}) {
            int hits = 0;
            for (const QString &l : lines)
                hits += fields(l).count(QLatin1String(start));
            QCOMPARE(hits, 1);
        }
    }

    void fdiskMarksTheExtendedPartition()
    {
        const QStringList lines = tool("fdisk", {"/dev/rdisk3"}).out.split('\n');
        QVERIFY(lines.size() >= 9);
        const QStringList ext = fields(lines[7]);
        QCOMPARE(ext[0], QStringLiteral("3:"));
        QCOMPARE(ext[13] + " " + ext[14], QStringLiteral("Extended DOS"));
        QCOMPARE(ext[10], QStringLiteral("51200"));
    }

    void infoKeys_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("identifier") << "10.9.5" << "disk1s2" << "Device Identifier:" << "disk1s2";
        QTest::newRow("volume name") << "10.9.5" << "/dev/disk2s3" << "Volume Name:" << "casesens";
        QTest::newRow("not mounted") << "10.9.5" << "disk1s2" << "Mount Point:" << "";
        QTest::newRow("personality") << "10.9.5" << "disk2s3" << "File System Personality:" << "Case-sensitive HFS+";
        QTest::newRow("old file system key") << "10.5.8" << "disk1s2" << "File System:" << "HFS+";
        QTest::newRow("partition type") << "10.9.5" << "disk1s2" << "Partition Type:" << "Apple_HFS";
        QTest::newRow("protocol") << "10.9.5" << "disk3s1" << "Protocol:" << "USB";
        QTest::newRow("ejectable disk") << "10.9.5" << "/dev/disk3" << "Ejectable:" << "Yes";
        QTest::newRow("disk image") << "10.9.5" << "disk4" << "Protocol:" << "Disk Image";
        QTest::newRow("smart") << "10.9.5" << "disk1" << "SMART Status:" << "Verified";
        QTest::newRow("size") << "10.9.5" << "disk2s2" << "Total Size:" << "16.8 MB (16777216 Bytes) (exactly 32768 512-Byte-Blocks)";
    }
    void infoKeys()
    {
        QFETCH(QString, version);
        QFETCH(QString, target);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QVERIFY(fixtureHost(version).save());
        const Run r = tool("diskutil", {"info", target});
        QCOMPARE(r.code, 0);
        QStringList hits;
        for (const QString &line : r.out.split('\n'))
            if (line.contains(key))
                hits << line;
        QCOMPARE(hits.size(), 1);
        // "   Key:                      Value", the value at column 29.
        QVERIFY2(hits[0].startsWith("   " + key), qPrintable(hits[0]));
        QCOMPARE(hits[0].mid(29), value);
        QVERIFY(fixtureHost().save());
    }

    void unknownDiskIsReported()
    {
        const Run r = tool("diskutil", {"info", "disk9s1"});
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.isEmpty());
        QVERIFY(r.err.contains("Could not find disk: disk9s1"));
    }

    void swVers()
    {
        const Run r = tool("sw_vers", {});
        QCOMPARE(r.out, QStringLiteral("ProductName:\tMac OS X\nProductVersion:\t10.9.5\nBuildVersion:\t13F34\n"));
    }

    void quickCheck_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("line");
        QTest::newRow("healthy") << "/dev/disk1s2" << "QUICKCHECK ONLY; FILESYSTEM CLEAN";
        QTest::newRow("fat") << "/dev/disk1s3" << "QUICKCHECK ONLY; NO HFS SIGNATURE FOUND";
    }
    void quickCheck()
    {
        QFETCH(QString, device);
        QFETCH(QString, line);
        const Run r = tool("fsck_hfs", {"-q", device});
        QVERIFY2(r.out.contains(line), qPrintable(r.out));
    }

    void verifyAgreesWithReference()
    {
        const Run healthy = tool("diskutil", {"verifyVolume", "disk1s2"});
        QVERIFY2(healthy.out.contains("The volume plain appears to be OK"), qPrintable(healthy.out));
        const Run damaged = tool("fsck_hfs", {"-fn", "/dev/disk4"});
        QVERIFY2(damaged.out.contains("Invalid B-tree node size"), qPrintable(damaged.out));
        QVERIFY2(damaged.out.contains("could not be verified completely"), qPrintable(damaged.out));
        QVERIFY(damaged.code != 0);
    }

    void mountOnlyWhatVerifies()
    {
        const Run refused = tool("diskutil", {"mount", "disk4"});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("Volume on disk4 failed to mount"), qPrintable(refused.err));
        QVERIFY(HostDescription::load().volume("disk4") == nullptr || HostDescription::load().volume("disk4")->mountPoint.isEmpty());

        const Run mounted = tool("diskutil", {"mount", "disk1s2"});
        QCOMPARE(mounted.code, 0);
        QCOMPARE(mounted.out, QStringLiteral("Volume plain on disk1s2 mounted\n"));
        QCOMPARE(HostDescription::load().volume("disk1s2")->mountPoint, QStringLiteral("/Volumes/plain"));
        QVERIFY(QFileInfo(hostPath("/Volumes/plain")).isDir());
        // Found again by its mount point; "Mount Point:" shows it.
        const Run info = tool("diskutil", {"info", "/Volumes/plain"});
        QVERIFY2(info.out.contains(QRegularExpression("\n   Mount Point: +/Volumes/plain\n")), qPrintable(info.out));

        // A repair of the mounted healthy volume leaves it mounted.
        const Run repair = tool("diskutil", {"repairVolume", "disk1s2"});
        QVERIFY2(repair.out.contains("disk1s2"), qPrintable(repair.out));
        QCOMPARE(HostDescription::load().volume("disk1s2")->mountPoint, QStringLiteral("/Volumes/plain"));

        const Run unmounted = tool("diskutil", {"unmount", "disk1s2"});
        QCOMPARE(unmounted.code, 0);
        QCOMPARE(unmounted.out, QStringLiteral("Volume plain on disk1s2 unmounted\n"));
        QVERIFY(HostDescription::load().volume("disk1s2")->mountPoint.isEmpty());
        QVERIFY(!QFileInfo::exists(hostPath("/Volumes/plain")));
    }

    void startupVolumeStaysMounted()
    {
        HostDescription d = fixtureHost();
        d.disks[0].volumes["disk1s2"] = HostVolume{QStringLiteral("/"), true};
        QVERIFY(d.save());
        QVERIFY(tool("diskutil", {"info", "/"}).out.contains("Device Identifier:        disk1s2"));
        QCOMPARE(tool("diskutil", {"unmount", "disk1s2"}).code, 1);
        QCOMPARE(HostDescription::load().volume("disk1s2")->mountPoint, QStringLiteral("/"));
        QVERIFY(fixtureHost().save());
    }

    // The journaled fixture's journal has never been used (its info block says it needs
    // initialising); these make it look used: a real header and the flag cleared.
    static qint64 journalHeaderAt(QFile &f)
    {
        f.seek(1024);
        const QByteArray vh = f.read(512);
        const qint64 jibAt = qint64(qFromBigEndian<quint32>(vh.constData() + 12)) * qFromBigEndian<quint32>(vh.constData() + 40);
        f.seek(jibAt);
        const QByteArray jib = f.read(180);
        f.seek(jibAt);
        f.write(QByteArray::fromHex("00000001")); // journal in the file system, initialised
        return qint64(qFromBigEndian<quint64>(jib.constData() + 36));
    }
    static void writeJournalHeader(QFile &f, qint64 at, quint64 start, quint64 end)
    {
        QByteArray h(44, '\0');
        qToLittleEndian<quint32>(0x4a4e4c78, h.data());
        qToLittleEndian<quint32>(0x12345678, h.data() + 4);
        qToLittleEndian<quint64>(start, h.data() + 8);
        qToLittleEndian<quint64>(end, h.data() + 16);
        qToLittleEndian<quint64>(512 * 1024, h.data() + 24);
        qToLittleEndian<quint32>(4096, h.data() + 32);
        qToLittleEndian<quint32>(512, h.data() + 40);
        quint32 sum = 0;
        for (int i = 0; i < 44; ++i)
            sum = (sum << 8) ^ (sum + uchar(h[i]));
        qToLittleEndian<quint32>(~sum, h.data() + 36);
        f.seek(at);
        f.write(h);
        f.flush();
    }

    void journalingOffAndOn()
    {
        auto personality = [this](const char *disk) {
            for (const QString &l : tool("diskutil", {"info", disk}).out.split('\n'))
                if (l.contains("File System Personality:"))
                    return l.mid(29);
            return QString();
        };
        auto verifies = [this](const char *disk) {
            return tool("diskutil", {"verifyVolume", disk}).out.contains("appears to be OK");
        };
        QCOMPARE(personality("disk5"), QStringLiteral("Journaled HFS+"));
        QFile img(m_root.path() + "/images/journaled.img");
        QVERIFY(img.open(QIODevice::ReadWrite));
        const qint64 at = journalHeaderAt(img);

        // Transactions not yet replayed: switching off would strand them.
        writeJournalHeader(img, at, 512, 4608);
        const Run refused = tool("diskutil", {"disablejournal", "disk5"});
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("replayed"), qPrintable(refused.err));
        QCOMPARE(personality("disk5"), QStringLiteral("Journaled HFS+"));

        writeJournalHeader(img, at, 512, 512);
        const Run off = tool("diskutil", {"disablejournal", "disk5"});
        QCOMPARE(off.out, QStringLiteral("Journaling has been disabled for volume journaled on disk5\n"));
        QCOMPARE(personality("disk5"), QStringLiteral("HFS+"));
        QVERIFY(verifies("disk5"));

        // Switched on again: a new, empty journal with a sound header.
        const Run on = tool("diskutil", {"enablejournal", "disk5"});
        QCOMPARE(on.out, QStringLiteral("Journaling has been enabled for volume journaled on disk5\n"));
        QCOMPARE(personality("disk5"), QStringLiteral("Journaled HFS+"));
        QVERIFY(verifies("disk5"));
        const qint64 now = journalHeaderAt(img);
        img.seek(now);
        QByteArray h = img.read(44);
        QCOMPARE(qFromLittleEndian<quint64>(h.constData() + 8), qFromLittleEndian<quint64>(h.constData() + 16));
        const quint32 stored = qFromLittleEndian<quint32>(h.constData() + 36);
        qToLittleEndian<quint32>(0, h.data() + 36);
        quint32 sum = 0;
        for (int i = 0; i < 44; ++i)
            sum = (sum << 8) ^ (sum + uchar(h[i]));
        QCOMPARE(stored, ~sum);

        // A volume that never had a journal gets one, and gives it up again.
        QCOMPARE(tool("diskutil", {"enablejournal", "disk1s2"}).code, 0);
        QCOMPARE(personality("disk1s2"), QStringLiteral("Journaled HFS+"));
        QVERIFY(verifies("disk1s2"));
        QCOMPARE(tool("diskutil", {"disablejournal", "disk1s2"}).code, 0);
        QVERIFY(verifies("disk1s2"));

        // A volume that doesn't verify is left alone.
        QFile damaged(m_root.path() + "/images/plain-catalog-header-node.img");
        QVERIFY(damaged.open(QIODevice::ReadOnly));
        const QByteArray before = damaged.readAll();
        const Run bad = tool("diskutil", {"enablejournal", "disk4"});
        QCOMPARE(bad.code, 1);
        QVERIFY2(bad.err.contains("needs to be repaired"), qPrintable(bad.err));
        damaged.seek(0);
        QVERIFY(damaged.readAll() == before);
    }

    // A wrapper whose header places its embedded volume (partly) past its partition: nothing is
    // mounted or written on its word, and the next partition stays as it was (where it holds a
    // volume of its own, attach mounts that one and detach writes it back: it still verifies).
    void wrapperReachingOutsideIsNotWritten_data()
    {
        QTest::addColumn<bool>("partly");
        QTest::addColumn<QStringList>("verb");
        for (const auto &[shape, partly] : {std::pair<const char *, bool>{"starts past its partition", false},
                                             {"reaches 2000 blocks past its partition", true}}) {
            QTest::addRow("%s, attach and detach", shape) << partly << QStringList{"hdiutil", "attach"};
            QTest::addRow("%s, mount", shape) << partly << QStringList{"diskutil", "mount"};
            QTest::addRow("%s, enablejournal", shape) << partly << QStringList{"diskutil", "enablejournal"};
            QTest::addRow("%s, disablejournal", shape) << partly << QStringList{"diskutil", "disablejournal"};
            QTest::addRow("%s, repairVolume", shape) << partly << QStringList{"diskutil", "repairVolume"};
        }
    }
    void wrapperReachingOutsideIsNotWritten()
    {
        QFETCH(bool, partly);
        QFETCH(QStringList, verb);
        QDir().mkpath(m_root.path() + "/images/wrapper");
        QByteArray volume;
        if (partly) {
            // Data that no tool takes for a volume.
            for (int i = 0; volume.size() < 32 << 20; ++i)
                volume += QByteArray::number(i).rightJustified(16, 'x');
        } else {
            const QString vol = testfix::decompressImage("volumes/journaled", m_root.path() + "/images/wrapper");
            QFile v(vol);
            QVERIFY(v.open(QIODevice::ReadOnly));
            volume = v.readAll();
        }
        // MBR partition 1 at sector 2048 holds the wrapper, partition 2 the journaled volume.
        quint32 firstSectors = 4096;
        QByteArray wrapper;
        if (partly) {
            // The wrapped fixture, its wrapper and embedded volume both said to be 2000 blocks
            // (8 MB) longer than they are: their end lies inside partition 2.
            const QString w = testfix::decompressImage("volumes/wrapped", m_root.path() + "/images/wrapper");
            QFile wf(w);
            QVERIFY(wf.open(QIODevice::ReadOnly));
            wrapper = wf.readAll();
            firstSectors = quint32(wrapper.size() / 512);
            char *mdb = wrapper.data() + 1024;
            qToBigEndian(quint16(qFromBigEndian<quint16>(mdb + 18) + 2000), mdb + 18);
            qToBigEndian(quint16(qFromBigEndian<quint16>(mdb + 128) + 2000), mdb + 128);
        } else {
            // A wrapper of 1024-byte blocks whose embedded volume is said to start 2 MiB in and
            // run 32 MiB - which is partition 2.
            wrapper = QByteArray(qint64(firstSectors) * 512, '\0');
            char *mdb = wrapper.data() + 1024;
            mdb[0] = 'B';
            mdb[1] = 'D';
            qToBigEndian(quint16(4096), mdb + 18);  // allocation blocks
            qToBigEndian(quint32(1024), mdb + 20);  // allocation block size
            mdb[36] = 7;
            memcpy(mdb + 37, "Wrapper", 7);
            mdb[124] = 'H';
            mdb[125] = '+';
            qToBigEndian(quint16(2048), mdb + 126);  // embedded start block: partition 2
            qToBigEndian(quint16(32768), mdb + 128); // embedded block count: 32 MiB
        }
        const quint32 second = 2048 + firstSectors;
        QFile img(m_root.path() + "/images/wrapper.img");
        QVERIFY(img.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QVERIFY(img.resize(qint64(second + 65536 + 2048) * 512));
        QByteArray mbr(512, 0);
        auto entry = [&](int slot, uchar type, quint32 start, quint32 count) {
            mbr[446 + 16 * slot + 4] = char(type);
            qToLittleEndian(start, mbr.data() + 446 + 16 * slot + 8);
            qToLittleEndian(count, mbr.data() + 446 + 16 * slot + 12);
        };
        entry(0, 0xAF, 2048, firstSectors);
        entry(1, 0xAF, second, 65536);
        mbr[510] = char(0x55);
        mbr[511] = char(0xAA);
        img.write(mbr);
        img.seek(2048 * 512);
        img.write(wrapper);
        img.seek(qint64(second) * 512);
        img.write(volume);
        img.close();
        // Whatever the row leaves attached or mounted goes again, also when it fails.
        const auto forget = forgetDisksOf("wrapper.img");
        QVERIFY(addDisk("disk6", "wrapper.img", "Wrapper Media"));
        if (verb[1] == "attach") {
            const Run a = tool("hdiutil", {"attach", m_root.path() + "/images/wrapper.img"});
            QCOMPARE(a.code, 0);
            const QString disk = a.out.section('\t', 0, 0).trimmed();
            QCOMPARE(tool("hdiutil", {"detach", disk}).code, 0);
            if (partly) {
                QVERIFY(img.open(QIODevice::ReadOnly));
                img.seek(qint64(second) * 512);
                QVERIFY(img.read(volume.size()) == volume); // partition 2 untouched
                img.close();
            }
            QVERIFY2(a.out.contains(QRegularExpression("\n" + disk + "s1\\s+Apple_HFS\n")), qPrintable(a.out)); // not mounted
            if (!partly) {
                QVERIFY(a.out.contains(disk + "s2"));
                hfscheck::VolumeLocation loc;
                loc.path = QFile::encodeName(m_root.path() + "/images/wrapper.img").toStdString();
                loc.offset = quint64(second) * 512;
                loc.length = quint64(volume.size());
                QCOMPARE(hfscheck::checkVolume(loc).verdict, hfscheck::Verdict::Ok);
                volume.clear();
            }
        } else {
            const Run r = tool(verb[0], {verb[1], "disk6s1"});
            QCOMPARE(r.code, 1);
            if (verb[1] != "mount")
                QVERIFY2(r.err.contains("outside its partition"), qPrintable(r.err));
            QVERIFY(!HostDescription::load().volume("disk6s1") || HostDescription::load().volume("disk6s1")->mountPoint.isEmpty());
        }
        QVERIFY(img.open(QIODevice::ReadOnly));
        img.seek(qint64(second) * 512);
        QVERIFY(volume.isEmpty() || img.read(volume.size()) == volume); // partition 2 untouched
        img.seek(2048 * 512);
        QVERIFY(img.read(wrapper.size()) == wrapper); // and the wrapper too
        img.close();
    }

    // Map entries that place a partition where the disk isn't: a GPT entry whose first sector
    // would wrap round to a byte offset inside the disk is no partition; an MBR entry that runs
    // past the disk's end is formatted only as far as the disk goes (the image doesn't grow).
    void partitionsOutsideTheDisk_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("slice");
        QTest::addColumn<bool>("found");
        QTest::newRow("GPT entry wrapping round") << "disk-gpt" << 3 << false;
        QTest::newRow("MBR entry past the end") << "disk-mbr" << 4 << true;
        QTest::newRow("MBR entry wholly past the end") << "disk-mbr" << 4 << false;
        QTest::newRow("Apple entry of no blocks") << "disk-apm" << 3 << false;
    }
    void partitionsOutsideTheDisk()
    {
        QFETCH(QString, fixture);
        QFETCH(int, slice);
        QFETCH(bool, found);
        const QString image = m_root.path() + "/images/outside.img";
        QFile::remove(image);
        QVERIFY(QFile::copy(m_root.path() + "/images/" + fixture + ".img", image));
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner);
        const qint64 size = f.size();
        if (fixture == "disk-gpt") {
            // Entry 3 (basic data at 51200): its first sector plus 2^55, which times 512 wraps.
            f.seek(1024 + 2 * 128 + 32);
            QByteArray e = f.read(16);
            qToLittleEndian<quint64>(qFromLittleEndian<quint64>(e.constData()) + (quint64(1) << 55), e.data());
            qToLittleEndian<quint64>(qFromLittleEndian<quint64>(e.constData() + 8) + (quint64(1) << 55), e.data() + 8);
            f.seek(1024 + 2 * 128 + 32);
            f.write(e);
        } else if (fixture == "disk-mbr") {
            // The fourth primary entry: the disk's last 1024 sectors and a million more, or a
            // million sectors after the disk.
            QByteArray e(16, '\0');
            e[4] = char(0xAF);
            qToLittleEndian<quint32>(quint32(size / 512 - (found ? 1024 : -1000)), e.data() + 8);
            qToLittleEndian<quint32>(1000000, e.data() + 12);
            f.seek(446 + 3 * 16);
            f.write(e);
        } else {
            // Entry 3 ("Extra", a volume of its own) of no blocks: not "to the disk's end".
            f.seek(3 * 512 + 12);
            f.write(QByteArray(4, '\0'));
        }
        f.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        f.close();
        const auto forget = forgetDisksOf("outside.img");
        QVERIFY(addDisk("disk8", "outside.img", "Outside Media"));
        const QString part = QStringLiteral("disk8s%1").arg(slice);
        QCOMPARE(tool("diskutil", {"info", part}).code, found ? 0 : 1);
        const Run made = tool("newfs_hfs", {"-v", "Outside", "/dev/" + part});
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray after = f.readAll();
        QCOMPARE(after.size(), before.size());
        if (!found) {
            QCOMPARE(made.code, 1);
            QVERIFY(after == before);
            return;
        }
        QCOMPARE(made.code, 0);
        const qint64 start = (size / 512 - 1024) * 512;
        QVERIFY(after.left(start) == before.left(start));
        hfscheck::VolumeLocation loc;
        loc.path = QFile::encodeName(image).toStdString();
        loc.offset = quint64(start);
        QCOMPARE(hfscheck::checkVolume(loc).verdict, hfscheck::Verdict::Ok);
    }

    // An MBR map whose HFS partition (slice 2, the plain volume) is said to run 4096 sectors
    // into the extended partition: the volume's alternate header would be written inside the
    // other partition, so the repairing tools only check it, and the image stays as it was.
    void partitionOverAnotherIsNotWritten_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::newRow("diskutil repairVolume") << QStringList{"diskutil", "repairVolume", "disk8s2"};
        QTest::newRow("fsck_hfs -fy") << QStringList{"fsck_hfs", "-fy", "/dev/disk8s2"};
    }
    void partitionOverAnotherIsNotWritten()
    {
        QFETCH(QStringList, command);
        const QString image = m_root.path() + "/images/overlap.img";
        QFile::remove(image);
        QVERIFY(QFile::copy(m_root.path() + "/images/disk-mbr.img", image));
        QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner);
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(446 + 16 + 12);
        QByteArray count = f.read(4);
        qToLittleEndian<quint32>(qFromLittleEndian<quint32>(count.constData()) + 4096, count.data());
        f.seek(446 + 16 + 12);
        f.write(count);
        f.seek(0);
        const QByteArray before = f.readAll();
        f.close();
        const auto forget = forgetDisksOf("overlap.img");
        QVERIFY(addDisk("disk8", "overlap.img", "Overlap Media"));
        const Run r = tool(command[0], command.mid(1));
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains("overlap another partition"), qPrintable(r.err));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == before);
    }

    // A map whose HFS partition is said to run to the disk's end, over the next partition: the
    // volume's alternate header is then not where its partition ends, so the verifier refuses it,
    // attach leaves it unmounted and detach writes nothing, least of all over the next partition.
    void volumeSmallerThanItsPartition()
    {
        const QString image = m_root.path() + "/images/larger.img";
        QFile::remove(image);
        QVERIFY(QFile::copy(m_root.path() + "/images/disk-gpt.img", image));
        QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner);
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray last(8, '\0');
        qToLittleEndian<quint64>(quint64(f.size() / 512 - 64), last.data());
        f.seek(1024 + 128 + 40); // entry 2's last sector
        f.write(last);
        f.seek(0);
        const QByteArray before = f.readAll();
        f.close();
        const Run a = tool("hdiutil", {"attach", image});
        QCOMPARE(a.code, 0);
        const QString disk = a.out.section('\t', 0, 0).trimmed();
        QVERIFY2(QRegularExpression(QRegularExpression::escape(disk) + "s2\\s+Apple_HFS\\s*$",
                                    QRegularExpression::MultilineOption)
                     .match(a.out)
                     .hasMatch(),
                 qPrintable(a.out));
        QVERIFY(!QFileInfo::exists(hostPath("/Volumes/plain")));
        QCOMPARE(tool("hdiutil", {"detach", disk}).code, 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == before);
    }

    void attachAndDetachImage()
    {
        // Images not attached yet (the host's own disks are files of the same names).
        const QString damaged = m_root.path() + "/images/attach-damaged.img";
        const QString gpt = m_root.path() + "/images/attach-gpt.img";
        QVERIFY(QFile::copy(m_root.path() + "/images/plain-catalog-header-node.img", damaged));
        QVERIFY(QFile::copy(m_root.path() + "/images/disk-gpt.img", gpt));

        // The damaged bare volume attaches but stays unmounted; the GPT disk's volumes mount.
        const Run a = tool("hdiutil", {"attach", damaged});
        QCOMPARE(a.code, 0);
        QCOMPARE(fields(a.out), QStringList({"/dev/disk0", "Apple_HFS"}));
        const HostDescription attached = HostDescription::load();
        const HostDisk *k = attached.disk("disk0");
        QVERIFY(k);
        QCOMPARE(k->protocol, QStringLiteral("Disk Image"));
        QVERIFY(HostDescription::load().volume("disk0") == nullptr || HostDescription::load().volume("disk0")->mountPoint.isEmpty());
        // Attached again: the same disk, no second one.
        QCOMPARE(fields(tool("hdiutil", {"attach", damaged}).out), QStringList({"/dev/disk0", "Apple_HFS"}));
        QVERIFY(!HostDescription::load().disk("disk7"));

        const Run g = tool("hdiutil", {"attach", gpt});
        QVERIFY2(g.out.contains(QRegularExpression("/dev/disk6s2\\s+Apple_HFS\\s+/Volumes/plain\n")), qPrintable(g.out));
        // The mount folder holds the volume's tree.
        QVERIFY(QFileInfo(hostPath("/Volumes/plain/Documents")).isDir());
        QCOMPARE(tool("hdiutil", {"detach", "/Volumes/plain", "-force"}).code, 0);
        QVERIFY(!QFileInfo::exists(hostPath("/Volumes/plain")));
        QVERIFY(!HostDescription::load().disk("disk6"));
        QCOMPARE(tool("hdiutil", {"detach", "/dev/disk0"}).code, 0);
        QVERIFY(!HostDescription::load().disk("disk0"));
        QCOMPARE(tool("hdiutil", {"detach", "/dev/disk0"}).code, 1);
    }
};

QTEST_GUILESS_MAIN(TstHostTools)
#include "tst_hosttools.moc"
