// Volume details text and eligibility flags from diskutil info and the quick check; a volume
// whose details can't be had is refused; journal key and state.
#include <QtTest>
#include <QFontMetrics>

#include "DiskTools.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "TestFixtures.h"

namespace {

// One bit for each eligibility flag, so a data row can name its whole expected set in a single
// int; 0 means that none of the five may be set.
enum Flag { Image = 1, Failing = 2, CoreStorage = 4, Boot = 8, NotMounted = 16 };

// bMountPoint is true when the volume is not mounted, hence the NotMounted bit. bDetailsUnknown is
// not in the mask; tests that care about it check it by itself.
int flags()
{
    return (bDiskImage ? Image : 0) | (bDiskFailing ? Failing : 0) | (bDiskSupported ? CoreStorage : 0)
        | (bApple_Boot_Drive ? Boot : 0) | (bMountPoint ? NotMounted : 0);
}

// The flags are globals that outlast a call, so a flag set for one volume would otherwise show up
// in the next result.
void clearFlags()
{
    bDiskImage = bDiskFailing = bDiskSupported = bApple_Boot_Drive = bMountPoint = bDetailsUnknown = false;
}

QFont labelFont()
{
    return QFont(QStringLiteral("Lucida Grande"), 12);
}

} // namespace

// The test functions share the flag globals, strDestinationPath and the fakebin folder. Qt Test
// runs them in declaration order, so a fake tool written by one row stays there until another
// replaces or removes it.
class TestDriveDetails : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this before every data row, not just once per function, so each row of parse
    // starts with all flags clear.
    void init() { clearFlags(); }
    void parse_data();
    void parse();
    void volumeNameElided();
    void failsClosed_data();
    void failsClosed();
    void refusedTempFolder();
    void journalState_data();
    void journalState();

private:
    // A failed QVERIFY in here returns from the helper only: the test is marked as failed, but the
    // caller runs on.
    void setFakeTool(const QString &name, const QByteArray &output);
    QTemporaryDir m_root;
    QByteArray m_oldPath;
};

void TestDriveDetails::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    // Has to come before the hostPath call below, so that the temporary folder is placed under
    // this test's own root.
    qputenv("KESTRUNE_HOST_ROOT", m_root.path().toUtf8());
    strDestinationPath = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    QVERIFY(kplatform::ensureSafeTempDir(strDestinationPath));
    QDir(m_root.path()).mkpath(QStringLiteral("fakebin"));
    m_oldPath = qgetenv("PATH");
    // Only the fake tools of this test are found.
    qputenv("PATH", QFile::encodeName(m_root.filePath(QStringLiteral("fakebin"))));
}

void TestDriveDetails::cleanupTestCase()
{
    qputenv("PATH", m_oldPath);
    strDestinationPath.clear();
}

void TestDriveDetails::setFakeTool(const QString &name, const QByteArray &output)
{
    QVERIFY(testfix::writeFakeTool(m_root.filePath(QStringLiteral("fakebin")), name, output));
}

