// The job thread: jobs 3 to 6 through the tools, job numbers it doesn't know, job 7's outcome
// when the write-back can't be done, and the hand-over while a job runs.
#include "CatalogRebuild.h"
#include "HfsCheck.h"
#include "HfsTestReader.h"
#include "PermissionsThread.h"
#include "RebuildTestHost.h"
#include "RebuildThread.h"

#include <QSignalSpy>
#include <QtTest>

using namespace rebuildtest;

namespace {

// Writes down, by name and in order of arrival, the eight PermissionsThread signals connected
// below, so a test can compare a whole sequence or look at the last entry. It must exist before
// the job is handed over, or early signals are missed.
class Recorder : public QObject
{
public:
    explicit Recorder(PermissionsThread *t)
    {
        auto add = [this, t](auto signal, const char *name) {
            // With this as the context object, a signal emitted on the job's thread is queued to
            // the thread the Recorder lives in. So names is changed on the test's thread alone and
            // needs no lock, but it fills up only when that thread processes events.
            connect(t, signal, this, [this, name]() { names.append(QString::fromLatin1(name)); });
        };
        add(&PermissionsThread::buttonRepair, "buttonRepair");
        add(&PermissionsThread::buttonVerify, "buttonVerify");
        add(&PermissionsThread::DisplayDetails, "DisplayDetails");
        add(&PermissionsThread::InitialSetting, "InitialSetting");
        add(&PermissionsThread::ColorChangeG5, "ColorChangeG5");
        add(&PermissionsThread::ReplaceScanGIF, "ReplaceScanGIF");
        add(&PermissionsThread::ProcessSuccess, "ProcessSuccess");
        add(&PermissionsThread::ProcessFailed, "ProcessFailed");
    }
    QStringList names;
};

// Runs one job to its end. False means the job was refused or didn't finish within 60 seconds;
// true says nothing about whether the job succeeded, which the caller reads from the signals. The
// host's drive must have been described first.
bool runJob(PermissionsThread &t, Host &host, unsigned job)
{
    if (!t.SetDestinationPathSettings(host.drive, job))
        return false;
    if (!t.wait(60000))
        return false;
    // wait() blocks without running an event loop, so signals queued from the job's thread are
    // still undelivered here. Without this call a Recorder's list would lack them when the test
    // compares it.
    QCoreApplication::processEvents();
    return true;
}

} // namespace

class TestPermissionsThread : public QObject
{
    Q_OBJECT

private slots:
    // Test mode sends QStandardPaths to separate test locations, so a run leaves the user's own
    // settings and data folders alone.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void jobs_data();
    void jobs();
    void replaceWithoutImagesFails();
    void passThenReplace_data();
    void passThenReplace();
    void mountCheckNeedsAMountPoint_data();
    void mountCheckNeedsAMountPoint();
    void jobStillRunningRefusesAnother();
    void endIsToldOnceFinished_data();
    void endIsToldOnceFinished();
};

void TestPermissionsThread::jobs_data()
{
    QTest::addColumn<uint>("job");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("outputFile");
    QTest::addColumn<QStringList>("signalNames");

    // Jobs 3 and 4 write to the same output file; the verb in the call and the first signal tell
    // them apart.
    QTest::newRow("3 repair permissions") << 3u << "diskutil repairPermissions disk2s2" << ".VerifyPermissionsFile"
                                          << QStringList{"buttonRepair", "InitialSetting"};
    QTest::newRow("4 verify permissions") << 4u << "diskutil verifyPermissions disk2s2" << ".VerifyPermissionsFile"
                                          << QStringList{"buttonVerify", "InitialSetting"};
    QTest::newRow("5 enable journal") << 5u << "diskutil enablejournal disk2s2" << "Enablejournal"
                                      << QStringList{"DisplayDetails", "InitialSetting"};
    QTest::newRow("6 disable journal") << 6u << "diskutil disablejournal disk2s2" << "Disablejournal"
                                       << QStringList{"DisplayDetails", "InitialSetting"};
    // An empty call means that no tool may run. The job is still accepted and still ends with
    // InitialSetting().
    QTest::newRow("unknown job") << 9u << QString() << QString() << QStringList{"InitialSetting"};
}

