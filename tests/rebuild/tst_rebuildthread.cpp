// Whole passes of the rebuild thread: the order of a pass, its outcomes as the window sees them
// (signals), the hand-over, the stop request, and a second pass on the same thread object.
#include "RebuildTestHost.h"
#include "CatalogRebuild.h"
#include "RebuildThread.h"

#include <QSignalSpy>
#include <QtTest>

using namespace rebuildtest;

namespace {

// Records the names of the thread's signals in the order they arrive.
class Recorder : public QObject
{
public:
    explicit Recorder(RebuildThread *t)
    {
        auto add = [this, t](auto signal, const char *name) {
            connect(t, signal, this, [this, name]() { names.append(QString::fromLatin1(name)); });
        };
        add(&RebuildThread::VolumeAppearsToBeOK, "VolumeAppearsToBeOK");
        add(&RebuildThread::stopButtonClick, "stopButtonClick");
        add(&RebuildThread::VolumeAppearsOK, "VolumeAppearsOK");
        add(&RebuildThread::MainInitialSetting, "MainInitialSetting");
        add(&RebuildThread::NotVerifyOk, "NotVerifyOk");
        add(&RebuildThread::ShowDetails, "ShowDetails");
        add(&RebuildThread::ReplacePageDlg, "ReplacePageDlg");
        connect(t, &RebuildThread::NotRepaired, this, [this](bool b) {
            names.append(b ? QStringLiteral("NotRepaired(true)") : QStringLiteral("NotRepaired(false)"));
        });
    }
    QStringList names;
};

// Runs one pass through the hand-over and waits for its end and its queued signals.
bool runPass(RebuildThread &t, Host &host)
{
    if (!t.SetDestinationPathSettings(host.drive, host.tempFolder))
        return false;
    if (!t.wait(120000))
        return false;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return true;
}

} // namespace

class TestRebuildThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void systemToolsSufficeForAHealthyVolume_data();
    void systemToolsSufficeForAHealthyVolume();
    void standInToolsLeaveAHealthyVolumeUntouched_data();
    void standInToolsLeaveAHealthyVolumeUntouched();
    void noUsableHeaderEndsNotRepairedOnce();
    void journalPathOutcomes_data();
    void journalPathOutcomes();
    void layoutsThatCantBeRebuiltAreRefused_data();
    void layoutsThatCantBeRebuiltAreRefused();
    void stopEndsThePassAtTheNextStep();
    void damagedCatalogEndsWithTheComparison_data();
    void damagedCatalogEndsWithTheComparison();
    void secondPassStartsEmpty();
    void passStillRunningRefusesAnother();
    void headerFromJournalThenSystemRepair();
    void checksReadTheToolsOutput_data();
    void checksReadTheToolsOutput();
};

void TestRebuildThread::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestRebuildThread::systemToolsSufficeForAHealthyVolume_data()
{
    QTest::addColumn<bool>("mountable");
    QTest::addColumn<QByteArray>("verifier");
    QTest::newRow("mounts after the repair") << true << QByteArray();
    QTest::newRow("verifier finds it OK") << false << QByteArray("** The volume plain appears to be OK.\n");
}

// The system's tools leave the volume mounted, or find it OK: the pass ends with
// VolumeAppearsToBeOK() alone and the engine reads and writes nothing.
void TestRebuildThread::systemToolsSufficeForAHealthyVolume()
{
    QFETCH(bool, mountable);
    QFETCH(QByteArray, verifier);

    Host host;
    host.useFakeTools();
    if (mountable)
        host.setFake("mountable", "");
    host.setFake("verify.txt", verifier);
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, QStringList{"VolumeAppearsToBeOK"});
    QVERIFY(bProcessStarted);
    QVERIFY(!bStopFlag);
    QCOMPARE(host.imageBytes(), before);

    QStringList want{"diskutil repairVolume disk2", "diskutil mount disk2", "diskutil info disk2"};
    if (!mountable)
        want << "diskutil verifyVolume disk2";
    QCOMPARE(host.calls(), want);
}

void TestRebuildThread::standInToolsLeaveAHealthyVolumeUntouched_data()
{
    QTest::addColumn<QString>("image");
    QTest::newRow("plain") << "volumes/plain";
    QTest::newRow("journaled") << "volumes/journaled";
    QTest::newRow("casesens (HFSX)") << "volumes/casesens";
}

