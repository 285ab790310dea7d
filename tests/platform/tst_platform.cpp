// The stand-in platform layer: host root paths, the host description, the tool runner, the safe
// temporary folder, Gestalt, the block-size query, the I/O Kit and DiskArbitration stand-ins on
// the fixture disks, and the Launch Services hook.
#include "BlockSize.h"
#include "DiskArbitrationStandIn.h"
#include "Gestalt.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "IOKitStandIn.h"
#include "LaunchServices.h"
#include "PartitionMap.h"
#include "SafeTempDir.h"
#include "TestFixtures.h"
#include "VolumeProbe.h"
#include "ToolRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kplatform;

// Runs the platform layer against a temporary host root that holds four disk images and a saved
// host description. initTestCase points KESTRUNE_HOST_ROOT at that folder, unpacks the images and
// saves the description, and the tests then reach both through hostPath and HostDescription. That
// saved description is shared state: a test that needs another host saves a changed copy, and the
// tests that follow expect the standard four disks again. Qt runs the slots in the order they are
// declared, and cleanup puts PATH back after each. Tests that need a second thread collect results
// there and check them on the test's own thread.
class TstPlatform : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_images;
    QString m_oldPath;

    // Creates the parent folders and replaces an existing file. The path is used as given, so
    // callers resolve fixed paths with hostPath first. With no permissions passed, the file keeps
    // those it was created with.
    void writeFile(const QString &path, const QByteArray &data, QFile::Permissions perms = {})
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        // Closed before the rights change, so a script is complete and no longer open for writing
        // when a test runs it.
        f.close();
        if (perms)
            f.setPermissions(perms);
    }

    // Builds a fresh description on each call, which lets a test alter its copy freely and save an
    // unaltered one afterwards to reset the host.
    HostDescription fixtureHost()
    {
        HostDescription d;
        d.system.productVersion = QStringLiteral("10.9.5");
        HostDisk gpt;
        gpt.bsdName = QStringLiteral("disk1");
        // Relative to the host root: the images lie in its images folder, where initTestCase puts
        // them.
        gpt.backingFile = QStringLiteral("images/disk-gpt.img");
        gpt.registryName = QStringLiteral("GPT Media");
        gpt.mediaName = gpt.registryName;
        // A copy of the first disk, so fields not set below keep its values. Names, backing file
        // and flags that differ must be set after the copy.
        HostDisk apm = gpt;
        apm.bsdName = QStringLiteral("disk2");
        apm.backingFile = QStringLiteral("images/disk-apm.img");
        apm.registryName = apm.mediaName = QStringLiteral("Apple iPod Media");
        apm.removable = apm.ejectable = true;
        apm.protocol = QStringLiteral("USB");
        HostDisk mbr = gpt;
        mbr.bsdName = QStringLiteral("disk3");
        mbr.backingFile = QStringLiteral("images/disk-mbr.img");
        mbr.registryName = mbr.mediaName = QStringLiteral("MBR Media");
        HostDisk cd;
        cd.bsdName = QStringLiteral("disk4");
        cd.backingFile = QStringLiteral("images/cd.iso");
        cd.registryName = cd.mediaName = QStringLiteral("CD Media");
        cd.mediaKind = QStringLiteral("cd");
        // 204800 bytes, the same as the blank cd.iso that initTestCase writes.
        cd.size = 2048 * 100;
        d.disks = {gpt, apm, mbr, cd};
        return d;
    }

