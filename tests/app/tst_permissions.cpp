// The permissions and journaling window on a copy of the demo host, driven through its buttons:
// the volume list and the eligibility rule, permission runs that find and mend the host's
// planted differences, journal runs judged by the verifier and the independent reader, a refused
// run that says so, and the live output of a slow tool with Stop.
#include "AppShared.h"
#include "AppTestHost.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "GetVolume.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "PermissionsPage.h"
#include "PermissionsThread.h"
#include "ViewDetails.h"
#include "ProcessState.h"
#include "SystemPaths.h"
#include "TestFixtures.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

namespace {

// Answers every message box that opens while it lives by clicking the button with the given
// text (or the given standard button), and records the boxes' texts.
class BoxAnswerer : public QObject {
  public:
    // Polling is needed because the click that opens a modal box does not return until the box
    // closes. The timer keeps firing in the box's own event loop, so the box is answered from
    // inside the blocked call.
    explicit BoxAnswerer(const QString &button, QMessageBox::StandardButton standard = QMessageBox::NoButton)
        : m_button(button), m_standard(standard) {
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                // A box can stay visible after it has been answered. The property marks it, so a
                // later tick neither clicks it again nor records its text twice.
                if (!box || !box->isVisible() || box->property("answered").toBool())
                    continue;
                box->setProperty("answered", true);
                // Text and informative text are joined as "text | informative text", the form that
                // the comparisons of seen in the Stop tests expect.
                seen << box->text() + " | " + box->informativeText();
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == m_button ||
                        (m_standard != QMessageBox::NoButton && box->standardButton(b) == m_standard))
                        b->click();
            }
        });
        m_timer.start(20);
    }
    // Filled while the box is open, so it can be read as soon as the click that opened the box has
    // returned.
    QStringList seen;

  private:
    QString m_button;
    QMessageBox::StandardButton m_standard;
    QTimer m_timer;
};