// The same with the project's stand-in tools on healthy volumes: not one byte changes.
void TestRebuildThread::standInToolsLeaveAHealthyVolumeUntouched()
{
    QFETCH(QString, image);
    Host host;
    if (!host.useStandInTools())
        QSKIP("the stand-in tools are not built");
    QVERIFY(!host.addImage(image).isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, QStringList{"VolumeAppearsToBeOK"});
    QVERIFY(host.imageBytes() == before);
}

// No usable header anywhere (both headers zeroed, no journal): stopButtonClick(), then exactly one
// NotRepaired(true), and the volume is left as it was.
void TestRebuildThread::noUsableHeaderEndsNotRepairedOnce()
{
    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.writeImage(1024, QByteArray(512, 0));
    host.writeImage(host.imageSize() - 1024, QByteArray(512, 0));
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, (QStringList{"stopButtonClick", "NotRepaired(true)"}));
    QVERIFY(bNotRepairable);
    QCOMPARE(host.imageBytes(), before);
    // The journal path asked the system once more before giving up.
    QCOMPARE(host.calls().count("diskutil repairVolume disk2"), 2);
}

void TestRebuildThread::journalPathOutcomes_data()
{
    QTest::addColumn<bool>("verifierReportsBlockCount");
    QTest::addColumn<bool>("mountsOnSecondRepair");
    QTest::addColumn<QStringList>("signalNames");
    QTest::newRow("block count reported, stays unmounted")
        << true << false << QStringList{"stopButtonClick", "NotVerifyOk", "NotRepaired(true)"};
    QTest::newRow("block count reported, mounts after the second repair")
        << true << true << QStringList{"stopButtonClick", "NotVerifyOk", "VolumeAppearsOK", "MainInitialSetting"};
    QTest::newRow("nothing to restore, mounts after the second repair")
        << false << true << QStringList{"stopButtonClick", "VolumeAppearsOK", "MainInitialSetting"};
}

// The journal path without a header copy (journaled, both headers zeroed, journal never used):
// the outcome as the window sees it, and the volume left as it was.
void TestRebuildThread::journalPathOutcomes()
{
    QFETCH(bool, verifierReportsBlockCount);
    QFETCH(bool, mountsOnSecondRepair);
    QFETCH(QStringList, signalNames);

    Host host;
    host.useFakeTools();
    host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
    if (verifierReportsBlockCount)
        host.setFake("verify.txt", "   Invalid number of allocation blocks\n");
    if (mountsOnSecondRepair)
        host.setFake("mount_from", "2");
    QVERIFY(!host.addImage("volumes/journaled").isEmpty());
    host.writeImage(1024, QByteArray(512, 0));
    host.writeImage(host.imageSize() - 1024, QByteArray(512, 0));
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, signalNames);
    QCOMPARE(host.imageBytes(), before);
    QCOMPARE(bStopFlag.load(), mountsOnSecondRepair);
}

void TestRebuildThread::layoutsThatCantBeRebuiltAreRefused_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("fsKind");
    QTest::addColumn<uint>("sectorSize");
    QTest::addColumn<bool>("zeroHeaders");
    QTest::addColumn<bool>("overlapped"); // in an MBR partition that a second entry overlaps
    QTest::newRow("plain HFS without a master directory block") << "volumes/hfs-standard" << 1 << 512u << true << false;
    QTest::newRow("HFS+ in an HFS wrapper") << "volumes/wrapped" << 0 << 512u << false << false;
    QTest::newRow("unusable sector size") << "volumes/plain" << 0 << 1000u << false << false;
    QTest::newRow("partition overlapping another") << "damaged/plain-catalog-header-node" << 0 << 512u << false
                                                   << true;
}

// A layout the engine can't rebuild safely ends as "not repaired", with nothing written.
void TestRebuildThread::layoutsThatCantBeRebuiltAreRefused()
{
    QFETCH(QString, image);
    QFETCH(int, fsKind);
    QFETCH(uint, sectorSize);
    QFETCH(bool, zeroHeaders);
    QFETCH(bool, overlapped);

    Host host;
    host.useFakeTools();
    QVERIFY(!(overlapped ? host.addImageInMbrDisk(image) : host.addImage(image)).isEmpty());
    if (zeroHeaders) {
        host.writeImage(1024, QByteArray(512, 0));
        host.writeImage(host.imageSize() - 1024, QByteArray(512, 0));
    }
    if (overlapped) {
        // Entry 2 begins 8 sectors before the volume's partition ends, where its alternate
        // header lies.
        const quint32 count = quint32((host.imageSize() - 2048 * 512) / 512) - 2048;
        QByteArray entry(16, '\0');
        entry[4] = char(0x0C);
        qToLittleEndian<quint32>(2048 + count - 8, entry.data() + 8);
        qToLittleEndian<quint32>(2048 + 8, entry.data() + 12);
        host.writeImage(446 + 16, entry);
        host.describe(512, 2048, count, uint8_t(fsKind), QStringLiteral("disk2s1"));
    } else {
        host.describe(512, 0, 0, uint8_t(fsKind));
    }
    host.drive->sectorSize = sectorSize;
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, (QStringList{"stopButtonClick", "NotRepaired(true)"}));
    QCOMPARE(host.imageBytes(), before);
}