void TestDriveDetails::parse_data()
{
    QTest::addColumn<int>("run");
    QTest::addColumn<QStringList>("info");
    QTest::addColumn<QStringList>("quick");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expectFlags");

    // The run column is a plain int, so the enumerators are converted here and parse() converts
    // them back.
    const int rebuild = int(DetailsRun::RebuildSelection);
    const int after = int(DetailsRun::RebuildAfterRun);
    const int perms = int(DetailsRun::PermissionsSelection);

    // The blank mount point after "Mounted: Yes" neither adds a second Status entry nor sets
    // NotMounted.
    QTest::newRow("first status line wins") << rebuild
        << QStringList{"   Mounted:                  Yes", "   Mount Point:              "} << QStringList{}
        << "\n Status : Mounted" << 0;
    // "Yes" is matched with its capital; "yes" counts as not mounted. The disk image, SMART and
    // journal checks further down do ignore case.
    QTest::newRow("mounted in lower case") << perms << QStringList{"   Mounted:                  yes"} << QStringList{}
        << "\n Status : Not Mounted" << int(NotMounted);
    QTest::newRow("blank mount point") << perms << QStringList{"   Mount Point:              "} << QStringList{}
        << "\n Status : Not Mounted" << int(NotMounted);
    // The number before the unit is kept and only the unit is renamed: 16.0 Mi becomes 16.0 MB,
    // although 16777216 bytes would be 16.8 MB in decimal units. Unlike Status, each Total Size
    // line gives its own entry.
    QTest::newRow("sizes in binary units") << rebuild
        << QStringList{"   Total Size:               16.0 Mi (16777216 Bytes) (exactly 32768 512-Byte-Units)",
                       "   Total Size:               2.5 Gi (2684354560 Bytes)"}
        << QStringList{} << "\n Capacity : 16.0 MB\n Capacity : 2.5 GB" << 0;
    QTest::newRow("disk image in capitals") << rebuild << QStringList{"   Protocol:                 DISK IMAGE  "}
        << QStringList{} << "\n Protocol : DISK IMAGE" << int(Image);
    // Runs of white space shrink to one blank in the text only. The image flag is decided on the
    // value as it came, so "Disk \t Image" is shown as "Disk Image" and still leaves the flag
    // clear.
    QTest::newRow("protocol white space collapsed") << rebuild << QStringList{"   Protocol:     Disk \t Image"}
        << QStringList{} << "\n Protocol : Disk Image" << 0;
    // Partition type and SMART status set flags but add nothing to the text. Trailing blanks and
    // lower case do not stop the match.
    QTest::newRow("flags without entries") << rebuild
        << QStringList{"   Partition Type:           Apple_CoreStorage   ", "   SMART Status:             failing"}
        << QStringList{} << "" << int(CoreStorage | Failing);
    QTest::newRow("system partition") << perms << QStringList{"   Partition Type:           Apple_Boot"}
        << QStringList{} << "" << int(Boot);
    // The same Apple_Boot and Failing values that set flags in a selection run leave them clear
    // here; the protocol still sets Image.
    QTest::newRow("after a run only the image flag") << after
        << QStringList{"   Partition Type:           Apple_Boot", "   SMART Status:             Failing",
                       "   Protocol:                 Disk Image", "   Mount Point:              /Volumes/A"}
        << QStringList{} << "\n Protocol : Disk Image\n Status : Mounted" << int(Image);
    QTest::newRow("empty volume name") << rebuild << QStringList{"   Volume Name:              "} << QStringList{}
        << "\n Volume Name : Not Available" << 0;
    const QString journaled = "   File System Personality:  Journaled HFS+";
    const QString plain = "   File System Personality:  HFS+";
    // The device line of the quick check gives the Root entry and the verdict line gives the
    // Journaled one. The personality line adds no entry of its own in this run; it only supplies
    // the journal state.
    QTest::newRow("quick check entries in order") << rebuild
        << QStringList{"   Mount Point:              /Volumes/A", journaled}
        << QStringList{"** /dev/rdisk1s2", "QUICKCHECK ONLY; FILESYSTEM CLEAN"}
        << "\n Status : Mounted\n File System : HFS - Root\n File System : HFS - Journaled" << 0;
    // A dirty verdict gives the same entry as a clean one. A verdict that isn't recognised is
    // shown with all its white space removed, so "SOMETHING  ELSE " becomes "SOMETHINGELSE".
    QTest::newRow("quick check verdicts") << rebuild << QStringList{plain}
        << QStringList{"QUICKCHECK ONLY; FILESYSTEM DIRTY", "QUICKCHECK ONLY; NO HFS SIGNATURE FOUND",
                       "QUICKCHECK ONLY; SOMETHING  ELSE "}
        << "\n File System : HFS - Non Journaled\n File System : HFS - No Signature\n File System : SOMETHINGELSE"
        << 0;
    // The journal state comes from diskutil, whatever the quick check's verdict.
    QTest::newRow("clean, not journaled") << rebuild << QStringList{plain}
        << QStringList{"QUICKCHECK ONLY; FILESYSTEM CLEAN"} << "\n File System : HFS - Non Journaled" << 0;
    QTest::newRow("dirty, journaled (older system)") << rebuild
        << QStringList{"   File System:              Mac OS Extended (Journaled)"}
        << QStringList{"QUICKCHECK ONLY; FILESYSTEM DIRTY"} << "\n File System : HFS - Journaled" << 0;
    // A value ends at the next colon, so the name is cut to "File System". The word Journaled
    // inside a volume name must not count as the journal state, which comes from the personality
    // line.
    QTest::newRow("volume named like a journaled file system line") << rebuild
        << QStringList{"   Volume Name:              File System: Journaled", plain}
        << QStringList{"QUICKCHECK ONLY; FILESYSTEM CLEAN"}
        << "\n Volume Name : File System\n File System : HFS - Non Journaled" << 0;
    // With no diskutil line to tell the journal state, the entry is a bare "HFS" instead of a
    // guess either way.
    QTest::newRow("journal state unknown") << after << QStringList{}
        << QStringList{"QUICKCHECK ONLY; FILESYSTEM CLEAN"} << "\n File System : HFS" << 0;
    // In this run Total Size is looked for before Volume Name and anywhere in the line, so the
    // name line becomes a Capacity entry. Its value is still what stands between the first and
    // second colon, here "Total Size". The File System line becomes an entry too, which it does
    // not in a rebuild run.
    QTest::newRow("first key of the run's order") << perms
        << QStringList{"   Volume Name:              Total Size: 3.0 Gi", "   File System:              Journaled   HFS+"}
        << QStringList{} << "\n Capacity : Total Size\n File System : Journaled HFS+" << 0;
}

