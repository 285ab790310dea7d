// The splash window and the device-load thread: fades, loads, reload requests (also those that
// arrive during a worker run or a running load) and the removable test.
#include "AppShared.h"
#include "AppTestHost.h"
#include "DriveInfo.h"
#include "HostDescription.h"
#include "ProcessState.h"
#include "QThreadDevicesLoad.h"
#include "QWaitClass.h"

#include <QDir>
#include <QFile>
#include <QMovie>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

int g_mainPagesOpened = 0;
HollinMainPage *countingOpen()
{
    ++g_mainPagesOpened;
    return nullptr;
}

// A disk report handled at this moment; records how many WidgetDisable() it caused at once.
QSignalSpy *g_disableSpy = nullptr;
int g_disablesDuringFill = -1;
void reportDiskNow()
{
    const int before = g_disableSpy->size();
    pWaitClass->GetDriveRefresh();
    g_disablesDuringFill = g_disableSpy->size() - before;
}
HollinMainPage *reportingOpen()
{
    ++g_mainPagesOpened;
    reportDiskNow();
    return nullptr;
}

// A stand-in `diskutil` first on PATH: logs its arguments and prints the file FAKE_DISKUTIL_OUT.
class FakeDiskutil
{
public:
    FakeDiskutil()
    {
        m_oldPath = qgetenv("PATH");
        const QString script = m_dir.path() + "/diskutil";
        QFile f(script);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n"
                "echo \"$@\" >> \"" + QFile::encodeName(m_dir.path()) + "/args.log\"\n"
                "[ -f \"$FAKE_DISKUTIL_OUT\" ] && cat \"$FAKE_DISKUTIL_OUT\"\n"
                "exit 0\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ":" + m_oldPath);
    }
    ~FakeDiskutil()
    {
        qputenv("PATH", m_oldPath);
        qunsetenv("FAKE_DISKUTIL_OUT");
    }
    void answer(const QByteArray &output)
    {
        const QString out = m_dir.path() + "/out.txt";
        QFile f(out);
        f.open(QIODevice::WriteOnly);
        f.write(output);
        qputenv("FAKE_DISKUTIL_OUT", QFile::encodeName(out));
    }
    QStringList calls() const
    {
        QFile f(m_dir.path() + "/args.log");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

DriveInfo *appendRecord(DriveInfo *&tail, uint32_t id, uint32_t parent, bool freeSpace, bool removable)
{
    DriveInfo *d = NewDriveInfo();
    d->driveId = id;
    d->parentId = parent;
    d->isFreeSpace = freeSpace;
    d->isRemovable = removable;
    SetDriveText(d->devicePath, sizeof d->devicePath, "/dev/rdisk3");
    if (tail)
        tail->next = d;
    else
        pDriveListStart = d;
    tail = d;
    return d;
}

} // namespace

class TestSplash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QThreadDevicesLoad::s_nSettleMs = 300;
        QWaitClass::m_bStartWatcher = false;
        QWaitClass::m_pfnOpenMainPage = &countingOpen;
    }
    void init()
    {
        bProcessStarted = false;
        bBootProcessRunning = false;
        bCheckMainWin = false;
        g_mainPagesOpened = 0;
        QWaitClass::m_pfnOpenMainPage = &countingOpen;
    }

    void removableTest_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("removable");
        QTest::newRow("Ejectable: Yes") << QByteArray("   Device Node:              /dev/disk3\n   Ejectable:                Yes\n") << true;
        QTest::newRow("Ejectable: No") << QByteArray("   Ejectable:                No\n") << false;
        QTest::newRow("no Ejectable line") << QByteArray("   Removable Media:          Yes\n") << false;
        QTest::newRow("tool prints nothing") << QByteArray() << false;
    }
    void removableTest()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, removable);
        apptest::Host host;
        FakeDiskutil diskutil;
        diskutil.answer(output);
        QCOMPARE(QThreadDevicesLoad::IsRemovableMedia("/dev/rdisk3"), removable);
        QCOMPARE(diskutil.calls(), QStringList({"info /dev/disk3"}));
        QVERIFY(!QFile::exists(host.root() + "/var/tmp/.KZTTemp/SmartInfo"));
    }

    // A link planted in place of the output file is not followed: the answer written there is
    // not read, and the link's target is left alone.
    void removableOutputFileIsNotALink()
    {
        apptest::Host host;
        FakeDiskutil diskutil;
        diskutil.answer("   Ejectable:                Yes\n");
        QTemporaryDir elsewhere;
        const QString target = elsewhere.path() + "/target";
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("   Ejectable:                Yes\n");
        t.close();
        QVERIFY(QFile::link(target, host.root() + "/var/tmp/.KZTTemp/SmartInfo"));
        QCOMPARE(QThreadDevicesLoad::IsRemovableMedia("/dev/rdisk3"), false);
        QFile check(target);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("   Ejectable:                Yes\n"));
    }

    void onlyVolumesAreMarked()
    {
        apptest::Host host;
        FakeDiskutil diskutil;
        diskutil.answer("   Ejectable:                No\n");
        FreeDriveList();
        DriveInfo *tail = nullptr;
        DriveInfo *disk = appendRecord(tail, 1, 0, false, true);
        DriveInfo *volume = appendRecord(tail, 2, 1, false, true);
        DriveInfo *freeSpace = appendRecord(tail, 3, 1, true, true);
        QThreadDevicesLoad::MarkRemovableMedia();
        QVERIFY(disk->isRemovable);
        QVERIFY(!volume->isRemovable);
        QVERIFY(freeSpace->isRemovable);
        QCOMPARE(diskutil.calls().size(), 1);
        FreeDriveList();
    }

    void fadeInLoadFadeOut()
    {
        apptest::Host host;
        QWaitClass splash;
        QCOMPARE(pWaitClass, &splash);
        QCOMPARE(splash.windowFlags() & Qt::WindowType_Mask, Qt::SplashScreen);
        QCOMPARE(splash.windowOpacity(), 0.0);
        splash.show();
        QTRY_VERIFY_WITH_TIMEOUT(splash.FadeInLevel() >= 1.0f, 60000);
        QVERIFY(qAbs(splash.windowOpacity() - 0.9) < 0.01); // the fade-in stops short of 1.0
        QVERIFY(splash.ui.ProgressLabel->movie());
        QCOMPARE(splash.ui.ProgressLabel->movie()->fileName(), QString(":/images/img_InitProgress.gif"));

        QSignalSpy disable(&splash, &QWaitClass::WidgetDisable);
        QSignalSpy started(&splash, &QWaitClass::LoadStarted);
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        splash.GetDriveRefresh();
        QCOMPARE(disable.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(started.size(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!splash.isVisible(), 60000);
        QCOMPARE(g_mainPagesOpened, 1);
        QVERIFY(bCheckMainWin);

        // Later reloads create no second main window (the fade-out after the load has run).
        splash.GetDriveRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 60000);
        QVERIFY(apptest::waitForTimerTicks(&splash));
        QCOMPARE(g_mainPagesOpened, 1);
        QVERIFY(!splash.isVisible());
    }

    // A whole medium without a size: the load shows "Size Missing" on the GUI thread, waits for
    // OK, and goes on (the medium is listed without a size text).
    void sizeMissingIsShownAndTheLoadGoesOn()
    {
        apptest::Host host;
        kplatform::HostDescription desc = kplatform::HostDescription::load();
        kplatform::HostDisk ghost;
        ghost.bsdName = "disk3";
        ghost.backingFile = "images/gone.img"; // no file: the medium has no size
        ghost.registryName = ghost.mediaName = "Ghost Media";
        desc.disks << ghost;
        QVERIFY(desc.save());
        QWaitClass splash;
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        const QStringList seen = apptest::answerMessageBoxes(
            [&] {
                splash.GetDriveRefresh();
                QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 20000);
            },
            QMessageBox::Ok);
        QCOMPARE(seen, QStringList{"kIOMediaSizeKey property missing"});
        const DriveInfo *disk = pDriveListStart;
        QVERIFY(disk && disk->parentId == 0);
        QCOMPARE(DriveVolumeName(disk), QString("Ghost Media"));
        QCOMPARE(QByteArray(disk->sizeText), QByteArray());
    }

    // A host without any disk gets no disk report: its first load still runs and the main
    // window opens.
    void hostWithoutDisksStillLoads()
    {
        apptest::Host host;
        QWaitClass::m_bStartWatcher = true;
        {
            QWaitClass splash;
            QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
            splash.show();
            QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(g_mainPagesOpened, 1, 20000);
        }
        QWaitClass::m_bStartWatcher = false;
    }

    // A disk change reported while a worker run is in progress is served once the run ends.
    void reloadRequestDuringRunIsNotLost_data()
    {
        QTest::addColumn<bool>("bootBuild");
        QTest::newRow("repair or job run") << false;
        QTest::newRow("image build") << true;
    }
    void reloadRequestDuringRunIsNotLost()
    {
        QFETCH(bool, bootBuild);
        apptest::Host host;
        QWaitClass splash;
        QSignalSpy disable(&splash, &QWaitClass::WidgetDisable);
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        (bootBuild ? bBootProcessRunning : bProcessStarted) = true;
        splash.GetDriveRefresh();
        // The remembered request has been looked at during the run, and left waiting.
        QVERIFY(apptest::waitForTimerTicks(&splash));
        QCOMPARE(disable.size(), 0);
        QCOMPARE(loaded.size(), 0);
        (bootBuild ? bBootProcessRunning : bProcessStarted) = false;
        QTRY_COMPARE_WITH_TIMEOUT(disable.size(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 60000);
        // Served once: nothing is left to start another load.
        QVERIFY(apptest::waitForTimerTicks(&splash));
        QCOMPARE(disable.size(), 1);
        QCOMPARE(loaded.size(), 1);
        QVERIFY(!splash.DevicesLoad()->isRunning());
    }

    // The watcher drops the reports that arrive during a run; a disk attached meanwhile is
    // found when the run ends, and the lists are reloaded. Without a change, nothing reloads.
    void diskChangedDuringRunIsLoadedAfterIt_data()
    {
        QTest::addColumn<bool>("attach");
        QTest::newRow("disk attached during the run") << true;
        QTest::newRow("nothing changed") << false;
    }
    void diskChangedDuringRunIsLoadedAfterIt()
    {
        QFETCH(bool, attach);
        apptest::Host host;
        QWaitClass splash;
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        splash.GetDriveRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 60000);
        QVERIFY(QWaitClass::LoadedWholeDisks().isEmpty());

        bProcessStarted = true;
        QVERIFY(apptest::waitForTimerTicks(&splash)); // the run has been seen
        if (attach) {
            QVERIFY(QDir().mkpath(host.root() + "/images"));
            QFile image(host.root() + "/images/usb.img");
            QVERIFY(image.open(QIODevice::WriteOnly));
            QVERIFY(image.resize(4 * 1024 * 1024));
            image.close();
            kplatform::HostDescription desc = kplatform::HostDescription::load();
            kplatform::HostDisk disk;
            disk.bsdName = "disk1";
            disk.backingFile = "images/usb.img";
            disk.registryName = disk.mediaName = "USB Stick Media";
            disk.removable = disk.ejectable = true;
            disk.protocol = "USB";
            desc.disks << disk;
            QVERIFY(desc.save());
        }
        // Nothing loads during the run.
        QVERIFY(apptest::waitForTimerTicks(&splash));
        QCOMPARE(loaded.size(), 1);
        QVERIFY(!splash.DevicesLoad()->isRunning());
        bProcessStarted = false;
        if (attach) {
            QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 60000);
            QCOMPARE(QWaitClass::LoadedWholeDisks(), QStringList({"disk1"}));
        } else {
            // The end of the run has been seen, and the disks are the ones loaded.
            QVERIFY(apptest::waitForTimerTicks(&splash));
            QCOMPARE(loaded.size(), 1);
            QVERIFY(!splash.DevicesLoad()->isRunning());
        }
        FreeDriveList();
    }

    // The windows let events run while they fill their lists (when the main window builds
    // them, and when they refill after a load); a disk report handled then must not start a
    // load under them (it would free the records they read and leave them showing a list being
    // rebuilt). It is served once they are done.
    void reloadRequestWhileListsFillWaits_data()
    {
        QTest::addColumn<bool>("duringMainWindow");
        QTest::newRow("lists refilled after a load") << false;
        QTest::newRow("main window being built") << true;
    }
    void reloadRequestWhileListsFillWaits()
    {
        QFETCH(bool, duringMainWindow);
        apptest::Host host;
        QWaitClass splash;
        QSignalSpy disable(&splash, &QWaitClass::WidgetDisable);
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        g_disableSpy = &disable;
        g_disablesDuringFill = -1;
        bool reported = false;
        if (duringMainWindow) {
            QWaitClass::m_pfnOpenMainPage = &reportingOpen;
            splash.show();
            QTRY_VERIFY_WITH_TIMEOUT(splash.FadeInLevel() >= 1.0f, 60000);
        } else {
            connect(&splash, &QWaitClass::IntimateToRefreshDrives, &splash, [&] {
                if (!reported) {
                    reported = true;
                    reportDiskNow();
                }
            });
        }
        splash.GetDriveRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 60000);
        if (duringMainWindow)
            QTRY_COMPARE_WITH_TIMEOUT(g_mainPagesOpened, 1, 60000);
        QWaitClass::m_pfnOpenMainPage = &countingOpen;
        QCOMPARE(g_disablesDuringFill, 0);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 60000);
        QCOMPARE(disable.size(), 2);
    }

    // A request during the load's settling pause is covered by that load; one that comes once
    // the load reads the disks gets a load of its own after it.
    void reloadRequestDuringLoad_data()
    {
        QTest::addColumn<bool>("afterScanStarted");
        QTest::addColumn<int>("loads");
        QTest::newRow("during the settling pause") << false << 1;
        QTest::newRow("while the disks are read") << true << 2;
    }
    void reloadRequestDuringLoad()
    {
        QFETCH(bool, afterScanStarted);
        QFETCH(int, loads);
        apptest::Host host;
        // The request in the pause must come while the pause lasts: a long one for that row.
        const int settle = QThreadDevicesLoad::s_nSettleMs;
        QThreadDevicesLoad::s_nSettleMs = afterScanStarted ? settle : 3000;
        const auto restore = qScopeGuard([settle] { QThreadDevicesLoad::s_nSettleMs = settle; });
        QWaitClass splash;
        QSignalSpy disable(&splash, &QWaitClass::WidgetDisable);
        QSignalSpy loaded(&splash, &QWaitClass::IntimateToRefreshDrives);
        splash.GetDriveRefresh();
        QVERIFY(splash.DevicesLoad()->isRunning());
        if (afterScanStarted)
            QTRY_VERIFY_WITH_TIMEOUT(splash.DevicesLoad()->IsScanning() || !splash.DevicesLoad()->isRunning(),
                                     60000);
        splash.GetDriveRefresh();
        if (!afterScanStarted)
            QVERIFY2(!splash.DevicesLoad()->IsScanning(), "the request came after the pause");
        QCOMPARE(disable.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), loads, 60000);
        // No load is running or left waiting to start.
        QTRY_VERIFY_WITH_TIMEOUT(!splash.DevicesLoad()->isRunning(), 60000);
        QVERIFY(apptest::waitForTimerTicks(&splash));
        QCOMPARE(loaded.size(), loads);
        QVERIFY(!splash.DevicesLoad()->isRunning());
    }
};

QTEST_MAIN(TestSplash)
#include "tst_splash.moc"