// A stop request seen at the next step ends the pass there: here it arrives with
// stopButtonClick(), so the primary header of plain-primary-header is not restored and no
// outcome follows.
void TestRebuildThread::stopEndsThePassAtTheNextStep()
{
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-primary-header").isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    connect(&t, &RebuildThread::stopButtonClick, &t, []() { bStopFlag = true; }, Qt::DirectConnection);
    QVERIFY(runPass(t, host));
    QCOMPARE(rec.names, QStringList{"stopButtonClick"});
    QCOMPARE(host.imageBytes(), before);
    QVERIFY(!First_Catalog_extent);
}

void TestRebuildThread::damagedCatalogEndsWithTheComparison_data()
{
    QTest::addColumn<bool>("stopDuringScan");
    QTest::newRow("trees ready") << false;
    QTest::newRow("stopped during the catalog scan") << true;
}

// A catalog that the system's tools can't mend: the pass builds the new trees and ends by asking
// for the comparison sheet; a stop during the scan ends it without the sheet, with the planted
// sector taken back.
void TestRebuildThread::damagedCatalogEndsWithTheComparison()
{
    QFETCH(bool, stopDuringScan);
    Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-catalog-header-node").isEmpty());
    host.describe();
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QSignalSpy scanned(&t, &RebuildThread::SetValue);
    if (stopDuringScan) {
        // The catalog engine's own signal, on the pass's thread.
        connect(t.Catalog(), &CatalogRebuild::ColorChangeG2, t.Catalog(), []() { bStopFlag = true; }, Qt::DirectConnection);
    }
    QVERIFY(runPass(t, host));
    if (stopDuringScan) {
        QCOMPARE(rec.names, QStringList{"stopButtonClick"});
        QCOMPARE(host.imageBytes(), before);
        return;
    }
    QCOMPARE(rec.names, (QStringList{"stopButtonClick", "ShowDetails", "ReplacePageDlg"}));
    // The scan reports its progress along the way, at most once a whole percent.
    QVERIFY2(scanned.count() > 1 && scanned.count() <= 102, qPrintable(QString::number(scanned.count())));
    QVERIFY(First_Catalog_extent);
    QVERIFY(fileCount > 0);
    QVERIFY(host.calls().contains("diskutil unmount disk2"));
}

// A second pass on the same thread object starts from empty lists and counters, whatever the
// first pass left.
void TestRebuildThread::secondPassStartsEmpty()
{
    RebuildThread t;
    Recorder rec(&t);
    {
        // First pass: a sound header that the system's tools don't accept, so the engine
        // loads it and goes on (whatever the rest of the pass makes of it).
        Host host;
        host.useFakeTools();
        QVERIFY(!host.addImage("volumes/plain").isEmpty());
        host.describe();
        QVERIFY(runPass(t, host));
        QVERIFY(First_Catalog_extent);
        QVERIFY(First_Allocation_Extents);
        // Leftovers of a longer pass.
        fileCount = 77;
        folderCount = 9;
        bNotRepairable = true;
        t.m_listBlockListSectors << 25 << 58;
        m_pSelectedDrive = nullptr;
    }
    rec.names.clear();
    {
        Host host;
        host.useFakeTools();
        host.setFake("quick.txt", "** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n");
        QVERIFY(!host.addImage("volumes/plain").isEmpty());
        host.writeImage(1024, QByteArray(512, 0));
        host.writeImage(host.imageSize() - 1024, QByteArray(512, 0));
        host.describe();
        QVERIFY(runPass(t, host));
        QCOMPARE(rec.names, (QStringList{"stopButtonClick", "NotRepaired(true)"}));
        QVERIFY(!First_Catalog_extent);
        QVERIFY(!First_Allocation_Extents);
        QVERIFY(!First_ExtentFile_extent);
        QVERIFY(!m_pFirstAttribute_extent);
        QCOMPARE(fileCount, 0u);
        QCOMPARE(folderCount, 0u);
        QVERIFY(t.m_listBlockListSectors.isEmpty());
    }
}