// Each job deletes its output file, runs its verb on the volume's identifier (an argument list,
// no shell), keeps the tool's output, and sets the stop request as it starts.
void TestPermissionsThread::jobs()
{
    QFETCH(uint, job);
    QFETCH(QString, call);
    QFETCH(QString, outputFile);
    QFETCH(QStringList, signalNames);

    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("volumes/hfs-standard").isEmpty());
    host.describe(512, 0, 0, 0, QStringLiteral("disk2s2"));
    // Old text is planted under the output file's name. Since the content is compared exactly at
    // the end, a job that appended to the file or left it alone would fail.
    if (!outputFile.isEmpty()) {
        QFile old(host.tempFolder + outputFile);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("left from before\n");
    }

    PermissionsThread t;
    Recorder rec(&t);
    // Cleared first, so that finding it true afterwards shows that the job set it.
    bStopFlag = false;
    QVERIFY(runJob(t, host, job));
    QCOMPARE(rec.names, signalNames);
    QVERIFY(bStopFlag);
    QVERIFY(bProcessStarted);
    QCOMPARE(m_nProcessID.load(), int(job));
    if (call.isEmpty()) {
        QVERIFY(host.calls().isEmpty());
        return;
    }
    QCOMPARE(host.calls(), QStringList{call});
    QFile out(host.tempFolder + outputFile);
    QVERIFY(out.open(QIODevice::ReadOnly));
    // The expected output is "done " and the call without its first word: "diskutil enablejournal
    // disk2s2" gives "done enablejournal disk2s2" and a newline.
    QCOMPARE(out.readAll(), QByteArray("done ") + call.section(' ', 1).toUtf8() + "\n");
}

// Job 7 without rebuilt images can't write anything back: it says so with ProcessFailed(),
// never with success, and emits no InitialSetting().
void TestPermissionsThread::replaceWithoutImagesFails()
{
    Host host;
    host.useFakeTools();
    // With the volume mountable, a refused mount can't be what makes the job fail.
    host.setFake("mountable", "");
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    PermissionsThread t;
    Recorder rec(&t);
    QVERIFY(runJob(t, host, 7));
    // Other signals may come first, but the failure has to be the last thing told.
    QVERIFY(rec.names.endsWith("ProcessFailed"));
    QVERIFY(rec.names.contains("ReplaceScanGIF"));
    QVERIFY(!rec.names.contains("ProcessSuccess"));
    QVERIFY(!rec.names.contains("InitialSetting"));
    QCOMPARE(host.imageBytes(), before);
}

void TestPermissionsThread::passThenReplace_data()
{
    QTest::addColumn<uint>("sectorSize");
    QTest::addColumn<uint>("partitionStart");
    QTest::addColumn<bool>("backupFails");
    QTest::newRow("512-byte sectors") << 512u << 0u << false;
    QTest::newRow("4096-byte sectors") << 4096u << 0u << false;
    QTest::newRow("in a partition") << 512u << 2048u << false;
    QTest::newRow("backup can't be written") << 512u << 2048u << true;
}

