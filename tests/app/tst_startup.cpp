// Start-up: bundle paths, the safe temporary folder and the licence agreement.
#include "AppTestHost.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "QLicenseAgreement.h"
#include "QThreadDevicesLoad.h"
#include "QWaitClass.h"
#include "DriveInfo.h"
#include "HollinMainPage.h"
#include "HostDescription.h"
#include "StartUp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

// Runs the program's start-up code against made-up hosts and checks what it leaves behind: global
// paths, exit codes, folders, settings and windows. Tests of one kind call a single function, such
// as SetBundlePaths() or CreateTemporaryFolder(), and read the globals it sets; the others run
// StartUp() or the licence check while a helper answers the dialogs that would block them. Because
// those globals, the environment and the settings outlive a test, each test sets or checks its
// starting state before it acts. Only the last test goes on into the event loop, so it also closes
// the main window and calls ShutDown().
class TestStartUp : public QObject
{
    Q_OBJECT

private:
    // Runs `press` on the licence dialog as soon as it shows; returns whether one was shown.
    bool withLicenceDialog(const std::function<void(QLicenseAgreement *)> &press, const std::function<void()> &run)
    {
        bool shown = false;
        QTimer timer;
        timer.setInterval(20);
        // run() blocks while a dialog waits for an answer, so the press has to come from a timer
        // that the dialog's own event loop drives. The "handled" mark makes later ticks skip a
        // dialog that is still visible, so press runs once for each dialog.
        connect(&timer, &QTimer::timeout, this, [&]() {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dlg = qobject_cast<QLicenseAgreement *>(w);
                if (dlg && dlg->isVisible() && !dlg->property("handled").toBool()) {
                    dlg->setProperty("handled", true);
                    shown = true;
                    press(dlg);
                }
            }
        });
        timer.start();
        run();
        timer.stop();
        return shown;
    }

