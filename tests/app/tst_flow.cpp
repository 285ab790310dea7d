// The program as a new user meets it, on the demo host: the licence on first start, the splash
// that loads the disks through the watcher and the device-load thread, the main window, each
// module window with the volumes of the host, and Back.
#include "AppShared.h"
#include "AppTestHost.h"
#include "HollinMainPage.h"
#include "HostRoot.h"
#include "PermissionsPage.h"
#include "ProcessState.h"
#include "QLicenseAgreement.h"
#include "QWaitClass.h"
#include "RebuildPage.h"
#include "StartUp.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

namespace {

void shot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTRUNE_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QCoreApplication::processEvents();
    w->grab().save(dir + "/" + name + ".png");
}

int visibleTopLevels()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            ++n;
    return n;
}

} // namespace

class TestFlow : public QObject
{
    Q_OBJECT

private slots:
    void newUserOnDemoHost()
    {
        QTemporaryDir root;
        const QString script = QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh");
        QProcess make;
        make.start("bash", {script, root.path()});
        QVERIFY(make.waitForFinished(120000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(root.path()));
        kplatform::prependStandInToolsToPath(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools");
        QStandardPaths::setTestModeEnabled(true);
        apptest::clearSettings();

        // First start: the licence agreement comes first; it is accepted.
        bool licenceShown = false;
        QTimer agree;
        agree.setInterval(20);
        connect(&agree, &QTimer::timeout, this, [&]() {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *dlg = qobject_cast<QLicenseAgreement *>(w); dlg && dlg->isVisible()) {
                    licenceShown = true;
                    QTest::mouseClick(dlg->ui.AgreeButton, Qt::LeftButton);
                }
        });
        agree.start();
        int exitCode = -1;
        QVERIFY(StartUp(&exitCode));
        agree.stop();
        QVERIFY(licenceShown);
        QCOMPARE(QSettings("velmora", "TolvanePreferences").value("LicenseAgreement").toString(), QString("Agree"));
        QVERIFY(IsLicenseAccepted()); // the next start goes straight on
        QCOMPARE(strDestinationPath, root.path() + "/var/tmp/.KZTTemp/");

        // The splash fades in, the watcher reports the disks, the load runs, the splash fades
        // out and the main window comes.
        QVERIFY(pWaitClass);
        QVERIFY(pWaitClass->isVisible());
        QTRY_VERIFY(pWaitClass->FadeInLevel() >= 1.0f);
        shot(pWaitClass, "flow-splash");
        QTRY_VERIFY_WITH_TIMEOUT(pWaitClass->MainPage() != nullptr, 60000);
        HollinMainPage *main = pWaitClass->MainPage();
        QVERIFY(!pWaitClass->isVisible());
        QTRY_VERIFY(main->isVisible());
        QTRY_COMPARE(main->windowOpacity(), 1.0);
        shot(main, "flow-main");

        // Repair Volume: the repair window with the host's volumes; Back returns.
        QTest::mouseClick(main->ui.btn_Repair, Qt::LeftButton);
        RebuildPage *repair = main->RebuildWindow();
        QTRY_VERIFY(repair->isVisible());
        QVERIFY(!main->isVisible());
        QTRY_VERIFY(repair->ui.treeWidget->topLevelItemCount() > 0);
        shot(repair, "flow-repair");
        QTest::mouseClick(repair->ui.BackButton, Qt::LeftButton);
        QTRY_VERIFY(main->isVisible());
        QVERIFY(!repair->isVisible());

        // Repair Permissions and Journaling: the shared window, each in its mode.
        for (int module = 0; module < 2; ++module) {
            QTest::mouseClick(module == 0 ? main->ui.btn_Permission : main->ui.btn_Journal, Qt::LeftButton);
            PermissionsPage *perm = main->PermissionsWindow();
            QTRY_VERIFY(perm->isVisible());
            QVERIFY(!main->isVisible());
            QTRY_VERIFY(perm->ui.treeWidget->topLevelItemCount() > 0);
            // Pick the first enabled volume: its details fill the panel.
            QTreeWidgetItem *item = nullptr;
            for (int i = 0; i < perm->ui.treeWidget->topLevelItemCount() && !item; ++i)
                if (perm->ui.treeWidget->topLevelItem(i)->flags() & Qt::ItemIsEnabled)
                    item = perm->ui.treeWidget->topLevelItem(i);
            QVERIFY(item);
            item->setSelected(true);
            perm->OnDriveSelection(item, 0);
            QVERIFY(perm->m_pSelectedVolume);
            QVERIFY2(perm->ui.DiskAdvanceDetailsLabel->text().contains("Capacity"),
                     qPrintable(perm->ui.DiskAdvanceDetailsLabel->text()));
            shot(perm, module == 0 ? "flow-permissions" : "flow-journaling");
            QTest::mouseClick(perm->ui.BackButton, Qt::LeftButton);
            QTRY_VERIFY(main->isVisible());
            QVERIFY(!perm->isVisible());
        }
        QCOMPARE(visibleTopLevels(), 1);

        // Closing the main window (Yes) ends the event loop; the splash's threads end with it.
        const QStringList asked = apptest::answerMessageBoxes([&]() { QVERIFY(main->close()); }, QMessageBox::Yes);
        QCOMPARE(asked, QStringList({"Do you want to close Velmora Kestrune? "}));
        QCOMPARE(visibleTopLevels(), 0);
        ShutDown();
        QVERIFY(pWaitClass == nullptr);
        qunsetenv("KESTRUNE_HOST_ROOT");
    }
};

QTEST_MAIN(TestFlow)
#include "tst_flow.moc"