// A rebuild pass, then job 7 as Replace starts it: the volume is repaired inside its own sectors;
// a write-back that can't even begin ends as a failure with the volume as it was before the pass
// (the planted lost-data block taken back).
void TestPermissionsThread::passThenReplace()
{
    QFETCH(uint, sectorSize);
    QFETCH(uint, partitionStart);
    QFETCH(bool, backupFails);
    Host host;
    host.useFakeTools();
    DriveInfo *drive = nullptr;
    qint64 start = 0, length = 0;
    if (partitionStart) {
        QVERIFY(!host.addImageInMbrDisk("damaged/plain-catalog-header-node", partitionStart).isEmpty());
        start = qint64(partitionStart) * 512;
        // The volume's size in bytes: 32768 sectors of 512 bytes are 16777216. With the partition
        // at sector 2048 it covers bytes 1048576 up to, but not including, 17825792.
        length = 32768LL * 512;
        drive = host.describe(512, partitionStart, quint64(length / 512), 0, QStringLiteral("disk2s1"));
    } else {
        QVERIFY(!host.addImage("damaged/plain-catalog-header-node").isEmpty());
        length = host.imageSize();
        drive = host.describe(sectorSize);
    }
    // Taken before the pass, not between pass and job, so the block that the pass plants counts as
    // a change that a failed write-back must undo.
    const QByteArray before = host.imageBytes();

    RebuildThread pass;
    QSignalSpy sheet(&pass, &RebuildThread::ReplacePageDlg);
    QVERIFY(pass.SetDestinationPathSettings(drive, host.tempFolder));
    QVERIFY(pass.wait(120000));
    // The spy counts at the moment of emission, on the emitting thread, so the count is right
    // after wait() without processing events.
    QCOMPARE(sheet.count(), 1);
    host.setFake("mountable", ""); // the system mounts what the write-back left
    // Changed only after the pass has put its images in the real folder; set earlier, it would be
    // overwritten or spoil the pass instead of the write-back.
    if (backupFails)
        strDestinationPath = host.root + "/no/such/folder";

    PermissionsThread t;
    Recorder rec(&t);
    QVERIFY(runJob(t, host, 7));
    const QByteArray after = host.imageBytes();
    QCOMPARE(after.size(), before.size());
    // Bytes in front of the partition must be untouched. For a volume that starts at 0 both sides
    // are empty, so this check bites only in the partition rows.
    QVERIFY(after.left(start) == before.left(start));
    QVERIFY(after.mid(start + length) == before.mid(start + length));
    if (backupFails) {
        QVERIFY(rec.names.endsWith("ProcessFailed"));
        QVERIFY(after == before);
        return;
    }
    QVERIFY2(rec.names.endsWith("ProcessSuccess"), qPrintable(rec.names.join(' ')));
    const auto listing = testfix::listHfsVolume(host.image, start);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    // The damaged image is measured against the manifest of the plain volume: the repair has to
    // bring back the full set of files, not just a readable catalog.
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
    // Offset and length confine the checker to the volume, which in the partition row doesn't
    // begin at the image's first byte.
    hfscheck::VolumeLocation loc;
    loc.path = host.image.toStdString();
    loc.offset = quint64(start);
    loc.length = quint64(length);
    QCOMPARE(int(hfscheck::checkVolume(loc).verdict), int(hfscheck::Verdict::Ok));
}

void TestPermissionsThread::mountCheckNeedsAMountPoint_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<bool>("mounted");
    QTest::newRow("mount point") << QByteArray("   Mount Point:   /Volumes/Data\n") << true;
    // The key is there but only blanks follow, so a search for the key alone would wrongly report
    // a mounted volume.
    QTest::newRow("key without a value") << QByteArray("   Mount Point:        \n") << false;
    QTest::newRow("no key") << QByteArray("   Device Identifier:   disk2s2\n") << false;
}

// After the write-back only a real mount point counts as mounted.
void TestPermissionsThread::mountCheckNeedsAMountPoint()
{
    QFETCH(QByteArray, info);
    QFETCH(bool, mounted);
    Host host;
    host.useFakeTools();
    QFile script(host.fakeDir + "/diskutil");
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // This diskutil prints the prepared text for info and exits with 0 in every case, so the exit
    // code can't tell the rows apart; the text has to.
    script.write("#!/bin/sh\n[ \"$1\" = info ] && cat \"$FAKE_DIR/info.txt\"\nexit 0\n");
    // Closing flushes the buffered script to disk before the thread can start it.
    script.close();
    host.setFake("info.txt", info);
    QVERIFY(!host.addImage("volumes/hfs-standard").isEmpty());
    host.describe();

    PermissionsThread t;
    // CheckVolumeMounted() takes no arguments, so the drive reaches the thread object through this
    // hand-over. The check is then called from the test's thread, once the job's thread has ended.
    QVERIFY(t.SetDestinationPathSettings(host.drive, 0));
    QVERIFY(t.wait(120000));
    QCOMPARE(t.CheckVolumeMounted(), mounted);
}