private slots:
    // Sends QStandardPaths look-ups to test locations instead of the user's own folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void bundlePaths()
    {
        QTemporaryDir dir;
        // The expected folder is three levels above the executable's: MacOS, Contents and
        // Inner.app are dropped, which leaves the outer bundle's Resources. The blank in "My
        // Outer.app" must survive.
        const QString exeDir = dir.path() + "/A/My Outer.app/Contents/Resources/Inner.app/Contents/MacOS";
        QVERIFY(QDir().mkpath(exeDir));
        QVERIFY(QDir().mkpath(dir.path() + "/A/My Outer.app/Contents/Resources"));
        SetBundlePaths(exeDir);
        QCOMPARE(HelpFilePath, dir.path() + "/A/My Outer.app/Contents/Resources");
        QCOMPARE(strPlistPath, HelpFilePath + "/VelmoraKestrune.plist");

        // The build's own bundle: the program finds its plist, licence and help pages.
        const QString bin = qEnvironmentVariable("KESTRUNE_BIN_DIR");
        // symLinkTarget() gives an empty string when the path is no link. The target is needed
        // because the bundle's folders lie around the real executable, not around the link in bin.
        const QString exe = QFile::symLinkTarget(bin + "/VelmoraKestrune");
        QVERIFY2(!exe.isEmpty(), "build/bin/VelmoraKestrune links to the program in its bundle");
        SetBundlePaths(QFileInfo(exe).absolutePath());
        QVERIFY(QFile::exists(strPlistPath));
        QVERIFY(QFile::exists(HelpFilePath + "/Eula.txt"));
        QVERIFY(QFile::exists(HelpFilePath + "/Eula.pdf"));
        QVERIFY(QFile::exists(HelpFilePath + "/help/Velmora_Tolvane.htm"));
    }

    void temporaryFolder_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("missing: created") << "" << true;
        QTest::newRow("existing own folder: used") << "folder" << true;
        QTest::newRow("symbolic link: refused") << "symlink" << false;
        QTest::newRow("another user's folder: refused") << "foreign" << false;
    }
    void temporaryFolder()
    {
        QFETCH(QString, planted);
        QFETCH(bool, accepted);
        apptest::Host host;
        QVERIFY(host.ok());
        const QString folder = host.root() + "/var/tmp/.KZTTemp";
        // Clears whatever stands at this path, so that each row starts from just what it plants.
        QDir(folder).removeRecursively();
        QTemporaryDir elsewhere;
        if (planted == "folder") {
            QVERIFY(QDir().mkpath(folder));
            // This file must still be there afterwards, which tells a folder used in place from
            // one deleted and made again.
            QFile f(folder + "/keep");
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (planted == "symlink") {
            QVERIFY(QFile::link(elsewhere.path(), folder));
        } else if (planted == "foreign") {
            // Only root may give a folder to another user, so without root this row is skipped
            // rather than failed.
            if (geteuid() != 0)
                QSKIP("needs root to give the folder to another user");
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        }
        // The global keeps the path from an earlier accepted row; a refused row can only show that
        // nothing was set if it starts empty.
        strDestinationPath.clear();
        QString error;
        QCOMPARE(CreateTemporaryFolder(&error), accepted);
        if (accepted) {
            struct stat st;
            // lstat() looks at the item itself; stat() would follow a symbolic link and report a
            // folder.
            QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            // The planted folder comes from mkpath(), which under a umask of 022 gives 0755, so
            // this also checks that an existing folder is narrowed to its owner.
            QCOMPARE(int(st.st_mode & 0777), 0700);
            QCOMPARE(strDestinationPath, folder + "/");
            if (planted == "folder")
                QVERIFY(QFile::exists(folder + "/keep"));
        } else {
            QVERIFY2(error.contains(".KZTTemp"), qPrintable(error));
            QVERIFY(strDestinationPath.isEmpty());
            QVERIFY(QDir(elsewhere.path()).isEmpty()); // nothing written through the link
        }
    }

    // A host root that isn't there, or a host description that can't be used: the program says
    // why and ends with a failing status, before it makes any folder or shows any other window.
    void badHostDescription_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("host root missing") << "no root" << "does not exist";
        QTest::newRow("host root is a file") << "file root" << "is not a folder";
        QTest::newRow("description missing") << "no description" << "was not found";
        QTest::newRow("description corrupt") << "corrupt" << "can't be read";
    }
    void badHostDescription()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        apptest::Host host;
        QVERIFY(host.ok());
        QString root = host.root();
        // Built before root is changed below, so it keeps pointing into the real host whichever
        // fault is chosen.
        const QString description = root + "/.host/machine.json";
        if (fault == "no root") {
            root += "/mistyped";
        } else if (fault == "file root") {
            root = description;
        } else if (fault == "no description") {
            QVERIFY(QFile::remove(description));
        } else {
            QFile f(description);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The text stops right after a key, with its value and the closing brackets absent, so
            // it can't be parsed as JSON.
            f.write("{ \"system\": { \"productVersion\": \"10.9.5\" }, \"disks\": [ { \"bsdName\": ");
        }
        qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(root));
        // With /var gone beforehand, finding it after StartUp() would mean that the program had
        // made a folder there.
        QDir(host.root() + "/var").removeRecursively();

        // Both start at the opposite of what is expected (0 against 1, true against false), so a
        // StartUp() that leaves them unset fails the test.
        int exitCode = 0;
        bool goOn = true;
        const QStringList seen = apptest::answerMessageBoxes([&]() { goOn = StartUp(&exitCode); }, QMessageBox::Ok);
        QVERIFY(!goOn);
        QCOMPARE(exitCode, 1);
        QCOMPARE(seen.size(), 1);
        QVERIFY2(seen.first().contains(message), qPrintable(seen.first()));
        QVERIFY(pWaitClass == nullptr);
        QVERIFY(!QFileInfo::exists(host.root() + "/mistyped"));
        QVERIFY(!QFileInfo::exists(host.root() + "/var"));
    }

    void licenceAgreement_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("I Agree") << "agree" << true;
        QTest::newRow("Disagree") << "disagree" << false;
        QTest::newRow("Escape") << "escape" << false;
    }
    void licenceAgreement()
    {
        QFETCH(QString, answer);
        QFETCH(bool, accepted);
        apptest::Host host;
        // The "I Agree" row stores its answer, so this makes sure that no row begins with an
        // acceptance left by another.
        QVERIFY(!IsLicenseAccepted());
        QString shownText;
        bool result = false;
        const bool shown = withLicenceDialog(
            [&](QLicenseAgreement *dlg) {
                // Copied out while the dialog is open, since the checks on the text run after
                // CheckLicenseAgreement() has returned.
                shownText = dlg->ui.AgreementTextEdit->toPlainText();
                if (!qEnvironmentVariableIsEmpty("KESTRUNE_SHOTS_DIR"))
                    dlg->grab().save(qEnvironmentVariable("KESTRUNE_SHOTS_DIR") + "/licence.png");
                QVERIFY(dlg->isModal());
                QCOMPARE(dlg->size(), QSize(621, 421));
                if (answer == "agree")
                    QTest::mouseClick(dlg->ui.AgreeButton, Qt::LeftButton);
                else if (answer == "disagree")
                    QTest::mouseClick(dlg->ui.DisagreeButton, Qt::LeftButton);
                else
                    QTest::keyClick(dlg, Qt::Key_Escape);
            },
            [&]() { result = CheckLicenseAgreement(); });
        QVERIFY(shown);
        QVERIFY(shownText.contains("END-USER LICENSE AGREEMENT"));
        QCOMPARE(result, accepted);
        QSettings settings("velmora", "TolvanePreferences");
        // A key that was never written reads as an empty string, so a refusal must leave no
        // "Agree" behind.
        QCOMPARE(settings.value("LicenseAgreement").toString(), accepted ? QString("Agree") : QString());

        // Once accepted, the dialog is not shown again.
        if (accepted) {
            bool again = false;
            // If the dialog did show, reject() would close it, so the test would fail instead of
            // waiting for an answer.
            const bool shownAgain = withLicenceDialog([](QLicenseAgreement *dlg) { dlg->reject(); },
                                                      [&]() { again = CheckLicenseAgreement(); });
            QVERIFY(!shownAgain);
            QVERIFY(again);
        }
    }

    void licenceTextMissing()
    {
        QTemporaryDir empty;
        apptest::Host host("10.9.5", empty.path());
        QLicenseAgreement dlg;
        // The dialog is never shown here, so its constructor alone must have put the text field in
        // this state.
        QVERIFY(dlg.ui.AgreementTextEdit->toPlainText().isEmpty());
        QVERIFY(!(dlg.ui.AgreementTextEdit->textInteractionFlags() & Qt::TextSelectableByMouse));
        QVERIFY(dlg.ui.AgreementTextEdit->isReadOnly());
    }

    // Declining the licence at start ends the program before any other window: StartUp()
    // returns false with exit code 0 and leaves no window.
    void declinedStartUpLeavesNoWindow()
    {
        apptest::Host host;
        int exitCode = -1;
        bool goOn = true;
        withLicenceDialog([](QLicenseAgreement *dlg) { QTest::mouseClick(dlg->ui.DisagreeButton, Qt::LeftButton); },
                          [&]() { goOn = StartUp(&exitCode); });
        QVERIFY(!goOn);
        QCOMPARE(exitCode, 0);
        QVERIFY(pWaitClass == nullptr);
        // Lets events still queued by the closed dialog run first, so that the windows are judged
        // in their final state.
        QCoreApplication::processEvents();
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), w->metaObject()->className());
    }

    // A disk whose backing file is missing has no size: the start-up says so and goes on; the
    // program's event loop runs on after the message is closed, until the main window is there.
    void diskWithoutSizeAtStartUp()
    {
        apptest::Host host;
        kplatform::HostDescription desc = kplatform::HostDescription::load();
        kplatform::HostDisk ghost;
        ghost.bsdName = "disk0";
        // No file is made at this path, which is what leaves the disk without a size.
        ghost.backingFile = "images/gone.img";
        // Both names are the same, so the name check at the end doesn't depend on which one the
        // program shows.
        ghost.registryName = ghost.mediaName = "Ghost Media";
        desc.disks << ghost;
        QVERIFY(desc.save());
        // Stored beforehand so that the licence dialog doesn't come up; the only message expected
        // is the one about the disk.
        QSettings("velmora", "TolvanePreferences").setValue("LicenseAgreement", "Agree");
        QThreadDevicesLoad::s_nSettleMs = 200;

        // The event loop as main() runs it: it ends with 7 once the main window shows, or with
        // whatever ends it before (the last window closed ends it with 0).
        QTimer watch;
        // The pointers are tested on each tick because the main page doesn't exist at first. An
        // exit() called before exec() has no effect on that later loop, but the next tick repeats
        // it.
        connect(&watch, &QTimer::timeout, this, [] {
            if (pWaitClass && pWaitClass->MainPage() && pWaitClass->MainPage()->isVisible())
                QCoreApplication::exit(7);
        });
        watch.start(20);
        QTimer::singleShot(60000, this, [] { QCoreApplication::exit(-1); });
        // Each way to end has its own value: -2 the loop was never entered, -1 the time ran out, 0
        // the last window closed, 7 the main window showed.
        int exitCode = -1, loopResult = -2;
        const QStringList seen = apptest::answerMessageBoxes(
            [&]() {
                if (StartUp(&exitCode))
                    loopResult = QApplication::exec();
            },
            QMessageBox::Ok);
        // Stopped before the close below, where a tick with the window still visible would call
        // exit(7) during the closing question.
        watch.stop();
        QCOMPARE(seen, QStringList{"kIOMediaSizeKey property missing"});
        QCOMPARE(loopResult, 7);
        // The disk is at the head of the drive list, so it was kept despite its missing size.
        QCOMPARE(DriveVolumeName(pDriveListStart), QString("Ghost Media"));

        const QStringList asked = apptest::answerMessageBoxes([&]() { pWaitClass->MainPage()->close(); }, QMessageBox::Yes);
        QCOMPARE(asked, QStringList{"Do you want to close Velmora Kestrune? "});
        // Comes last, as the checks above still use the main page and the drive list.
        ShutDown();
    }
};

// Creates the QApplication that the dialogs need, then runs the private slots in the order they
// are declared.
QTEST_MAIN(TestStartUp)
#include "tst_startup.moc"