// Rebuild pressed while a pass still runs: the hand-over refuses it at once (the caller tells the
// user), the running pass goes on, and no second pass starts.
void TestRebuildThread::passStillRunningRefusesAnother()
{
    Host host;
    host.useFakeTools();
    host.setFake("mountable", "");
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.describe();

    RebuildThread t;
    Recorder rec(&t);
    // The pass waits inside the system's repair until the gate opens (first, should a check fail).
    testfix::ToolGate gate(host.fakeDir);
    host.setFake("repair.gate", gate.shellWait());
    QVERIFY(t.SetDestinationPathSettings(host.drive, host.tempFolder));
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached(), 60000);

    // A second request while it runs is refused at once.
    QCOMPARE(
        handOverWhileHeld(gate, [&] { return t.SetDestinationPathSettings(host.drive, host.tempFolder); }),
        0);
    QVERIFY(t.wait(120000));
    QCoreApplication::processEvents();
    QCOMPARE(rec.names, QStringList{"VolumeAppearsToBeOK"});
    QCOMPARE(host.calls().count("diskutil repairVolume disk2"), 1);
}

// Both headers zeroed on the journaled volume and the header in a journal transaction: the pass
// restores it and the system's own repair then mounts the volume (stand-in tools).
void TestRebuildThread::headerFromJournalThenSystemRepair()
{
    Host host;
    if (!host.useStandInTools())
        QSKIP("the stand-in tools are not built");
    // The volume in a partition, so that the system's tools still find it without a header.
    const qint64 start = 2048, count = 65536;
    QVERIFY(!host.addImageInMbrDisk("volumes/journaled", quint32(start)).isEmpty());
    const qint64 vol = start * 512;
    const qint64 altAt = vol + count * 512 - 1024;
    const QByteArray header = host.readImage(vol + 1024, 512);
    // One old transaction of two block lists; the header is in the second.
    auto le = [](QByteArray &b, int off, quint64 v, int n) { for (int i = 0; i < n; ++i) b[off + i] = char(v >> (8 * i)); };
    QByteArray j(512, 0);
    QByteArray l1(16384, 0), l2(16384, 0);
    le(l1, 0, 1023, 2); le(l1, 2, 2, 2); le(l1, 4, 16384 + 512, 4); le(l1, 28, 1, 4);
    le(l1, 32, 100, 8); le(l1, 40, 512, 4);
    le(l2, 0, 1023, 2); le(l2, 2, 2, 2); le(l2, 4, 16384 + 512, 4);
    le(l2, 32, 2, 8); le(l2, 40, 512, 4);
    const QByteArray body = l1 + QByteArray(512, 'x') + l2 + header;
    // The transaction was committed long ago (start = end): its block lists stay in the buffer.
    le(j, 0, 0x4a4e4c78, 4); le(j, 4, 0x12345678, 4); le(j, 8, 512 + body.size(), 8); le(j, 16, 512 + body.size(), 8);
    le(j, 24, 524288, 8); le(j, 32, 16384, 4); le(j, 40, 512, 4);
    host.writeImage(vol + 12288, j + body);
    QByteArray jib = host.readImage(vol + 8192, 4);
    hfs::put32(jib.data(), 1);
    host.writeImage(vol + 8192, jib);
    host.writeImage(vol + 1024, QByteArray(512, 0));
    host.writeImage(altAt, QByteArray(512, 0));
    host.describe(512, quint64(start), quint64(count), 0, QStringLiteral("disk2s1"));
    const QByteArray before = host.imageBytes();

    RebuildThread t;
    Recorder rec(&t);
    QVERIFY(runPass(t, host));
    QCOMPARE(host.readImage(vol + 1024, 512), header);
    QCOMPARE(host.readImage(altAt, 512), header);
    QCOMPARE(changedSectors(before, host.imageBytes()), (QList<qint64>{start + 2, altAt / 512}));
    QCOMPARE(rec.names, (QStringList{"stopButtonClick", "VolumeAppearsOK", "MainInitialSetting"}));
    QVERIFY(bStopFlag);
}