void TestDriveDetails::parse()
{
    QFETCH(int, run);
    QFETCH(QStringList, info);
    QFETCH(QStringList, quick);
    QFETCH(QString, text);
    QFETCH(int, expectFlags);
    const DriveDetails d = ParseDriveDetails(info, quick, DetailsRun(run), labelFont(), 400);
    QCOMPARE(d.text, text);
    // The flags are a side effect of ParseDriveDetails, so they are read after the call.
    QCOMPARE(flags(), expectFlags);
}

void TestDriveDetails::volumeNameElided()
{
    const QString longName = QString(200, QLatin1Char('W'));
    const DriveDetails d = ParseDriveDetails({QStringLiteral("   Volume Name:   ") + longName}, {},
                                             DetailsRun::RebuildSelection, labelFont(), 300);
    QVERIFY(d.text.startsWith(QStringLiteral("\n Volume Name : W")));
    QVERIFY(d.text.endsWith(QChar(0x2026)));
    // The label "\n Volume Name : " has 16 characters, so mid(15) keeps its last blank along with
    // the name. Both together must fit in 215 pixels when the width passed in is 300.
    QVERIFY(QFontMetrics(labelFont()).horizontalAdvance(d.text.mid(15)) <= 215);
}

void TestDriveDetails::failsClosed_data()
{
    QTest::addColumn<QString>("bsdName");
    QTest::addColumn<bool>("startupRecord");
    QTest::addColumn<QByteArray>("diskutilOutput"); // empty: no diskutil at all
    QTest::addColumn<bool>("established");
    QTest::addColumn<bool>("startupDisk");

    const QByteArray mountedData = "   Device Identifier:        disk1s2\n   Mount Point:              /Volumes/Data\n"
                                   "   Protocol:                 SATA\n";
    const QByteArray atRoot = "   Device Identifier:        disk1s2\n   Mounted:                  Yes\n"
                              "   Mount Point:              /\n";
    QTest::newRow("details read") << "disk1s2" << false << mountedData << true << false;
    QTest::newRow("no identifier") << "" << false << mountedData << false << false;
    QTest::newRow("tool missing") << "disk1s2" << false << QByteArray() << false << false;
    // A tool that answers is not enough: without a Mounted or Mount Point line the details don't
    // count as established.
    QTest::newRow("no mount state") << "disk1s2" << false << QByteArray("   Protocol:   SATA\n") << false << false;
    // The record doesn't say startup here; the mount point "/" alone makes it the startup disk.
    QTest::newRow("tool shows it at the root") << "disk1s2" << false << atRoot << true << true;
    QTest::newRow("startup record") << "disk1s2" << true << atRoot << true << true;
}

void TestDriveDetails::failsClosed()
{
    QFETCH(QString, bsdName);
    QFETCH(bool, startupRecord);
    QFETCH(QByteArray, diskutilOutput);
    QFETCH(bool, established);
    QFETCH(bool, startupDisk);
    // The fakebin folder is shared by all rows, so the tool of the row before has to go or "tool
    // missing" would find it.
    QFile::remove(m_root.filePath(QStringLiteral("fakebin/diskutil")));
    if (!diskutilOutput.isEmpty())
        setFakeTool(QStringLiteral("diskutil"), diskutilOutput);

    DriveInfo rec{};
    // In the drive list a parentId of 0 marks a whole disk; any other value makes the record a
    // volume.
    rec.parentId = 1;
    rec.isStartupVolume = startupRecord;
    SetDriveText(rec.bsdName, sizeof rec.bsdName, bsdName.toUtf8());
    for (DetailsRun run : {DetailsRun::RebuildSelection, DetailsRun::PermissionsSelection}) {
        // init() ran once for this row, but the loop collects twice.
        clearFlags();
        const DriveDetails d = CollectDriveDetails(&rec, run, labelFont(), 400);
        QCOMPARE(d.established, established);
        QCOMPARE(bDetailsUnknown, !established);
        QCOMPARE(d.startupDisk, startupDisk);
        // The raw output stays for the More Details sheet; a record without identifier asks nothing.
        QFile tmp(KztTempFile(QStringLiteral("TmpFile")));
        // A missing file and an empty one both read as empty. The row "no identifier" follows one
        // that left its output in TmpFile, so it passes only if that old output is gone as well.
        const QByteArray kept = tmp.open(QIODevice::ReadOnly) ? tmp.readAll() : QByteArray();
        QCOMPARE(kept, bsdName.isEmpty() ? QByteArray() : diskutilOutput);
    }
}