// Blank lines are dropped, so an index into the result counts lines with text, not rows of the
// view.
QStringList linesOf(const QTextBrowser *view) {
    return view->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. The mask 07777
// keeps the setuid, setgid and sticky bits along with the permissions. The failure value 0xffff
// lies above that mask, so a missing path can never match an expected mode.
uint modeOf(const QString &path) {
    struct stat st;
    return ::lstat(QFile::encodeName(kplatform::hostPath(path)).constData(), &st) == 0
               ? uint(st.st_mode & 07777)
               : 0xffff;
}

// Signal 0 delivers nothing and only tests whether the process exists. An error other than ESRCH,
// such as EPERM, still means that it exists. Zero and negative ids are refused first because kill
// would take them as process groups. A process that has ended but has not been reaped still counts
// as alive.
bool alive(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

QString diskutil(const QStringList &args) {
    QProcess p;
    p.start(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools/diskutil", args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// FOLDER/diskutil: BODY (shell) runs for verifyPermissions, the stand-in for every other verb.
bool writeFakeDiskutil(const QString &folder, const QString &body) {
    // An absolute path is needed because the fake has the same name. A lookup through PATH would
    // find the fake again and loop.
    const QString real = qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools/diskutil";
    QFile s(folder + "/diskutil");
    if (!s.open(QIODevice::WriteOnly))
        return false;
    s.write(("#!/bin/sh\n[ \"$1\" = verifyPermissions ] || exec '" + real + "' \"$@\"\n" + body).toUtf8());
    s.close();
    return s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The value is taken from column 29 of the matching line, after the label and its padding. A
// volume whose info has no such line gives a null string, which matches none of the expected
// names.
QString personality(const QString &volume) {
    for (const QString &l : diskutil({"info", volume}).split('\n'))
        if (l.contains("File System Personality:"))
            return l.mid(29);
    return QString();
}

// The bitwise, reflected CRC-32 that GPT uses: it starts from all ones and inverts the result at
// the end.
quint32 crc32(const QByteArray &data) {
    quint32 c = 0xffffffffu;
    for (const char byte : data) {
        c ^= uchar(byte);
        // The subtraction turns the low bit into a mask, so the polynomial is applied without a
        // branch: bit 1 gives 0xffffffff and bit 0 gives 0.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Gives a GPT partition another type (the type GUID's on-disk bytes) in both partition tables,
// with their checksums, so that every reader still takes the map.
bool setGptType(const QString &image, int entry, const QByteArray &guidBytes) {
    // The entry number counts from zero and sectors are taken as 512 bytes, so the primary header
    // is read from byte 512. False means that a step failed, and the image may then already be
    // partly changed.
    QFile f(image);
    if (!f.open(QIODevice::ReadWrite) || !f.seek(512))
        return false;
    QByteArray primary = f.read(512);
    // Bytes 32 to 39 of the primary header hold the sector number of the backup header.
    const qint64 backupLba = qint64(qFromLittleEndian<quint64>(primary.constData() + 32));
    // Each header names the place of its own entry array, so the same steps serve both copies.
    for (qint64 lba : {qint64(1), backupLba}) {
        if (!f.seek(lba * 512))
            return false;
        QByteArray h = f.read(512);
        const qint64 entriesAt = qint64(qFromLittleEndian<quint64>(h.constData() + 72)) * 512;
        const quint32 count = qFromLittleEndian<quint32>(h.constData() + 80);
        const quint32 size = qFromLittleEndian<quint32>(h.constData() + 84);
        const quint32 headerSize = qFromLittleEndian<quint32>(h.constData() + 12);
        // The limits on count and size are checked before anything is written. The conditions then
        // run in order as steps: seek to the entry, overwrite its first 16 bytes, which are the
        // type GUID, and seek back for the checksum. With 128-byte entries, entry 2 starts 256
        // bytes into the array.
        if (h.size() != 512 || size < 128 || count > 1024 || headerSize > 512 ||
            !f.seek(entriesAt + qint64(entry) * size) || f.write(guidBytes) != 16 || !f.seek(entriesAt))
            return false;
        // The checksum of the entry array goes in first because it is part of the header, and the
        // header's own checksum has to cover the new value.
        qToLittleEndian<quint32>(crc32(f.read(qint64(count) * size)), h.data() + 88);
        // The header checksum is defined with its own field set to zero, so the old value is
        // cleared before the sum is taken.
        qToLittleEndian<quint32>(0, h.data() + 16);
        qToLittleEndian<quint32>(crc32(h.left(int(headerSize))), h.data() + 16);
        if (!f.seek(lba * 512) || f.write(h) != 512)
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and they all share one demo host
// and one global drive list. Changes therefore carry over: the eligibility rows need disk1s2
// without a journal, and journalOnAndOff leaves it that way again.
class TestPermissions : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;

    // Goes from the BSD name to the drive record, and from the record's driveId to the row that
    // holds the same number in column 1. Records with parentId 0 are passed over. Returns null
    // when the volume is not in the list or has no row.
    QTreeWidgetItem *itemFor(PermissionsPage &page, const QString &bsdName) {
        for (DriveInfo *d = pDriveListStart; d; d = d->next) {
            if (d->parentId == 0 || DriveBsdName(d) != bsdName)
                continue;
            for (int i = 0; i < page.ui.treeWidget->topLevelItemCount(); ++i) {
                QTreeWidgetItem *item = page.ui.treeWidget->topLevelItem(i);
                if (item->text(1).toUInt() == d->driveId)
                    return item;
            }
        }
        return nullptr;
    }

    // A failed QVERIFY in here returns only from this helper. The calling test is marked as failed
    // but carries on.
    void select(PermissionsPage &page, const QString &bsdName) {
        QTreeWidgetItem *item = itemFor(page, bsdName);
        QVERIFY2(item, qPrintable(bsdName));
        page.ui.treeWidget->clearSelection();
        item->setSelected(true);
        // The handler is called directly, after the row is marked as selected, so that both the
        // tree's selection and the page's own m_pSelectedVolume are set.
        page.OnDriveSelection(item, 0);
        QVERIFY(page.m_pSelectedVolume);
    }

    // Clicks a job button and waits for the run's status line.
    static QString run(PermissionsPage &page, QPushButton *button) {
        // Problems come back as text rather than as a failed check, so the caller's QCOMPARE
        // prints them beside the expected outcome. The visibility check means that the page must
        // be shown before a run.
        if (!button->isEnabled() || !button->isVisible())
            return QStringLiteral("button not offered");
        QTest::mouseClick(button, Qt::LeftButton);
        // Any text in label_20 counts as the outcome. Several runs on one page therefore depend on
        // the click emptying the label, or the previous run's result would be returned at once.
        if (!QTest::qWaitFor([&]() { return !page.ui.label_20->text().isEmpty(); }, 60000))
            return QStringLiteral("no outcome");
        return page.ui.label_20->text();
    }

  private slots:
    // The order matters: the host is built first, then the environment is pointed at it, then the
    // disk descriptions and images are altered, and only then is the drive list read, so that it
    // reflects those changes.
    void initTestCase() {
        QProcess make;
        make.start("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), m_root.path()});
        QVERIFY(make.waitForFinished(120000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(m_root.path()));
        kplatform::prependStandInToolsToPath(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools");
        apptest::clearSettings();
        strPlistPath = apptest::sourceBundleResources() + "/VelmoraKestrune.plist";
        HelpFilePath = apptest::sourceBundleResources();
        // The trailing slash is required because the tests append the output file's name directly
        // to this path.
        strDestinationPath = m_root.path() + "/var/tmp/.KZTTemp/";
        QDir().mkpath(strDestinationPath);

        // Volumes for every case of the eligibility rule: a disk image, a failing disk, a
        // CoreStorage and an Apple_Boot partition; and a plain HFS volume that is mounted.
        QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &d) {
            // These edits prepare the "disk image" and "SMART failing" rows of eligibility_data.
            // The mount point for disk6s2 lets refusedEnableSaysSo reach an enabled journal
            // button.
            d.disk("disk3")->protocol = "Disk Image";
            d.disk("disk2")->smartStatus = "Failing";
            d.disk("disk6")->volumes["disk6s2"].mountPoint = "/Volumes/Old Disk";
            return true;
        }));
        QDir().mkpath(kplatform::hostPath("/Volumes/Old Disk"));
        // Entry 2 is the third partition, which the eligibility rows know as disk1s3. The same
        // step on the other image prepares disk4s3.
        QVERIFY(setGptType(m_root.path() + "/images/disk-gpt.img", 2,
                           QByteArray::fromHex("726f74536761aa11aa1100306543ecac"))); // Apple_CoreStorage
        QVERIFY(setGptType(m_root.path() + "/images/damaged-gpt.img", 2,
                           QByteArray::fromHex("746f6f420000aa11aa1100306543ecac"))); // Apple_Boot

        GetDisk();
        GetVol vol;
        vol.GetLogicalVolumes();
        QVERIFY(pDriveListStart);
    }

    void volumeList() {
        PermissionsPage page;
        QVERIFY(page.ui.treeWidget->topLevelItemCount() > 0);
        QTreeWidgetItem *fat = itemFor(page, "disk3s1");
        QVERIFY(fat);
        // A row without ItemIsEnabled cannot be picked by the user, so the test calls the
        // selection handler itself further down to cover that path.
        QVERIFY(!(fat->flags() & Qt::ItemIsEnabled));
        QTreeWidgetItem *removable = itemFor(page, "disk3s2");
        QVERIFY(removable);
        QCOMPARE(removable->text(4), QString("2"));
        QCOMPARE(itemFor(page, "disk1s2")->text(4), QString("3"));
        // Until a volume is selected, none of the four jobs may be offered.
        for (QPushButton *b : {page.ui.VerifyPermissionButton, page.ui.RepairPermissionButton,
                               page.ui.EnableJournalButton, page.ui.DisableJournalButton})
            QVERIFY(!b->isEnabled());

        // A FAT row: clicking it empties the texts and changes nothing else.
        page.ui.textBrowserPermission->setPlainText("x");
        page.OnDriveSelection(fat, 0);
        QVERIFY(page.ui.textBrowserPermission->toPlainText().isEmpty());
        // No volume may stay selected after a click on an ineligible row, or a job could start on
        // a volume that the user did not choose.
        QVERIFY(!page.m_pSelectedVolume);
    }

    // In each row either both permission jobs are on and both journal jobs are off, or exactly one
    // journal job is on and the permission jobs are off. The two journal jobs are never offered
    // together.
    void eligibility_data() {
        QTest::addColumn<QString>("bsdName");
        QTest::addColumn<bool>("permissions");
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("disable");
        QTest::addColumn<QString>("journalText");
        // These are fragments of the longer texts in the journal view. The test looks for them
        // with contains, so the rest of the wording may change.
        const QString notOffered = "Note: Option not available";
        const QString offered = "Journaling is a technique";
        QTest::newRow("startup volume") << "disk0s1" << true << false << false << notOffered;
        QTest::newRow("disk image") << "disk3s2" << true << false << false << notOffered;
        QTest::newRow("not mounted") << "disk4s2" << true << false << false << notOffered;
        QTest::newRow("SMART failing") << "disk2s2" << true << false << false << notOffered;
        QTest::newRow("Apple_CoreStorage") << "disk1s3" << true << false << false << notOffered;
        QTest::newRow("Apple_Boot") << "disk4s3" << true << false << false << notOffered;
        QTest::newRow("mounted, not journaled") << "disk1s2" << false << true << false << offered;
        QTest::newRow("mounted, journaled") << "disk5s1" << false << false << true << offered;
    }
    void eligibility() {
        QFETCH(QString, bsdName);
        QFETCH(bool, permissions);
        QFETCH(bool, enable);
        QFETCH(bool, disable);
        QFETCH(QString, journalText);
        PermissionsPage page;
        page.JournaledButtonEnable();
        // A special volume first: its flags must not carry over to the volume under test.
        select(page, "disk0s1");
        select(page, bsdName);
        QCOMPARE(page.ui.VerifyPermissionButton->isEnabled(), permissions);
        QCOMPARE(page.ui.RepairPermissionButton->isEnabled(), permissions);
        QCOMPARE(page.ui.EnableJournalButton->isEnabled(), enable);
        QCOMPARE(page.ui.DisableJournalButton->isEnabled(), disable);
        QVERIFY2(page.ui.textBrowserJournal->toPlainText().contains(journalText),
                 qPrintable(page.ui.textBrowserJournal->toPlainText()));
        // The rejection text has to appear exactly when the permission jobs are not offered, so
        // the expected value is the negated flag.
        QCOMPARE(
            page.ui.textBrowserPermission->toPlainText().contains("This volume is not a valid selection"),
            !permissions);
        // The page is never shown in this test, so isVisible would be false for every child.
        // isVisibleTo asks whether the button would show if the page did.
        QVERIFY(page.ui.DetailsButton->isVisibleTo(&page));
        // The flags are globals that outlive the page. They must all be false again after a
        // selection, whichever of them the volume had set.
        QVERIFY(!bDiskImage && !bMountPoint && !bDiskFailing && !bDiskSupported && !bApple_Boot_Drive);
    }

    // The view shows the tool's lines as text, each once, and a line only once it is complete.
    void outputViewShowsWholeLines() {
        // The test plays the tool here: it writes to the output file that the page reads and calls
        // txtBrowser by hand in place of the timer.
        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.ui.textBrowserPermission->clear();
        QFile out(strDestinationPath + ".VerifyPermissionsFile");
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The write stops in the middle of the word "they", so a view that did not wait for the
        // line end would show half a line or split the word. The tags in the path must appear
        // literally, not as bold text.
        out.write("Started verify/repair permissions on disk0s1 large\n"
                  "Permissions differ on \"Library/<b>Bold</b>.plist\"; should be -rw-r--r-- , the");
        out.flush();
        page.txtBrowser();
        QCOMPARE(page.ui.textBrowserPermission->toPlainText(),
                 QString("Started verify/repair permissions on disk0s1 large"));
        out.write("y are -rw-rw-rw- .\n");
        out.flush();
        // The second call finds nothing new in the file and must add nothing.
        page.txtBrowser();
        page.txtBrowser();
        QCOMPARE(page.ui.textBrowserPermission->toPlainText(),
                 QString("Started verify/repair permissions on disk0s1 large\n"
                         "Permissions differ on \"Library/<b>Bold</b>.plist\"; should be -rw-r--r-- , they "
                         "are -rw-rw-rw- ."));
        out.close();
        // The file is removed so that later tests sharing this folder do not find its lines.
        QFile::remove(out.fileName());
    }

    // The view follows the tool's newest line; scrolled up by the user, it stays where the user
    // reads until the user scrolls back down to the last line.
    void viewFollowsTheNewestLineUnlessScrolledUp() {
        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.show();
        // The window has to be laid out first, because the scroll bar has no meaningful range
        // before that.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.ui.textBrowserPermission->clear();
        QFile out(strDestinationPath + ".VerifyPermissionsFile");
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The counter runs on across the calls, so three batches of 200 lines are numbered 0 to
        // 599.
        int written = 0;
        auto writeLines = [&](int n) {
            for (int i = 0; i < n; ++i)
                out.write(QByteArray("line ") + QByteArray::number(written++) + "\n");
            out.flush();
            page.txtBrowser();
        };
        QScrollBar *bar = page.ui.textBrowserPermission->verticalScrollBar();
        writeLines(200);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // Half of the range stands for a user who has scrolled up. The position must then stay the
        // same while the next batch makes the range longer.
        bar->setValue(bar->maximum() / 2);
        const int kept = bar->value();
        writeLines(200);
        QCOMPARE(bar->value(), kept);
        QVERIFY(kept < bar->maximum());
        // Returning to the bottom switches following on again, so the next batch must move the
        // view with it.
        bar->setValue(bar->maximum());
        writeLines(200);
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(linesOf(page.ui.textBrowserPermission).last(), QString("line 599"));
        out.close();
        QFile::remove(out.fileName());
    }

    void escapeAndCloseGuard() {
        PermissionsPage page;
        page.show();
        QTest::keyClick(&page, Qt::Key_Escape);
        QVERIFY(page.isVisible());
        // Set by hand to imitate a running job, without starting a tool.
        bProcessStarted = true;
        const QStringList seen = apptest::answerMessageBoxes([&]() { page.close(); }, QMessageBox::Ok);
        // Reset before the checks, because a failed QCOMPARE leaves the function at once and the
        // flag would stay set for the later tests.
        bProcessStarted = false;
        QCOMPARE(seen, QStringList({"Application Running."}));
        QVERIFY(page.isVisible());
    }

    // Verify finds the differences planted in the demo host's system, Repair mends them, and a
    // second verify finds none.
    void verifyAndRepairPermissions() {
        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.show();
        select(page, "disk0s1");

        QCOMPARE(run(page, page.ui.VerifyPermissionButton), QString("Process Completed!"));
        QStringList differences;
        for (const QString &l : linesOf(page.ui.textBrowserPermission))
            if (l.contains(" differ"))
                differences << l;
        const QStringList planted = {
            "Group differs on \"Applications/Utilities/Terminal.app\", should be 0, group is 20.",
            "Permissions differ on \"usr/bin/sudo\"; should be -r-s--x--x , they are -r-x--x--x .",
            "Permissions differ on \"Library/Logs\"; should be drwxrwxr-x , they are drwxr-xr-x .",
            "Permissions differ on \"Library/Preferences/com.apple.loginwindow.plist\"; should be -rw-r--r-- "
            ", they are -rw-rw-rw- .",
            "User differs on \"System/Library/CoreServices/Finder.app/Contents/MacOS/Finder\", should be 0, "
            "user is 501.",
            "Permissions differ on \"private/etc/sudoers\"; should be -r--r----- , they are -rw-r--r-- .",
            "User differs on \"private/var/log/install.log\", should be 0, user is 501.",
            "Group differs on \"private/var/log/install.log\", should be 80, group is 20.",
        };
        // Comparing whole lists checks the order and the number of the findings too, so an extra
        // or a repeated line fails as well.
        QCOMPARE(differences, planted);
        QCOMPARE(linesOf(page.ui.textBrowserPermission).value(differences.size() + 1),
                 QString("Permissions verification complete"));
        QVERIFY(page.ui.VerifyPermissionButton->isVisible() && page.ui.VerifyPermissionButton->isEnabled());
        QVERIFY(page.ui.RepairPermissionButton->isEnabled());
        QVERIFY(!page.ui.StopButton->isVisible());
        QVERIFY(page.ui.treeWidget->isEnabled() && page.ui.BackButton->isEnabled());
        QVERIFY(!bProcessStarted);

        QCOMPARE(run(page, page.ui.RepairPermissionButton), QString("Process Completed!"));
        QVERIFY(page.ui.textBrowserPermission->toPlainText().contains("Repaired \"usr/bin/sudo\""));
        // The modes are the "should be" texts in octal: -r-s--x--x is 4 for setuid, then 5, 1 and
        // 1, which makes 04511.
        QCOMPARE(modeOf("/usr/bin/sudo"), 04511u);
        QCOMPARE(modeOf("/private/etc/sudoers"), 0440u);
        QCOMPARE(modeOf("/Library/Logs"), 0775u);
        QCOMPARE(modeOf("/Library/Preferences/com.apple.loginwindow.plist"), 0644u);
        // Both start at 1, a value that no check expects, so a call that left them untouched would
        // be noticed.
        uint32_t uid = 1, gid = 1;
        QVERIFY(kplatform::systemOwner(kplatform::hostPath("/private/var/log/install.log"), &uid, &gid));
        QCOMPARE(uid, 0u);
        QCOMPARE(gid, 80u);
        QVERIFY(
            kplatform::systemOwner(kplatform::hostPath("/Applications/Utilities/Terminal.app"), &uid, &gid));
        QCOMPARE(gid, 0u);

        // Only a fresh run proves the repair, because the tool's "Repaired" lines merely say that
        // it was done.
        QCOMPARE(run(page, page.ui.VerifyPermissionButton), QString("Process Completed!"));
        const QString again = page.ui.textBrowserPermission->toPlainText();
        QVERIFY2(!again.contains(" differ") && again.contains("Permissions verification complete"),
                 qPrintable(again));
    }

    // Journaling switched on and off again on an ordinary volume: the window follows the volume,
    // and the verifier and the independent reader accept it each time.
    void journalOnAndOff() {
        PermissionsPage page;
        page.JournaledButtonEnable();
        page.show();
        select(page, "disk1s2");
        // Checks the starting state, so that the later "Journaled HFS+" can only come from this
        // run.
        QCOMPARE(personality("disk1s2"), QString("HFS+"));

        QCOMPARE(run(page, page.ui.EnableJournalButton), QString("Process Completed!"));
        QCOMPARE(page.ui.textBrowserJournal->toPlainText().trimmed(),
                 QString("Journaling has been enabled for volume plain on disk1s2"));
        // The volume is not selected again, so the page must have updated its buttons from the
        // volume's new state by itself.
        QVERIFY(page.ui.DisableJournalButton->isEnabled());
        QVERIFY(!page.ui.EnableJournalButton->isEnabled());
        QCOMPARE(personality("disk1s2"), QString("Journaled HFS+"));
        // More Details is offered again at once and tells the volume as it is now.
        QVERIFY(page.ui.DetailsButton->isVisible() && page.ui.DetailsButton->isEnabled());
        QTest::mouseClick(page.ui.DetailsButton, Qt::LeftButton);
        QTRY_VERIFY(page.m_pViewDetails->isVisible());
        QVERIFY2(page.m_pViewDetails->ui.textBrowser->toPlainText().contains(
                     QRegularExpression("File System Personality: +Journaled HFS\\+")),
                 qPrintable(page.m_pViewDetails->ui.textBrowser->toPlainText()));
        page.m_pViewDetails->ui.btn_Close->click();
        QVERIFY(diskutil({"verifyVolume", "disk1s2"}).contains("appears to be OK"));
        QTemporaryDir snapshots;
        const QString journaled = snapshots.path() + "/journaled.img";
        // Copied now because switching the journal off changes this same image. The copy keeps the
        // journaled state for the check at the end.
        QVERIFY(QFile::copy(m_root.path() + "/images/disk-gpt.img", journaled));

        QCOMPARE(run(page, page.ui.DisableJournalButton), QString("Process Completed!"));
        QCOMPARE(page.ui.textBrowserJournal->toPlainText().trimmed(),
                 QString("Journaling has been disabled for volume plain on disk1s2"));
        QVERIFY(page.ui.EnableJournalButton->isEnabled());
        QVERIFY(!page.ui.DisableJournalButton->isEnabled());
        QCOMPARE(personality("disk1s2"), QString("HFS+"));
        QVERIFY(diskutil({"verifyVolume", "disk1s2"}).contains("appears to be OK"));

        // The Linux driver mounts both states and finds every file of the volume intact.
        const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
        // Guards against an empty comparison: without any expected files, the check below would
        // have nothing to miss.
        QVERIFY(!manifest.isEmpty());
        for (const QString &image : {journaled, m_root.path() + "/images/disk-gpt.img"}) {
            const testfix::VmListing listing = testfix::hfsplusVmList(image);
            QVERIFY_READER(listing);
            QVERIFY2(listing.mounted, qPrintable(image));
            const QStringList bad = testfix::compareManifests(manifest, listing.files);
            QVERIFY2(bad.isEmpty(), qPrintable(bad.join(", ")));
        }
    }

    // A tool that refuses the job ends the run with a failure line and its own words; the
    // buttons follow the volume, which did not change.
    void refusedEnableSaysSo() {
        PermissionsPage page;
        page.JournaledButtonEnable();
        page.show();
        select(page, "disk6s2");
        QFile image(m_root.path() + "/images/classic-apm.img");
        QVERIFY(image.open(QIODevice::ReadOnly));
        // The whole image is kept in memory so that the end of the test can show that the refused
        // job changed no byte of it.
        const QByteArray before = image.readAll();
        image.close();

        // The job gets as far as the tool because this volume counts as mounted and not journaled.
        // The refusal comes from the tool, not from the page's eligibility rule.
        QCOMPARE(run(page, page.ui.EnableJournalButton), QString("Process Failed!"));
        QCOMPARE(page.ui.label_20->palette().color(QPalette::WindowText), QColor(Qt::red));
        QVERIFY2(page.ui.textBrowserJournal->toPlainText().contains(
                     "Journaling is only supported on HFS+ volumes"),
                 qPrintable(page.ui.textBrowserJournal->toPlainText()));
        QVERIFY(page.ui.EnableJournalButton->isEnabled());
        QVERIFY(!page.ui.DisableJournalButton->isEnabled());
        QVERIFY(page.ui.treeWidget->isEnabled() && page.ui.BackButton->isEnabled());
        QVERIFY(image.open(QIODevice::ReadOnly));
        QVERIFY(image.readAll() == before);
    }

    // A slow tool's lines show while it runs; Stop, once confirmed, ends that tool and no other
    // process with the same command line; the next run starts afresh and completes.
    void liveOutputAndStop() {
        QTemporaryDir fake;
        const QString script = fake.path() + "/diskutil";
        // The script has two modes: once a file named finish exists it prints two lines and exits,
        // and until then it prints a numbered line every 0.2 seconds without end. It also appends
        // its process id to pids, which lets the test find the process that the page started.
        QVERIFY(writeFakeDiskutil(fake.path(),
                                  QString("if [ -e '%1/finish' ]; then echo 'Started quick'; echo 'Permissions "
                                          "verification complete'; exit 0; fi\n"
                                          "echo $$ >> '%1/pids'\n"
                                          "n=0\n"
                                          "while :; do n=$((n+1)); echo \"line $n\"; sleep 0.2; done\n")
                                      .arg(fake.path())));

        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.show();
        select(page, "disk0s1");
        const QByteArray path = qgetenv("PATH");
        // The fake goes in front of PATH, so the page's next start of diskutil finds it first. The
        // saved value is put back at the end.
        qputenv("PATH", QFile::encodeName(fake.path()) + ":" + path);

        // Started by no one but the test, with the same command line as the window's tool.
        QProcess decoy;
        decoy.setStandardOutputFile(QProcess::nullDevice());
        // It runs the same script with the same arguments, so a Stop that looked for processes by
        // command line would end this one too.
        decoy.start(script, {"verifyPermissions", "disk0s1"});
        QVERIFY(decoy.waitForStarted());

        QTest::mouseClick(page.ui.VerifyPermissionButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(page.ui.textBrowserPermission).size() >= 3, 30000);
        qint64 tool = 0;
        // Both processes write to pids in no fixed order, so the tool is the id that is not the
        // decoy's. The lambda is called anew on each retry, and empty parts convert to 0 and are
        // skipped.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&]() {
                QFile f(fake.path() + "/pids");
                if (!f.open(QIODevice::ReadOnly))
                    return false;
                for (const QByteArray &l : f.readAll().split('\n'))
                    if (l.toLongLong() > 0 && l.toLongLong() != decoy.processId())
                        tool = l.toLongLong();
                return tool > 0;
            }(),
            30000);
        QVERIFY(alive(tool));
        QCOMPARE(linesOf(page.ui.textBrowserPermission).mid(0, 3),
                 QStringList({"line 1", "line 2", "line 3"}));
        QVERIFY(page.ui.StopButton->isVisible());
        QVERIFY(!page.ui.VerifyPermissionButton->isVisible());

        {
            // Cancel leaves the run alone.
            BoxAnswerer cancel(QString(), QMessageBox::Cancel);
            // The click returns only once the question has been answered, so the recorded text can
            // be compared on the next line.
            QTest::mouseClick(page.ui.StopButton, Qt::LeftButton);
            QCOMPARE(cancel.seen,
                     QStringList({"Abort current process. | Do you want to stop current process?"}));
        }
        const int shown = linesOf(page.ui.textBrowserPermission).size();
        // New lines after Cancel show that the page still reads the output, which the process
        // merely being alive would not prove.
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(page.ui.textBrowserPermission).size() > shown, 30000);
        QVERIFY(alive(tool));
        QVERIFY(page.ui.label_20->text().isEmpty());

        {
            BoxAnswerer stop(QStringLiteral("Stop"));
            QTest::mouseClick(page.ui.StopButton, Qt::LeftButton);
            QCOMPARE(stop.seen.size(), 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(page.ui.label_20->text(), QString("Process Aborted!"), 30000);
        QCOMPARE(page.ui.label_20->palette().color(QPalette::WindowText), QColor(Qt::red));
        // The label alone would not show that the tool really ended, so the process itself is
        // checked.
        QVERIFY(!alive(tool));
        QCOMPARE(decoy.state(), QProcess::Running);
        QVERIFY(page.ui.VerifyPermissionButton->isVisible() && page.ui.VerifyPermissionButton->isEnabled());
        QVERIFY(!page.ui.StopButton->isVisible());

        // The next run: an empty view first, then this run's output from its first line.
        QVERIFY(QFile(fake.path() + "/finish").open(QIODevice::WriteOnly));
        QCOMPARE(run(page, page.ui.VerifyPermissionButton), QString("Process Completed!"));
        QCOMPARE(page.ui.label_20->palette().color(QPalette::WindowText), QColor(Qt::darkGreen));
        // The exact comparison fails if any line of the aborted run is left in the view or read
        // again from the file.
        QCOMPARE(linesOf(page.ui.textBrowserPermission),
                 QStringList({"Started quick", "Permissions verification complete"}));

        qputenv("PATH", path);
        decoy.kill();
        decoy.waitForFinished();
    }

    // A tool that writes 300,000 lines as fast as it can: each event-loop turn takes a bounded
    // share of them, the view keeps the newest lines and follows the newest one while the file
    // keeps them all, and Stop's question and its effect come within a few output ticks.
    void largeOutputStaysBoundedAndStopIsPrompt() {
        QTemporaryDir fake;
        // With exec, Python takes over the shell's process id, so stopping the tool ends the
        // writer itself. The file written is created only after the flush, as a sign that all
        // output is out, and the long sleep keeps the run active for the Stop check. The path is
        // joined with plus, which leaves the percent formats in the script alone.
        QVERIFY(writeFakeDiskutil(fake.path(),
                                  QString("exec python3 -c '\n"
                                          "import sys, time\n"
                                          "for i in range(300000):\n"
                                          "    sys.stdout.write(\"Permissions differ on \\\"System/Library/Item %06d.plist\\\"; should be \"\n"
                                          "                     \"-rw-r--r-- , they are -rw-rw-rw- .\\n\" % i)\n"
                                          "sys.stdout.flush()\n"
                                          "open(sys.argv[1], \"w\").close()\n"
                                          "time.sleep(120)\n"
                                          "' '") + fake.path() + "/written'\n"));

        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.show();
        select(page, "disk0s1");
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(fake.path()) + ":" + path);
        // Runs on every way out, including a failed check. It is declared after the page and the
        // temporary folder and is therefore destroyed before them, so the tool is stopped and the
        // thread has had time to finish while both still exist.
        auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            if (const qint64 tool = m_PermissionsThread.RunningToolProcessId()) // a failed check left it running
                m_PermissionsThread.StopRunningTool(tool);
            m_PermissionsThread.wait(60000);
        });

        // What each turn of the event loop adds to the view, and the view's size at each turn.
        QTextDocument *doc = page.ui.textBrowserPermission->document();
        qint64 addedThisTurn = 0, mostAddedInATurn = 0;
        int mostBlocks = 0;
        // The signal counts characters while the limit is in bytes. The two agree here because the
        // output is plain ASCII.
        connect(doc, &QTextDocument::contentsChange, this, [&](int, int, int added) { addedThisTurn += added; });
        QTimer turn;
        // A timer with interval zero fires once per pass of the event loop. Each firing closes the
        // books on one pass: it keeps the largest amount added so far and starts again from zero.
        connect(&turn, &QTimer::timeout, this, [&] {
            mostAddedInATurn = std::max(mostAddedInATurn, addedThisTurn);
            addedThisTurn = 0;
            mostBlocks = std::max(mostBlocks, doc->blockCount());
        });
        turn.start(0);

        QTest::mouseClick(page.ui.VerifyPermissionButton, Qt::LeftButton);
        int ticks = 0;
        QTimer *outputTimer = nullptr;
        // The page's output timer is recognised as its active direct child with an interval of 100
        // ms. The search comes after the click because the timer has to be running to match.
        for (QTimer *t : page.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly))
            if (t->isActive() && t->interval() == 100)
                outputTimer = t;
        QVERIFY(outputTimer);
        connect(outputTimer, &QTimer::timeout, this, [&] { ++ticks; });

        const QString last = "Permissions differ on \"System/Library/Item 299999.plist\"; should be -rw-r--r-- , "
                             "they are -rw-rw-rw- .";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(fake.path() + "/written"), 120000);
        // The index is the number of the view's last block, so this holds only when the last block
        // is the final line and no blank one follows it.
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(page.ui.textBrowserPermission).value(doc->blockCount() - 1), last, 60000);
        turn.stop();
        QVERIFY2(mostAddedInATurn <= PermissionsPage::kOutputBytesPerTick, qPrintable(QString::number(mostAddedInATurn)));
        QVERIFY2(mostBlocks <= PermissionsPage::kOutputViewLines, qPrintable(QString::number(mostBlocks)));

        // The view is the newest lines of the file, which holds every line; it shows the last one.
        QFile out(strDestinationPath + ".VerifyPermissionsFile");
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QList<QByteArray> fileLines = out.readAll().split('\n');
        // Splitting after the final line end adds one empty part: 300000 lines give 300001 parts.
        QCOMPARE(fileLines.size(), 300001); // and the empty part after the last line end
        const QStringList shown = linesOf(page.ui.textBrowserPermission);
        // Without a minimum, a view holding hardly any lines would pass the loop below.
        QVERIFY(shown.size() >= 100);
        // The index skips the empty last part and counts back from the end. With 100 lines shown,
        // i = 0 maps to 300001 - 1 - 100 = 299900 and i = 99 maps to 299999.
        for (int i = 0; i < shown.size(); ++i)
            QCOMPARE(shown[i], QString::fromUtf8(fileLines[fileLines.size() - 1 - shown.size() + i]));
        QScrollBar *bar = page.ui.textBrowserPermission->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Stop: the question is answered within a tick or two, and the run ends aborted a few
        // ticks after the answer.
        int ticksWhenAsked = -1;
        {
            BoxAnswerer stop(QStringLiteral("Stop"));
            // The count is taken before the click and compared after it returns, so the difference
            // covers opening the question, the answer and the closing of the box.
            const int before = ticks;
            QTest::mouseClick(page.ui.StopButton, Qt::LeftButton);
            ticksWhenAsked = ticks - before;
            QCOMPARE(stop.seen.size(), 1);
        }
        QVERIFY2(ticksWhenAsked <= 3, qPrintable(QString::number(ticksWhenAsked)));
        // The buttons switch back as soon as the answer is given, before the outcome appears in
        // the label.
        QVERIFY(!page.ui.StopButton->isVisible());
        QVERIFY(page.ui.VerifyPermissionButton->isVisible() && page.ui.VerifyPermissionButton->isEnabled());
        const int answeredAt = ticks;
        QTRY_COMPARE_WITH_TIMEOUT(page.ui.label_20->text(), QString("Process Aborted!"), 60000);
        // At 100 ms a tick, 20 ticks are nominally two seconds, far less than the tool's remaining
        // sleep, so the run cannot have ended by itself.
        QVERIFY2(ticks - answeredAt <= 20, qPrintable(QString::number(ticks - answeredAt)));
        QVERIFY(doc->blockCount() <= PermissionsPage::kOutputViewLines);
    }

    // The list fills with events running: a reload announced meanwhile (here during Back) stops
    // the filling, so no row is left pointing at the records the reload frees.
    void reloadAnnouncedWhileListFills() {
        PermissionsPage page;
        page.show();
        select(page, "disk1s2");
        // A queued call is delivered only when events are processed. It therefore waits until the
        // Back handler runs events while filling the list, and arrives in the middle of that work.
        QMetaObject::invokeMethod(&page, &PermissionsPage::OnWidgetDisable, Qt::QueuedConnection);
        page.ui.BackButton->click();
        QCOMPARE(page.ui.treeWidget->topLevelItemCount(), 0);
        QVERIFY(!page.m_pSelectedVolume);
        // Back stays off until the reload is over, because another click would fill the list again
        // from records that are about to be freed.
        QVERIFY(!page.ui.BackButton->isEnabled());
        // Ends the announced reload: the list is filled again and Back can be used.
        page.OnLoadingDrive();
        QVERIFY(page.ui.treeWidget->topLevelItemCount() > 0);
        QVERIFY(page.ui.BackButton->isEnabled());
    }

    // The drive list is global and belongs to no page, so it is freed here, once every page that
    // pointed into it is gone.
    void cleanupTestCase() {
        FreeDriveList();
        qunsetenv("KESTRUNE_HOST_ROOT");
    }
};

KESTRUNE_READER_TEST_MAIN(TestPermissions)
#include "tst_permissions.moc"