void TestRebuildThread::checksReadTheToolsOutput_data()
{
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("verify");
    QTest::addColumn<int>("verifyExit");
    QTest::addColumn<QByteArray>("quick");
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("blockCountFine");
    QTest::addColumn<bool>("quickCheck");

    QTest::newRow("nothing printed") << QByteArray() << QByteArray() << 0 << QByteArray() << false << false << true
                                     << false;
    QTest::newRow("mounted, OK, clean")
        << QByteArray("   Mount Point:              /Volumes/A B\n")
        << QByteArray("** The volume A B appears to be OK.\n") << 0
        << QByteArray("** QUICKCHECK ONLY; FILESYSTEM CLEAN\n") << true << true << true << true;
    QTest::newRow("empty mount point, corrupt, dirty")
        << QByteArray("   Mount Point:                  \n")
        << QByteArray("Invalid number of allocation blocks\n** The volume A was found corrupt and needs to be repaired.\n")
        << 8 << QByteArray("** QUICKCHECK ONLY; FILESYSTEM DIRTY\n") << false << false << false << true;
    QTest::newRow("key in other capitals, OK in other capitals")
        << QByteArray("   MOUNT POINT:   /Volumes/A\n") << QByteArray("appears to be ok\n") << 0
        << QByteArray("QUICKCHECK ONLY\n") << false << false << true << false;
    // A volume name holds whatever its owner typed: the key, the verdict, the fault's text.
    QTest::newRow("corrupt volume named like the answers")
        << QByteArray("   Volume Name:              Mount Point: /Volumes/x\n   Mount Point:                  \n")
        << QByteArray("Started filesystem verification on disk2 appears to be OK\n"
                      "Invalid key length\n"
                      "The volume appears to be OK was found corrupt and needs to be repaired.\n"
                      "Error: -69845: File system verify or repair failed\n")
        << 1 << QByteArray() << false << false << true << false;
    QTest::newRow("verdict text with a failing exit status")
        << QByteArray() << QByteArray("** The volume A appears to be OK.\n") << 8 << QByteArray() << false << false
        << true << false;
    QTest::newRow("sound volume whose name holds a line end")
        << QByteArray() << QByteArray("Started filesystem verification on disk2 A\nInvalid number of allocation blocks!\n"
                                      "The volume A\nInvalid number of allocation blocks! appears to be OK.\n"
                                      "Finished filesystem verification on disk2 A\nInvalid number of allocation blocks!\n")
        << 0 << QByteArray() << false << true << true << false;
}

// The four checks answer from the tools' output text and the verifier's exit status.
void TestRebuildThread::checksReadTheToolsOutput()
{
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, verify);
    QFETCH(int, verifyExit);
    QFETCH(QByteArray, quick);
    QFETCH(bool, mounted);
    QFETCH(bool, ok);
    QFETCH(bool, blockCountFine);
    QFETCH(bool, quickCheck);

    Host host;
    host.useFakeTools();
    // An info tool that prints what the case says.
    QFile script(host.fakeDir + "/diskutil");
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write("#!/bin/sh\ncase \"$1\" in\n info) cat \"$FAKE_DIR/info.txt\" ;;\n"
                 " verifyVolume) cat \"$FAKE_DIR/verify.txt\"; exit \"$(cat \"$FAKE_DIR/verify.exit\")\" ;;\nesac\n");
    script.close();
    host.setFake("info.txt", info);
    host.setFake("verify.txt", verify);
    host.setFake("verify.exit", QByteArray::number(verifyExit));
    host.setFake("quick.txt", quick);
    QVERIFY(!host.addImage("volumes/plain").isEmpty());
    host.describe();

    RebuildThread t;
    m_pSelectedDrive = host.drive;
    t.m_strDestinationPath = host.tempFolder;
    bJournaledVolume = false;
    QCOMPARE(t.CheckVolumeMounted(), mounted);
    QCOMPARE(t.CheckVolumeOk(), ok);
    QCOMPARE(t.VerifyVolume(), blockCountFine);
    QCOMPARE(t.CheckifJournaledVolume(), quickCheck);
    QVERIFY(bJournaledVolume);
    // The output files are gone, except the quick check's when it answered true.
    QVERIFY(!QFile::exists(host.tempFolder + ".GetDriveMountPoint"));
    QVERIFY(!QFile::exists(host.tempFolder + ".FileTempVerify"));
    QVERIFY(!QFile::exists(host.tempFolder + "FileTempVerify"));
    QCOMPARE(QFile::exists(host.tempFolder + ".GetDriveJournal"), quickCheck);
}

QTEST_GUILESS_MAIN(TestRebuildThread)
#include "tst_rebuildthread.moc"