void TestDriveDetails::refusedTempFolder()
{
    // A link planted where the temporary folder belongs: nothing is run, read or removed
    // through it, and the volume's details count as unknown.
    setFakeTool(QStringLiteral("diskutil"), "   Mount Point:              /Volumes/A\n");
    const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    // Bears the name of the file that CollectDriveDetails writes its output to, so a write or
    // removal through the link would hit it.
    QFile victim(elsewhere + QStringLiteral("/TmpFile"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("keep me\n");
    victim.close();
    const QString link = m_root.filePath(QStringLiteral("linked/"));
    QVERIFY(QFile::link(elsewhere, m_root.filePath(QStringLiteral("linked"))));
    const QString saved = strDestinationPath;
    strDestinationPath = link;
    DriveInfo rec{};
    rec.parentId = 1;
    SetDriveText(rec.bsdName, sizeof rec.bsdName, "disk1s2");
    const DriveDetails d = CollectDriveDetails(&rec, DetailsRun::RebuildSelection, labelFont(), 400);
    // Restored before the checks, because a failing QVERIFY returns at once and would leave the
    // link in place for the tests that follow.
    strDestinationPath = saved;
    QVERIFY(!d.established);
    QVERIFY(bDetailsUnknown);
    // Opening fails if the file was removed; the comparison then shows whether it was overwritten.
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("keep me\n"));
}

void TestDriveDetails::journalState_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<int>("state");

    // The two lines disagree on purpose: NotJournaled means the File System line was read,
    // Journaled means the personality line was.
    const QByteArray both = "   File System:              HFS+\n   File System Personality:  Journaled HFS+\n";
    QTest::newRow("10.9 reads the personality") << QByteArray("10.9.5") << both << int(JournalState::Journaled);
    QTest::newRow("10.5 reads the file system") << QByteArray("10.5.8") << both << int(JournalState::NotJournaled);
    QTest::newRow("no version reads the personality") << QByteArray() << both << int(JournalState::Journaled);
    QTest::newRow("lower case journaled") << QByteArray("10.8")
        << QByteArray("   File System Personality:  journaled hfs+\n") << int(JournalState::Journaled);
    QTest::newRow("first line decides") << QByteArray("10.7.5")
        << QByteArray("   File System Personality:  HFS+\n   File System Personality:  Journaled HFS+\n")
        << int(JournalState::NotJournaled);
    QTest::newRow("no line leaves it unknown") << QByteArray("10.9.5") << QByteArray("   Protocol: SATA\n")
                                               << int(JournalState::Unknown);
}

void TestDriveDetails::journalState()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, info);
    QFETCH(int, state);
    QFile::remove(m_root.filePath(QStringLiteral("fakebin/sw_vers")));
    if (!version.isEmpty())
        setFakeTool(QStringLiteral("sw_vers"), "ProductName:\tMac OS X\nProductVersion:\t" + version + "\nBuildVersion:\t13F34\n");
    setFakeTool(QStringLiteral("diskutil"), info);
    // The rows change the version within one process, so this also fails if an earlier row's
    // answer were kept.
    QCOMPARE(GetOSVersionText(), QString::fromLatin1(version));
    DriveInfo rec{};
    rec.parentId = 1;
    SetDriveText(rec.bsdName, sizeof rec.bsdName, "disk1s2");
    // Starts as true so that the check below shows the call really writes false.
    bool startup = true;
    QCOMPARE(int(GetDriveJournalState(&rec, &startup)), state);
    QVERIFY(!startup);
    QVERIFY(!QFile::exists(KztTempFile(QStringLiteral("GetDriveDetailsForJournal"))));
    // With a version, TempFile must exist afterwards. Without one the condition holds either way,
    // so a file left by an earlier row makes no difference.
    QVERIFY(QFile::exists(KztTempFile(QStringLiteral("TempFile"))) == !version.isEmpty() || version.isEmpty());
}

QTEST_MAIN(TestDriveDetails)
#include "tst_drivedetails.moc"
