// The permissions and journaling window on the demo host: the volume list, the eligibility rule
// for the four job buttons, a journal run and a permissions run on the job thread.
#include "AppShared.h"
#include "AppTestHost.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "GetVolume.h"
#include "HostRoot.h"
#include "PermissionsPage.h"
#include "ProcessState.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

struct Buttons {
    bool verify, repair, enable, disable;
};

} // namespace

class TestPermissions : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

    QTreeWidgetItem *itemFor(PermissionsPage &page, const QString &bsdName)
    {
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

    void select(PermissionsPage &page, QTreeWidgetItem *item)
    {
        page.ui.treeWidget->clearSelection();
        item->setSelected(true);
        page.OnDriveSelection(item, 0);
    }

private slots:
    void initTestCase()
    {
        QProcess make;
        make.start("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), m_root.path()});
        QVERIFY(make.waitForFinished(120000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(m_root.path()));
        kplatform::prependStandInToolsToPath(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools");
        apptest::clearSettings();
        strPlistPath = apptest::sourceBundleResources() + "/VelmoraKestrune.plist";
        HelpFilePath = apptest::sourceBundleResources();
        strDestinationPath = m_root.path() + "/var/tmp/.KZTTemp/";
        QDir().mkpath(strDestinationPath);
        GetDisk();
        GetVol vol;
        vol.GetLogicalVolumes();
        QVERIFY(pDriveListStart);
    }

    void volumeList()
    {
        PermissionsPage page;
        QVERIFY(page.ui.treeWidget->topLevelItemCount() > 0);
        QTreeWidgetItem *fat = itemFor(page, "disk3s1");
        QVERIFY(fat);
        QVERIFY(!(fat->flags() & Qt::ItemIsEnabled));
        QTreeWidgetItem *removable = itemFor(page, "disk3s2");
        QVERIFY(removable);
        QCOMPARE(removable->text(4), QString("2"));
        QCOMPARE(itemFor(page, "disk1s2")->text(4), QString("3"));
        for (QPushButton *b : {page.ui.VerifyPermissionButton, page.ui.RepairPermissionButton,
                               page.ui.EnableJournalButton, page.ui.DisableJournalButton})
            QVERIFY(!b->isEnabled());

        // A FAT row: clicking it empties the texts and changes nothing else.
        page.ui.textBrowserPermission->setPlainText("x");
        select(page, fat);
        QVERIFY(page.ui.textBrowserPermission->toPlainText().isEmpty());
        QVERIFY(!page.m_pSelectedVolume);
    }

    // The list fills with events running: a reload announced meanwhile (here during Back) stops
    // the filling, so no row is left pointing at the records the reload frees.
    void reloadAnnouncedWhileListFills()
    {
        PermissionsPage page;
        page.show();
        select(page, itemFor(page, "disk1s2"));
        QVERIFY(page.m_pSelectedVolume);
        QMetaObject::invokeMethod(&page, &PermissionsPage::OnWidgetDisable, Qt::QueuedConnection);
        page.ui.BackButton->click();
        QCOMPARE(page.ui.treeWidget->topLevelItemCount(), 0);
        QVERIFY(!page.m_pSelectedVolume);
        QVERIFY(!page.ui.BackButton->isEnabled());
        page.OnLoadingDrive();
        QVERIFY(page.ui.treeWidget->topLevelItemCount() > 0);
        QVERIFY(page.ui.BackButton->isEnabled());
    }

    // The tool's output names files of the volume; a name with markup is shown as it is.
    void permissionsOutputIsShownAsText()
    {
        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.ui.textBrowserPermission->clear();
        QFile out(strDestinationPath + ".VerifyPermissionsFile");
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("Started verify/repair permissions on disk0s1 large\n"
                  "Permissions differ on \"Library/<b>Bold</b>.plist\"\n");
        out.close();
        page.txtBrowser();
        QCOMPARE(page.ui.textBrowserPermission->toPlainText(),
                 QString("Started verify/repair permissions on disk0s1 large\n"
                         "Permissions differ on \"Library/<b>Bold</b>.plist\""));
        QFile::remove(out.fileName());
    }

    void eligibility_data()
    {
        QTest::addColumn<QString>("bsdName");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("disable");
        QTest::addColumn<QString>("journalText");
        QTest::newRow("startup volume") << "disk0s1" << true << false << false << "Note: Option not available";
        QTest::newRow("unmounted volume") << "disk4s2" << true << false << false << "Note: Option not available";
        QTest::newRow("mounted, not journaled") << "disk1s2" << false << true << false << "Journaling is a technique";
        QTest::newRow("mounted, journaled") << "disk5s1" << false << false << true << "Journaling is a technique";
    }
    void eligibility()
    {
        QFETCH(QString, bsdName);
        QFETCH(bool, verify);
        QFETCH(bool, enable);
        QFETCH(bool, disable);
        QFETCH(QString, journalText);
        PermissionsPage page;
        page.JournaledButtonEnable();
        // A special volume first: its flags must not carry over to the volume under test.
        select(page, itemFor(page, "disk0s1"));
        QTreeWidgetItem *item = itemFor(page, bsdName);
        QVERIFY2(item, qPrintable(bsdName));
        select(page, item);
        QVERIFY(page.m_pSelectedVolume);
        QCOMPARE(page.ui.VerifyPermissionButton->isEnabled(), verify);
        QCOMPARE(page.ui.RepairPermissionButton->isEnabled(), verify);
        QCOMPARE(page.ui.EnableJournalButton->isEnabled(), enable);
        QCOMPARE(page.ui.DisableJournalButton->isEnabled(), disable);
        QVERIFY2(page.ui.textBrowserJournal->toPlainText().contains(journalText),
                 qPrintable(page.ui.textBrowserJournal->toPlainText()));
        QCOMPARE(page.ui.textBrowserPermission->toPlainText().contains("This volume is not a valid selection"), !verify);
        QVERIFY(page.ui.DetailsButton->isVisibleTo(&page));
        QVERIFY(!bDiskImage && !bMountPoint && !bDiskFailing && !bDiskSupported && !bApple_Boot_Drive);
    }

    void escapeAndCloseGuard()
    {
        PermissionsPage page;
        page.show();
        QTest::keyClick(&page, Qt::Key_Escape);
        QVERIFY(page.isVisible());
        bProcessStarted = true;
        const QStringList seen = apptest::answerMessageBoxes([&]() { page.close(); }, QMessageBox::Ok);
        bProcessStarted = false;
        QCOMPARE(seen, QStringList({"Application Running."}));
        QVERIFY(page.isVisible());
    }

    void verifyPermissionsRun()
    {
        PermissionsPage page;
        page.PermissionsButtonEnable();
        page.show();
        select(page, itemFor(page, "disk0s1"));
        QVERIFY(page.ui.VerifyPermissionButton->isEnabled());
        QTest::mouseClick(page.ui.VerifyPermissionButton, Qt::LeftButton);
        QVERIFY(!page.ui.treeWidget->isEnabled());
        QVERIFY(!page.ui.BackButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(page.ui.label_20->text() == "Process Completed!", 30000);
        QVERIFY(page.ui.treeWidget->isEnabled());
        QVERIFY(page.ui.BackButton->isEnabled());
        QVERIFY(!page.ui.StopButton->isVisible());
        QVERIFY(page.ui.VerifyPermissionButton->isVisible());
        QVERIFY(!page.ui.textBrowserPermission->toPlainText().trimmed().isEmpty());
        QVERIFY(!bProcessStarted);
    }

    void disableJournalRun()
    {
        PermissionsPage page;
        page.JournaledButtonEnable();
        page.show();
        select(page, itemFor(page, "disk5s1"));
        QVERIFY(page.ui.DisableJournalButton->isEnabled());
        QTest::mouseClick(page.ui.DisableJournalButton, Qt::LeftButton);
        QVERIFY(!page.ui.DisableJournalButton->isEnabled());
        QVERIFY(page.ui.EnableJournalButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(page.ui.label_20->text() == "Process Completed!", 30000);
        QVERIFY2(page.ui.textBrowserJournal->toPlainText().contains("journal", Qt::CaseInsensitive),
                 qPrintable(page.ui.textBrowserJournal->toPlainText()));
        QVERIFY(!page.ui.DetailsButton->isEnabled());
        // The volume now reads as not journaled.
        select(page, itemFor(page, "disk5s1"));
        QVERIFY(page.ui.EnableJournalButton->isEnabled());
        QVERIFY(!page.ui.DisableJournalButton->isEnabled());
    }

    void cleanupTestCase()
    {
        FreeDriveList();
        qunsetenv("KESTRUNE_HOST_ROOT");
    }
};

QTEST_MAIN(TestPermissions)
#include "tst_permissions.moc"