void TestPermissionsThread::jobStillRunningRefusesAnother()
{
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("volumes/hfs-standard").isEmpty());
    host.describe();

    PermissionsThread t;
    Recorder rec(&t);
    // The job's tool waits at the gate until the test has asked for another job.
    testfix::ToolGate gate(host.fakeDir);
    QFile script(host.fakeDir + "/diskutil");
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The call is logged before the script waits, so a second tool started meanwhile would show up
    // in the log too.
    script.write("#!/bin/sh\necho \"diskutil $*\" >> \"$FAKE_DIR/calls.log\"\n" + gate.shellWait());
    script.close();
    QVERIFY(t.SetDestinationPathSettings(host.drive, 4));
    // Waits until job 4 is really inside its tool; asking sooner would not prove that a running
    // job is what causes the refusal.
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached(), 60000);

    // A second request while it runs is refused at once.
    QCOMPARE(handOverWhileHeld(gate, [&] { return t.SetDestinationPathSettings(host.drive, 3); }), 0);
    QVERIFY(t.wait(120000));
    QCoreApplication::processEvents();
    // One call in the log shows that the refused job 3 ran nothing. The identifier is disk2
    // because describe() was given none here.
    QCOMPARE(host.calls(), QStringList{"diskutil verifyPermissions disk2"});
    QCOMPARE(rec.names, (QStringList{"buttonVerify", "InitialSetting"}));
}

void TestPermissionsThread::endIsToldOnceFinished_data()
{
    QTest::addColumn<uint>("job");
    QTest::newRow("verify permissions") << 4u;
    QTest::newRow("enable journal") << 5u;
}

// The end of a job is told once the thread has finished: a job handed over in reply to it, at
// once, is taken.
void TestPermissionsThread::endIsToldOnceFinished()
{
    QFETCH(uint, job);
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("volumes/hfs-standard").isEmpty());
    host.describe(512, 0, 0, 0, QStringLiteral("disk2s2"));

    PermissionsThread t;
    // Stays -1 if the signal never comes, which keeps that case apart from 0, told after the
    // thread had finished.
    int runningWhenTold = -1;
    // A direct connection samples isRunning() at the moment of emission. A queued one could run
    // later, when the thread has ended anyway, and hide a signal sent too early.
    connect(&t, &PermissionsThread::InitialSetting, &t, [&] { runningWhenTold = t.isRunning(); },
            Qt::DirectConnection);
    QList<bool> nextTaken;
    connect(&t, &PermissionsThread::InitialSetting, this, [&] {
        // Job 3 ends with InitialSetting() as well; without this guard its end would hand over yet
        // another job, and so on.
        if (nextTaken.isEmpty())
            nextTaken << t.SetDestinationPathSettings(host.drive, 3);
    });
    QVERIFY(t.SetDestinationPathSettings(host.drive, job));
    // Keeps the event loop turning while it waits, which a plain wait() would not, so a reply
    // queued to this thread can run.
    QTRY_COMPARE_WITH_TIMEOUT(nextTaken.size(), 1, 60000);
    QCOMPARE(runningWhenTold, 0);
    QCOMPARE(nextTaken.first(), true);
    QVERIFY(t.wait(60000));
    QCoreApplication::processEvents();
    // The last call is the repair, so job 3 was not only accepted but also ran its tool, after the
    // first job's.
    QCOMPARE(host.calls().last(), QString("diskutil repairPermissions disk2s2"));
}

QTEST_GUILESS_MAIN(TestPermissionsThread)
#include "tst_permissionsthread.moc"