private slots:
    void initTestCase()
    {
        // Sends QStandardPaths to its test locations, away from the user's own settings and data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid());
        // Must come before the description is saved, because hostPath takes the root from this
        // variable and the files would otherwise go to the real root.
        qputenv("KESTRUNE_HOST_ROOT", m_root.path().toLocal8Bit());
        m_images = m_root.path() + QStringLiteral("/images");
        QDir().mkpath(m_images);
        for (const char *disk : {"disks/disk-gpt", "disks/disk-apm", "disks/disk-mbr"})
            QVERIFY2(!testfix::decompressImage(QLatin1String(disk), m_images).isEmpty(), disk);
        writeFile(m_images + QStringLiteral("/cd.iso"), QByteArray(2048 * 100, '\0'));
        QString error;
        QVERIFY2(fixtureHost().save(&error), qPrintable(error));
        // Kept for cleanup, which restores it after each test.
        m_oldPath = qEnvironmentVariable("PATH");
    }

    // Qt calls this after each test function and each data row, also when a check failed, so a
    // test can replace PATH without restoring it itself.
    void cleanup() { qputenv("PATH", m_oldPath.toLocal8Bit()); }

    void hostPaths_data()
    {
        QTest::addColumn<QString>("fixed");
        QTest::addColumn<QString>("underRoot");
        QTest::newRow("temp folder keeps its slash") << "/var/tmp/.KZTTemp/" << "/var/tmp/.KZTTemp/";
        QTest::newRow("device") << "/dev/rdisk1" << "/dev/rdisk1";
        QTest::newRow("volume with blank") << "/Volumes/Macintosh HD" << "/Volumes/Macintosh HD";
        // A path without a leading slash is placed under the root as though it had one, and
        // fixedPath gives it back with the slash.
        QTest::newRow("relative") << "var/folders/x" << "/var/folders/x";
    }
    void hostPaths()
    {
        QFETCH(QString, fixed);
        QFETCH(QString, underRoot);
        const QString resolved = hostPath(fixed);
        QCOMPARE(resolved, m_root.path() + underRoot);
        QCOMPARE(hostPath(resolved), resolved); // resolving twice changes nothing
        QCOMPARE(fixedPath(resolved), underRoot);
    }

    void hostRootUnsetMeansSlash()
    {
        // Saved and set again at the end, since the later tests need the temporary root.
        const QByteArray saved = qgetenv("KESTRUNE_HOST_ROOT");
        qunsetenv("KESTRUNE_HOST_ROOT");
        QCOMPARE(hostPath(QStringLiteral("/var/tmp/.KZTTemp/")), QStringLiteral("/var/tmp/.KZTTemp/"));
        qputenv("KESTRUNE_HOST_ROOT", saved);
    }

    void descriptionRoundTripAndLinks()
    {
        const HostDescription d = HostDescription::load();
        QCOMPARE(d.disks.size(), 4);
        // Comparing the JSON text covers all the fields that are saved, without a field-by-field
        // list here.
        QCOMPARE(d.toJson(), fixtureHost().toJson());
        const HostDisk *apm = d.disk(QStringLiteral("disk2"));
        QVERIFY(apm);
        QVERIFY(apm->removable);
        // fixtureHost sets no size for this disk, yet 48 MiB (50331648 bytes) must come out.
        QCOMPARE(apm->byteSize(), qint64(48) << 20);
        // dev/diskN and dev/rdiskN lead to the backing files.
        QCOMPARE(QFileInfo(hostPath(QStringLiteral("/dev/rdisk2"))).canonicalFilePath(), QFileInfo(m_images + "/disk-apm.img").canonicalFilePath());
        QCOMPARE(QFileInfo(hostPath(QStringLiteral("/dev/disk1"))).canonicalFilePath(), QFileInfo(m_images + "/disk-gpt.img").canonicalFilePath());
        // The folder, the raw device's r and the slice are all dropped, and a number of more than
        // one digit is kept whole. A name with no number after "disk" gives an empty string.
        QCOMPARE(wholeDiskName(QStringLiteral("/dev/rdisk12s3")), QStringLiteral("disk12"));
        QCOMPARE(wholeDiskName(QStringLiteral("diskette")), QString());
    }

    void descriptionUpdateIsLockedAndLinksFollow()
    {
        // Two writers at once: each change survives.
        QThread *other = QThread::create([] {
            // This thread adds volumes to disk1 while the test's thread adds to disk2. If update
            // read and saved without a lock, one side could save a stale copy and wipe out the
            // other's change, leaving fewer than ten volumes on a disk.
            for (int i = 0; i < 10; ++i)
                HostDescription::update([i](HostDescription &d) {
                    d.disk(QStringLiteral("disk1"))->volumes[QStringLiteral("disk1s%1").arg(10 + i)].mountPoint = QStringLiteral("/Volumes/A%1").arg(i);
                    return true;
                });
        });
        other->start();
        for (int i = 0; i < 10; ++i)
            QVERIFY(HostDescription::update([i](HostDescription &d) {
                d.disk(QStringLiteral("disk2"))->volumes[QStringLiteral("disk2s%1").arg(10 + i)].mountPoint = QStringLiteral("/Volumes/B%1").arg(i);
                return true;
            }));
        // The description is loaded only after the other thread has ended, so that all twenty
        // updates are in it.
        other->wait();
        delete other;
        HostDescription d = HostDescription::load();
        QCOMPARE(d.disk(QStringLiteral("disk1"))->volumes.size(), 10);
        QCOMPARE(d.disk(QStringLiteral("disk2"))->volumes.size(), 10);
        // B3 was set in the round with i = 3, whose slice is 10 + 3 = 13.
        QCOMPARE(d.volumeMountedAt(QStringLiteral("/Volumes/B3")), QStringLiteral("disk2s13"));
        QVERIFY(fixtureHost().save());

        // A disk removed from the description loses its dev links.
        HostDescription smaller = fixtureHost();
        smaller.disks.removeLast();
        QVERIFY(smaller.save());
        // Asks about the link itself: exists() would also be false for a link left behind that
        // leads nowhere.
        QVERIFY(!QFileInfo(hostPath(QStringLiteral("/dev/rdisk4"))).isSymLink());
        QVERIFY(fixtureHost().save());
        QVERIFY(QFileInfo(hostPath(QStringLiteral("/dev/rdisk4"))).isSymLink());
    }

    void unreadableDescriptionIsReported()
    {
        QTemporaryDir dir;
        writeFile(dir.path() + "/bad.json", "{ not json");
        // Starts as true so that the check proves loadFrom set it to false.
        bool ok = true;
        QString error;
        HostDescription::loadFrom(dir.path() + "/bad.json", &ok, &error);
        QVERIFY(!ok);
        QVERIFY(!error.isEmpty());
    }

    void partitionMaps_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("scheme");
        QTest::addColumn<QString>("slices"); // slice:start:count
        QTest::newRow("gpt") << "disk-gpt.img" << int(MapScheme::Gpt) << "1:2048:16384 2:18432:32768 3:51200:32768";
        // Apple slices come in map order, not disk order: slice 4 starts at 64, ahead of slice 2.
        // The last one ends at 67584 + 30720 = 98304 sectors, which is the full 48 MiB.
        QTest::newRow("apm") << "disk-apm.img" << int(MapScheme::Apple) << "1:1:63 2:2048:32768 3:34816:32768 4:64:1984 5:67584:30720";
        // Slice 3 is the extended partition, sectors 51200 to 159743, and the logical ones lie
        // inside it. Logical partitions are numbered from 5, whether or not all four primary
        // entries are used, so there is no slice 4 here.
        QTest::newRow("mbr") << "disk-mbr.img" << int(MapScheme::Mbr) << "1:2048:16384 2:18432:32768 3:51200:108544 5:53248:16384 6:71680:32768";
    }
    void partitionMaps()
    {
        QFETCH(QString, image);
        QFETCH(int, scheme);
        QFETCH(QString, slices);
        const PartitionMap map = readPartitionMap(m_images + "/" + image, 512);
        QCOMPARE(int(map.scheme), scheme);
        QStringList got;
        for (const PartitionEntry &e : map.entries)
            got << QStringLiteral("%1:%2:%3").arg(e.slice).arg(e.startSector).arg(e.sectorCount);
        QCOMPARE(got.join(' '), slices);
    }

    void hostileMapsAreBounded()
    {
        QTemporaryDir dir;
        // An MBR whose extended chain points back at itself.
        QByteArray disk(512 * 64, '\0');
        // Fills one entry of a boot record: the table starts at byte 446 with 16 bytes for each
        // entry, type at 4, start at 8 and count at 12, in little-endian order. The closing 55 AA
        // marks the sector as a boot record.
        auto entry = [&](int sector, int idx, quint8 type, quint32 start, quint32 count) {
            uchar *e = reinterpret_cast<uchar *>(disk.data()) + sector * 512 + 446 + 16 * idx;
            e[4] = type;
            qToLittleEndian(start, e + 8);
            qToLittleEndian(count, e + 12);
            disk[sector * 512 + 510] = char(0x55);
            disk[sector * 512 + 511] = char(0xAA);
        };
        entry(0, 0, 0x05, 8, 40);
        entry(8, 0, 0x06, 1, 4);
        // The start of a link counts from the extended partition, so 0 leads to sector 8 + 0 = 8,
        // the record that holds it. A reader that followed links without a bound would never
        // return.
        entry(8, 1, 0x05, 0, 40); // link to the first record again
        writeFile(dir.path() + "/loop.img", disk);
        const PartitionMap loop = readPartitionMap(dir.path() + "/loop.img", 512);
        QCOMPARE(loop.entries.size(), 2); // the extended entry and one logical, read once

        // A GPT with a huge entry count and an entry whose last sector is below its first.
        QByteArray g(512 * 64, '\0');
        g[510] = char(0x55);
        g[511] = char(0xAA);
        memcpy(g.data() + 512, "EFI PART", 8);
        // The header in sector 1 gives the entry table's sector at 72, the number of entries at 80
        // and the size of one at 84. Its checksums stay zero, and the map is still expected to be
        // read.
        qToLittleEndian<quint64>(2, g.data() + 512 + 72);
        // At 128 bytes each, this many entries would need about 550 GB, while the file has 32768
        // bytes. The reader must stop at what the file holds.
        qToLittleEndian<quint32>(0xFFFFFFFF, g.data() + 512 + 80);
        qToLittleEndian<quint32>(128, g.data() + 512 + 84);
        uchar *p = reinterpret_cast<uchar *>(g.data()) + 1024;
        // An entry whose type is all zero counts as unused, so one nonzero byte is enough to have
        // it looked at.
        p[0] = 1; // some type
        qToLittleEndian<quint64>(40, p + 32);
        // The count is last - first + 1, here 10 - 40 + 1 = -29, which would wrap to a huge number
        // in unsigned arithmetic. The entry must be dropped.
        qToLittleEndian<quint64>(10, p + 40);
        p += 128;
        p[0] = 2;
        qToLittleEndian<quint64>(40, p + 32);
        qToLittleEndian<quint64>(49, p + 40);
        writeFile(dir.path() + "/gpt.img", g);
        const PartitionMap gpt = readPartitionMap(dir.path() + "/gpt.img", 512);
        QCOMPARE(int(gpt.scheme), int(MapScheme::Gpt));
        QCOMPARE(gpt.entries.size(), 1);
        // The dropped entry still uses up number 1, so the good one keeps its place in the table;
        // its count is 49 - 40 + 1 = 10.
        QCOMPARE(gpt.entries[0].slice, 2);
        QCOMPARE(gpt.entries[0].sectorCount, quint64(10));
    }

    void volumeProbe_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("journaled");
        QTest::newRow("hfs+") << "volumes/plain" << int(VolumeKind::HfsPlus) << "plain" << false;
        QTest::newRow("hfsx") << "volumes/casesens" << int(VolumeKind::Hfsx) << "casesens" << false;
        // Journaling is reported beside the kind: the volume is still HfsPlus, with the flag set.
        QTest::newRow("journaled") << "volumes/journaled" << int(VolumeKind::HfsPlus) << "journaled" << true;
        QTest::newRow("wrapper") << "volumes/wrapped" << int(VolumeKind::HfsWrapper) << "wrapped" << false;
        QTest::newRow("plain hfs") << "volumes/hfs-standard" << int(VolumeKind::Hfs) << "Classic" << false;
        // The catalog's header node is gone: the name is still found in the catalog's leaves.
        QTest::newRow("catalog header zeroed") << "damaged/plain-catalog-header-node" << int(VolumeKind::HfsPlus) << "plain" << false;
    }
    void volumeProbe()
    {
        QFETCH(QString, fixture);
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(bool, journaled);
        QTemporaryDir dir;
        const QString img = testfix::decompressImage(fixture, dir.path());
        QVERIFY(!img.isEmpty());
        const VolumeProbe p = probeVolume(img, 0, 0);
        QCOMPARE(int(p.kind), kind);
        QCOMPARE(p.name, name);
        QCOMPARE(p.journaled, journaled);
    }

    void toolRunnerCaptureModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The file holds "old\n" before each run.
        QTest::newRow("append stdout (Intel)") << int(CaptureMode::AppendStdout) << QString()
                                               << "old\narg:a;b\narg:$(touch pwned)\narg:two words\nkey:ProductVersion 10.9\n";
        QTest::newRow("replace with stderr (PowerPC)") << int(CaptureMode::ReplaceStdoutAndStderr) << QString()
                                                       << "arg:a;b\narg:$(touch pwned)\narg:two words\nkey:ProductVersion 10.9\nerr:warning\n";
        QTest::newRow("append both") << int(CaptureMode::AppendStdoutAndStderr) << QString()
                                     << "old\narg:a;b\narg:$(touch pwned)\narg:two words\nkey:ProductVersion 10.9\nerr:warning\n";
        // The key picks lines from the tool's output only. The "old" line doesn't contain it but
        // stays, because it was in the file before the run.
        QTest::newRow("key filter") << int(CaptureMode::AppendStdout) << "ProductVersion" << "old\nkey:ProductVersion 10.9\n";
        // Here the filter also drops the err line, though the mode takes in standard error.
        QTest::newRow("key filter replacing") << int(CaptureMode::ReplaceStdoutAndStderr) << "arg:" << "arg:a;b\narg:$(touch pwned)\narg:two words\n";
    }
    void toolRunnerCaptureModes()
    {
        QFETCH(int, mode);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QTemporaryDir bin;
        // A tool found only through PATH. Merged, both streams are one pipe, so the lines come
        // in the order the tool writes them.
        writeFile(bin.path() + "/kz-echo",
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\necho 'key:ProductVersion "
                  "10.9'\necho err:warning >&2\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (bin.path() + ":" + m_oldPath).toLocal8Bit());
        QDir().mkpath(hostPath("/var/tmp/.KZTTemp"));
        const QString out = QStringLiteral("/var/tmp/.KZTTemp/ToolOut");
        writeFile(hostPath(out), "old\n");
        // If a shell ever expanded the argument $(touch pwned), the file would appear in the
        // current folder, which is where the last check looks for it.
        QDir::setCurrent(bin.path());
        // The output path is passed in its fixed form; the result is then read under the host
        // root, so the runner has to resolve the path itself.
        const ToolResult r = runTool(QStringLiteral("kz-echo"), {QStringLiteral("a;b"), QStringLiteral("$(touch pwned)"), QStringLiteral("two words")},
                                     out, CaptureMode(mode), key);
        QVERIFY(r.started);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(testReadFile(hostPath(out))), expected);
        QVERIFY(!QFile::exists(bin.path() + "/pwned"));
    }

    void toolRunnerEchoesToOwnStdout()
    {
        // Point this process's standard output at a file for the duration of the run.
        QTemporaryDir dir;
        const QString capture = dir.path() + "/stdout";
        // Writes out what is already buffered, which would otherwise end up in the capture file.
        std::fflush(stdout);
        // Keeps the real standard output so that it can be put back. Once descriptor 1 has been
        // redirected, no check stands before that point, as a failing one would return with the
        // output still going to the file.
        const int saved = ::dup(1);
        const int fd = ::open(QFile::encodeName(capture).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(saved >= 0 && fd >= 0);
        ::dup2(fd, 1);
        ::close(fd);
        echoCommandLine(QStringLiteral("echo"), {QStringLiteral("list"), QStringLiteral("disk2")});
        const ToolResult r = runTool(QStringLiteral("echo"), {QStringLiteral("from the tool")}, QString(), CaptureMode::EchoToStdout);
        // The echoed text may still be in the stdio buffer and must reach the file before
        // descriptor 1 changes back.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        QVERIFY(r.finished);
        QVERIFY(r.output.isEmpty());
        // echoCommandLine ends without a newline, so the tool's own output follows directly on the
        // same line.
        QCOMPARE(testReadFile(capture), QByteArray("echo list disk2from the tool\n"));
    }

    void toolRunnerRefusesPlantedLinkAndMissingTool()
    {
        QTemporaryDir elsewhere;
        writeFile(elsewhere.path() + "/victim", "precious\n");
        const QString out = QStringLiteral("/var/tmp/.KZTTemp/Linked");
        QDir().mkpath(hostPath("/var/tmp/.KZTTemp"));
        QFile::remove(hostPath(out));
        QVERIFY(QFile::link(elsewhere.path() + "/victim", hostPath(out)));
        const ToolResult r = runTool(QStringLiteral("echo"), {QStringLiteral("overwritten")}, out, CaptureMode::ReplaceStdoutAndStderr);
        // The tool itself does start; it is the write through the link that must not happen, as
        // the unchanged victim shows.
        QVERIFY(r.started);
        QCOMPARE(testReadFile(elsewhere.path() + "/victim"), QByteArray("precious\n"));

        const ToolResult missing = runTool(QStringLiteral("kz-no-such-tool"), {}, QStringLiteral("/var/tmp/.KZTTemp/Missing"), CaptureMode::AppendStdout);
        QVERIFY(!missing.started);
        // A tool that can't be started must not leave an empty output file behind.
        QVERIFY(!QFile::exists(hostPath("/var/tmp/.KZTTemp/Missing")));
    }

    void toolRunnerStopsOnlyItsOwnProcess()
    {
        ToolRunner runner;
        // Written by the worker thread and read only after wait() has returned, so it needs no
        // lock.
        ToolResult result;
        // A tool that would run far longer than the test: stopped, it is reported as such.
        QThread *t = QThread::create([&] {
            result =
                runner.run(QStringLiteral("sleep"), {QStringLiteral("600")}, QString(), CaptureMode::Discard);
        });
        t->start();
        // run() blocks its own thread, so the stop comes from this one, and only when a tool is
        // there to be stopped.
        QTRY_VERIFY_WITH_TIMEOUT(runner.isRunning(), 60000);
        runner.stop();
        QVERIFY(t->wait(120000));
        delete t;
        QVERIFY(result.started);
        QVERIFY(result.stopped);
        QVERIFY(!result.finished);

        // The process of a finished run names no tool of this runner: a request to stop it is
        // refused while the next tool runs, and that tool runs on to its own end.
        QTemporaryDir bin;
        qint64 finishedPid = 0;
        // The first run is stopped by its own process number. The second uses the same runner,
        // gets the first run's number in the stop request and must ignore it.
        for (int run = 0; run < 2; ++run) {
            const QString name = QStringLiteral("run%1").arg(run);
            testfix::ToolGate gate(bin.path(), name);
            writeFile(bin.path() + "/" + name, "#!/bin/sh\n" + gate.shellWait(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            t = QThread::create(
                [&] { result = runner.run(bin.path() + "/" + name, {}, QString(), CaptureMode::Discard); });
            t->start();
            QTRY_VERIFY_WITH_TIMEOUT(gate.reached() && runner.processId() != 0, 60000);
            // Checked once the thread is done with the runner.
            const qint64 pid = runner.processId();
            bool stopAnswer = false, aliveAfter = true;
            if (run == 0) {
                finishedPid = pid;
                stopAnswer = runner.stopProcess(pid);
            } else {
                stopAnswer = runner.stopProcess(finishedPid);
                QTest::qWait(1000); // ten of the runner's looks at a stop request
                // Signal 0 delivers nothing and only asks whether the process exists. The answer
                // is stored, not checked here, so that the gate is opened and the thread joined
                // before a check can leave the function.
                aliveAfter = ::kill(pid_t(pid), 0) == 0 && runner.processId() == pid;
                gate.open();
            }
            QVERIFY(t->wait(120000));
            delete t;
            QCOMPARE(stopAnswer, run == 0);
            QVERIFY(aliveAfter);
            // If the system had given the second process the first one's number, the refused stop
            // would prove nothing.
            QVERIFY(pid != finishedPid || run == 0);
            QCOMPARE(result.stopped, run == 0);
            QCOMPARE(result.finished, run == 1);
        }
        QCOMPARE(result.exitCode, 0);

        // A tool that outlives its time limit is ended and not reported as finished.
        const ToolResult late = runTool(QStringLiteral("sleep"), {QStringLiteral("30")}, QString(), CaptureMode::Discard, QString(), 300);
        QVERIFY(late.started);
        QVERIFY(!late.finished);
        QVERIFY(!late.stopped);
    }

    void safeTempDir()
    {
        const QString dir = QStringLiteral("/var/tmp/.KZTSafe/");
        QString error;
        QVERIFY2(ensureSafeTempDir(dir, &error), qPrintable(error));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(hostPath(dir)).constData(), &st), 0);
        // The mask keeps the permission bits together with set-user, set-group and sticky, so none
        // of those may be set either.
        QCOMPARE(int(st.st_mode & 07777), 0700);
        // A folder left with looser rights is made private again.
        ::chmod(QFile::encodeName(hostPath(dir)).constData(), 0777);
        QVERIFY(ensureSafeTempDir(dir, &error));
        ::lstat(QFile::encodeName(hostPath(dir)).constData(), &st);
        QCOMPARE(int(st.st_mode & 07777), 0700);

        // Files in it are opened without following links.
        QTemporaryDir elsewhere;
        writeFile(elsewhere.path() + "/target", "keep");
        QVERIFY(QFile::link(elsewhere.path() + "/target", hostPath(dir + "TempFile")));
        // O_TRUNC would empty the target if the link were followed. With the link refused, the
        // call fails with ELOOP and the target keeps its content.
        QCOMPARE(openNoFollow(dir + "TempFile", O_WRONLY | O_TRUNC), -1);
        QCOMPARE(errno, ELOOP);
        QFile f(dir + "TempFile");
        QVERIFY(!openFileNoFollow(f, QIODevice::WriteOnly));
        QVERIFY(readFileNoFollow(dir + "TempFile").isEmpty());
        // Removes the link and not what it leads to, as the next check on the target confirms.
        QVERIFY(removeFileNoFollow(dir + "TempFile"));
        QCOMPARE(testReadFile(elsewhere.path() + "/target"), QByteArray("keep"));
        QFile g(dir + "TmpFile");
        QVERIFY(openFileNoFollow(g, QIODevice::WriteOnly | QIODevice::Append));
        g.write("x");
        g.close();
        QCOMPARE(readFileNoFollow(dir + "TmpFile"), QByteArray("x"));
    }

    void safeTempDirRefusals()
    {
        QString error;
        // A symbolic link in place of the folder, even one to a folder of ours.
        QTemporaryDir elsewhere;
        QDir().mkpath(hostPath("/var/tmp"));
        QFile::remove(hostPath("/var/tmp/.KZTLinked"));
        QVERIFY(QFile::link(elsewhere.path(), hostPath("/var/tmp/.KZTLinked")));
        // A lookup of a path that ends in a slash follows a link in last place, so the link has to
        // be detected in spite of the slash.
        QVERIFY(!ensureSafeTempDir(QStringLiteral("/var/tmp/.KZTLinked/"), &error));
        QVERIFY2(error.contains(QLatin1String("symbolic link")), qPrintable(error));

        // A plain file in its place.
        writeFile(hostPath("/var/tmp/.KZTFile"), "x");
        QVERIFY(!ensureSafeTempDir(QStringLiteral("/var/tmp/.KZTFile"), &error));

        // A folder that belongs to someone else (needs root to set up).
        if (::geteuid() != 0)
            QSKIP("changing a folder's owner needs root");
        const QString foreign = hostPath("/var/tmp/.KZTForeign");
        QDir().mkpath(foreign);
        const struct passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(foreign).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        // Root could write to the folder all the same, so the refusal has to come from comparing
        // the owner and not from a failed access.
        QVERIFY(!ensureSafeTempDir(QStringLiteral("/var/tmp/.KZTForeign"), &error));
        QVERIFY2(error.contains(QLatin1String("another user")), qPrintable(error));
    }

    void gestalt_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("processor");
        QTest::addColumn<int>("sysv");
        QTest::addColumn<int>("sys3");
        QTest::addColumn<int>("sysa");
        QTest::newRow("10.9.5 intel") << "10.9.5" << "intel" << 0x1095 << 5 << int(gestaltIntel);
        // The combined version has one hexadecimal digit each for the last two parts, so 11 is
        // held at 9 and gives 0x1049. The separate bug-fix selector returns the full 11.
        QTest::newRow("10.4.11 powerpc") << "10.4.11" << "powerpc" << 0x1049 << 11 << int(gestaltPowerPC);
        // A version with no third part counts as bug fix 0.
        QTest::newRow("10.6 intel") << "10.6" << "intel" << 0x1060 << 0 << int(gestaltIntel);
    }
    void gestalt()
    {
        QFETCH(QString, version);
        QFETCH(QString, processor);
        QFETCH(int, sysv);
        QFETCH(int, sys3);
        QFETCH(int, sysa);
        HostDescription d = fixtureHost();
        d.system.productVersion = version;
        d.system.processor = processor;
        // Gestalt is given no description and works from the saved one, so the changed host must
        // be saved first and the standard one again at the end.
        QVERIFY(d.save());
        int32_t r = 0;
        QCOMPARE(Gestalt(gestaltSystemVersion, &r), noErr);
        QCOMPARE(int(r), sysv);
        QCOMPARE(Gestalt(gestaltSystemVersionBugFix, &r), noErr);
        QCOMPARE(int(r), sys3);
        QCOMPARE(Gestalt(gestaltSysArchitecture, &r), noErr);
        QCOMPARE(int(r), sysa);
        // A selector it doesn't know is answered with an error code, not with a made-up value.
        QCOMPARE(Gestalt(fourCC("zzzz"), &r), gestaltUndefSelectorErr);
        QVERIFY(fixtureHost().save());
    }

    void blockSizeQuery()
    {
        HostDescription fourK = fixtureHost();
        fourK.disk(QStringLiteral("disk3"))->blockSize = 4096;
        QVERIFY(fourK.save());
        uint32_t bs = 0;
        QCOMPARE(getDeviceBlockSize(QStringLiteral("/dev/rdisk3"), &bs), 0);
        QCOMPARE(bs, 4096u);
        QCOMPARE(getDeviceBlockSize(QStringLiteral("/dev/rdisk1"), &bs), 0);
        QCOMPARE(bs, 512u);
        // Opened on the image itself and not through a dev link, so the query must match the open
        // file to the disk it backs.
        const int fd = ::open(QFile::encodeName(m_images + "/disk-apm.img").constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(getDeviceBlockSize(fd, &bs), 0);
        QCOMPARE(bs, 512u);
        ::close(fd);
        // A file that backs no disk fails as the ioctl does on a plain file.
        QTemporaryDir dir;
        writeFile(dir.path() + "/plain", "x");
        const int other = ::open(QFile::encodeName(dir.path() + "/plain").constData(), O_RDONLY);
        QCOMPARE(getDeviceBlockSize(other, &bs), -1);
        QCOMPARE(errno, ENOTTY);
        ::close(other);
        // A device that the description doesn't have fails as well.
        QCOMPARE(getDeviceBlockSize(QStringLiteral("/dev/rdisk99"), &bs), -1);
        QVERIFY(fixtureHost().save());
    }

    void ioKitMedia()
    {
        const QList<IORegistryObjectPtr> whole = iokit::matchingMedia(QStringLiteral("Whole"));
        QCOMPARE(whole.size(), 4);
        QStringList names;
        for (const auto &m : whole)
            names << m->properties().value(QStringLiteral("BSD Name")).toString() + "=" + m->name();
        QCOMPARE(names.join(','), QStringLiteral("disk1=GPT Media,disk2=Apple iPod Media,disk3=MBR Media,disk4=CD Media"));
        QCOMPARE(whole[1]->properties().value(QStringLiteral("Size")).toLongLong(), qint64(48) << 20);
        // Disk kind from the IOService plane: block storage, and the CD as IOCDMedia.
        auto kind = [](IORegistryObjectPtr o) {
            for (; o; o = o->parent()) {
                if (o->conformsTo(QStringLiteral("IOCDMedia")))
                    return 2;
                if (o->conformsTo(QStringLiteral("IODVDMedia")))
                    return 4;
                if (o->conformsTo(QStringLiteral("IOBlockStorageDevice")))
                    return 1;
            }
            return 0;
        };
        QCOMPARE(kind(whole[0]), 1);
        QCOMPARE(kind(whole[3]), 2);

        const QList<IORegistryObjectPtr> removable = iokit::matchingMedia(QStringLiteral("Removable"));
        QStringList rem;
        for (const auto &m : removable)
            rem << m->properties().value(QStringLiteral("BSD Name")).toString();
        // Slices carry the removable property of their disk, so the slices of disk2 are matched
        // along with it.
        QCOMPARE(rem.join(','), QStringLiteral("disk2,disk2s1,disk2s2,disk2s3"));

        QStringList all;
        for (const auto &m : iokit::allMedia())
            all << m->properties().value(QStringLiteral("BSD Name")).toString();
        // Whole disks come first, then the slices disk by disk. Not every map entry becomes media:
        // slices 4 and 5 of disk2 and the extended slice 3 of disk3 are left out, and the blank CD
        // has no slices.
        QCOMPARE(all.join(','), QStringLiteral("disk1,disk2,disk3,disk4,disk1s1,disk1s2,disk1s3,disk2s1,disk2s2,disk2s3,disk3s1,disk3s2,disk3s5,disk3s6"));
        QVERIFY(iokit::waitQuiet(10000));
    }

    void diskDescriptions_data()
    {
        QTest::addColumn<QString>("bsd");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("hasVolumeName");
        QTest::addColumn<QString>("volumeName");
        QTest::addColumn<QString>("mediaName");
        // The two names have different sources and may differ: "plain" belongs to the volume,
        // "Macintosh HD" to the partition.
        QTest::newRow("gpt hfs+") << "disk1s2" << true << true << "plain" << "Macintosh HD";
        QTest::newRow("gpt fat32") << "disk1s3" << true << true << "DATA" << "DATA";
        QTest::newRow("apm hfsx") << "disk2s3" << true << true << "casesens" << "Extra";
        // A partition without a readable volume is still a valid disk. hasVolumeName tells this
        // case from a volume whose name is empty.
        QTest::newRow("apm map entry") << "disk2s1" << true << false << "" << "Apple";
        QTest::newRow("mbr fat32") << "/dev/disk3s1" << true << true << "MBRFAT32" << "Untitled 1";
        QTest::newRow("whole disk") << "disk2" << true << false << "" << "Apple iPod Media";
        QTest::newRow("no such slice") << "disk1s9" << false << false << "" << "";
        QTest::newRow("no such disk") << "disk9" << false << false << "" << "";
    }
    void diskDescriptions()
    {
        QFETCH(QString, bsd);
        QFETCH(bool, valid);
        QFETCH(bool, hasVolumeName);
        QFETCH(QString, volumeName);
        QFETCH(QString, mediaName);
        const DADiskDescription d = daDiskCopyDescription(bsd);
        QCOMPARE(d.valid, valid);
        QCOMPARE(d.hasVolumeName, hasVolumeName);
        QCOMPARE(d.volumeName, volumeName);
        QCOMPARE(d.mediaName, mediaName);
    }

    void sessionReportsDisksOnItsThread()
    {
        QStringList appeared, disappeared;
        bool wrongThread = false;
        // Guards both lists and the thread flag, which the callbacks change on the session's
        // thread while this one reads the lists through snapshot().
        QMutex mutex;
        DASession session;
        session.setPollInterval(100);
        QThread *sessionThread = nullptr;
        QThread *t = QThread::create([&] {
            session.registerDiskAppearedCallback([&](const QString &n) {
                QMutexLocker l(&mutex);
                // Once true, the flag stays true, so a single callback on the wrong thread is
                // enough to fail the check at the end.
                wrongThread = wrongThread || QThread::currentThread() != sessionThread;
                appeared << n;
            });
            session.registerDiskDisappearedCallback([&](const QString &n) {
                QMutexLocker l(&mutex);
                disappeared << n;
            });
            session.run();
        });
        // Set before start(), so the first callback already finds the thread to compare with.
        sessionThread = t;
        auto snapshot = [&](QStringList &l) {
            QMutexLocker lock(&mutex);
            return l.join(',');
        };
        t->start();
        QTRY_COMPARE_WITH_TIMEOUT(snapshot(appeared), QStringLiteral("disk1,disk2,disk3,disk4"), 60000);

        // A mount (no change of disks) reports nothing; an attached image appears. Reports come in
        // order, so a report the mount wrongly caused would come before the image's.
        auto attach = [] {
            // Adds a copy of the first disk under the next free name. As disk1 to disk4 are taken,
            // that name is disk0.
            return HostDescription::update([&](HostDescription &d) {
                HostDisk img = d.disks.first();
                img.bsdName = d.nextDiskName();
                img.protocol = QStringLiteral("Disk Image");
                d.disks.append(img);
                return true;
            });
        };
        QVERIFY(HostDescription::update([&](HostDescription &d) {
            d.disk(QStringLiteral("disk1"))->volumes[QStringLiteral("disk1s2")].mountPoint = QStringLiteral("/Volumes/plain");
            return true;
        }));
        QVERIFY(attach());
        QTRY_COMPARE_WITH_TIMEOUT(snapshot(appeared), QStringLiteral("disk1,disk2,disk3,disk4,disk0"), 60000);
        QCOMPARE(snapshot(disappeared), QString());
        // Removed and attached again: one report each, and nothing else in between.
        QVERIFY(fixtureHost().save());
        // The removal must have been reported before the image is attached again. If both fell
        // between two polls, the session would see the same disks as before and report nothing.
        QTRY_COMPARE_WITH_TIMEOUT(snapshot(disappeared), QStringLiteral("disk0"), 60000);
        QVERIFY(attach());
        QTRY_COMPARE_WITH_TIMEOUT(snapshot(appeared), QStringLiteral("disk1,disk2,disk3,disk4,disk0,disk0"),
                                  60000);
        QCOMPARE(snapshot(disappeared), QStringLiteral("disk0"));

        // run() returns only after a stop, so this has to come before the wait. The description
        // still contains disk0 here, so a later test that reads it should save fixtureHost()
        // first.
        session.stop();
        QVERIFY(t->wait(60000));
        delete t;
        QVERIFY(!wrongThread);
    }

    void sessionStoppedBeforeRunReturnsAtOnce()
    {
        DASession session;
        // The request has to be remembered until run() starts. If run() forgot it, this test would
        // hang, since nothing stops the session afterwards.
        session.stop();
        int reports = 0;
        session.registerDiskAppearedCallback([&](const QString &) { ++reports; });
        session.run();
        QCOMPARE(reports, 0);
    }

    void launchServicesHook()
    {
        QList<QUrl> opened;
        // The hook stands in for the real opening of an address, so no browser starts. It refers
        // to the local list and must be replaced before that goes away.
        const OpenUrlHook previous = setOpenUrlHook([&](const QUrl &u) {
            opened << u;
            return true;
        });
        QVERIFY(openUrl(QUrl(QStringLiteral("https://example.invalid/help"))));
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.invalid/help"))});
        setOpenUrlHook(previous);
    }

    void standInToolsGoFirstOnPath()
    {
        QTemporaryDir tools;
        qputenv("PATH", "/usr/bin:/bin");
        prependStandInToolsToPath(tools.path());
        // The second call must find the folder already in front and not add it twice.
        prependStandInToolsToPath(tools.path());
        QCOMPARE(qEnvironmentVariable("PATH"), tools.path() + ":/usr/bin:/bin");
        // A folder that doesn't exist leaves PATH as it is.
        prependStandInToolsToPath(tools.path() + "/missing");
        QCOMPARE(qEnvironmentVariable("PATH"), tools.path() + ":/usr/bin:/bin");
    }

private:
    // Takes a resolved path. A file that can't be opened gives the same empty result as an empty
    // one, so callers compare with text that isn't empty.
    static QByteArray testReadFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Starts a core application without a display. The moc output is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstPlatform)
#include "tst_platform.moc"
