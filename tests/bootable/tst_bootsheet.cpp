// The Create Bootable DMG sheet with its real buttons (offscreen), on build hosts: which systems
// it builds for, a cancelled or refused request, Stop ending only the build's own tool, a failure
// shown with its step, and a whole build of a real image judged from outside.
#include "BootTestSupport.h"
#include "HfsCheck.h"
#include "HfsTestReader.h"
#include "HostDescription.h"
#include "ProcessState.h"
#include "QCreateBootable.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A 10.9 table of the frame alone: create, attach.
const char kFrame[] = "reserved 10.9\n"
                      "* | /usr/bin/hdiutil create -volname {name} {image} | create\n"
                      "  | /usr/bin/hdiutil attach -owners on {image} | attach\n";

// Answers the dialogs the sheet opens while it is alive: the folder dialog with `folder` (empty:
// cancelled), every message box with `button`. The texts of the boxes are kept.
class Answerer : public QObject {
  public:
    QString folder;
    QMessageBox::StandardButton button = QMessageBox::No;
    QStringList boxes;
    int folderDialogs = 0;
    // Called while a message box is open, before `button` is clicked.
    std::function<void()> whileOpen;

    Answerer() {
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, [this]() { answer(); });
        m_timer.start();
    }

  private:
    void answer() {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || w->property("answered").toBool())
                continue;
            if (auto *dialog = qobject_cast<QFileDialog *>(w)) {
                dialog->setProperty("answered", true);
                ++folderDialogs;
                if (folder.isEmpty()) {
                    dialog->reject();
                } else {
                    dialog->setDirectory(folder);
                    static_cast<QDialog *>(dialog)->accept();
                }
            } else if (auto *box = qobject_cast<QMessageBox *>(w)) {
                box->setProperty("answered", true);
                boxes << box->text();
                QPointer<QMessageBox> guard(box);
                if (whileOpen)
                    whileOpen();
                QAbstractButton *b = guard ? guard->button(button) : nullptr;
                if (b)
                    b->click();
                else if (guard)
                    guard->reject();
            }
        }
    }
    QTimer m_timer;
};

} // namespace

class TestBootSheet : public QObject {
    Q_OBJECT

    QTemporaryDir *m_dir = nullptr;
    QString host(const QString &fixed) const { return m_dir->path() + QStringLiteral("/host") + fixed; }
    QString fakes(const QString &name) const { return m_dir->path() + QStringLiteral("/fakes/") + name; }

    void makeHost(const QString &version, bool fakeTools) {
        m_dir = new QTemporaryDir;
        QString error;
        QVERIFY2(boottest::makeHost(m_dir->path(), version, fakeTools, &error), qPrintable(error));
        HelpFilePath = host(QStringLiteral("/Applications/Velmora Kestrune.app/Contents/Resources"));
    }

    // The sheet's build of `table` (the 10.9 script), from the Create Image button.
    void startBuild(QCreateBootable &sheet, Answerer &answers, const QString &table) {
        bootscript::setScriptOverride(QStringLiteral("10.9"), table);
        sheet.show();
        answers.folder = host(QStringLiteral("/Users/Shared"));
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
    }
    // The outcome drawn alone: the spinner and the Stop button gone, Close offered.
    void checkEndedAlone(QCreateBootable &sheet) {
        QVERIFY(sheet.m_BootableThread.wait(30000));
        QCoreApplication::processEvents();
        for (QWidget *w : {static_cast<QWidget *>(sheet.m_Ui.Scanlbl), static_cast<QWidget *>(sheet.m_Ui.ScanAbortlbl),
                           static_cast<QWidget *>(sheet.m_Ui.StopButton), static_cast<QWidget *>(sheet.m_Ui.progressBar)})
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
        QVERIFY(sheet.m_Ui.CloseButton->isVisible());
        QVERIFY(!bStopFlag && !bBootProcessRunning);
    }
    bool exists(const QString &name) const { return QFileInfo::exists(fakes(name)); }

  private slots:
    void cleanup() {
        bootscript::setScriptOverride(QStringLiteral("10.9"), QString());
        delete m_dir;
        m_dir = nullptr;
    }

    // The build request a version text chooses: substring tests in a fixed order, the first match
    // winning; anything else, the empty text included, is the 10.9 request.
    void buildRequest_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("request");
        const QList<QPair<const char *, const char *>> rows = {
            {"10.4.11", "10.4"}, {"10.5.8", "10.5"},  {"10.6", "10.6"},    {"10.7.5", "10.7"},
            {"10.8.5", "10.8"},  {"10.9.5", "10.9"},  {"10.10", "10.9"},   {"10.3.9", "10.9"},
            {"11.4", "10.9"},    {"", "10.9"},        {"10.5.10.4", "10.4"}, {"10.10.5", "10.5"}};
        for (const auto &[text, request] : rows)
            QTest::addRow("'%s'", text) << QString::fromLatin1(text) << QString::fromLatin1(request);
    }
    void buildRequest() {
        QFETCH(QString, text);
        QFETCH(QString, request);
        QCOMPARE(QCreateBootable::BuildRequestFor(text), request);
    }

    // A system whose version can't be read, or that no script names, builds the 10.9 image as
    // "VelmoraBootDVD.dmg" from the sheet's button.
    void unknownSystemBuildsThe109Image_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("unreadable") << "";
        QTest::newRow("10.10") << "10.10";
    }
    void unknownSystemBuildsThe109Image() {
        QFETCH(QString, version);
        makeHost(QStringLiteral("10.9.5"), true);
        kplatform::HostDescription desc = kplatform::HostDescription::load();
        desc.system.productVersion = version;
        QVERIFY(desc.save());
        bootscript::setScriptOverride(QStringLiteral("10.9"), QString::fromLatin1(kFrame));
        QCreateBootable sheet;
        sheet.show();
        QVERIFY(sheet.m_Ui.StartButton->isEnabled());
        Answerer answers;
        answers.folder = host(QStringLiteral("/Users/Shared"));
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(sheet.m_Ui.lbl_Successfully->text(), QStringLiteral("Successfully"), 60000);
        QVERIFY(QFileInfo::exists(host(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"))));
    }

    // A cancelled folder choice, and No at the replace question, start nothing.
    void cancelledRequestsStartNothing() {
        makeHost(QStringLiteral("10.9.5"), true);
        QCreateBootable sheet;
        sheet.show();
        QVERIFY(sheet.m_Ui.StartButton->isEnabled());
        Answerer answers;
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QCOMPARE(answers.folderDialogs, 1);
        QVERIFY(!sheet.m_BootableThread.isRunning());
        QVERIFY(sheet.m_Ui.StartButton->isVisible());

        const QString image = host(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"));
        QFile old(image);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older image");
        old.close();
        answers.folder = host(QStringLiteral("/Users/Shared"));
        answers.button = QMessageBox::No;
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QCOMPARE(answers.boxes,
                 QStringList{QStringLiteral("The file already exists. Do you want to replace?")});
        QVERIFY(!sheet.m_BootableThread.isRunning());
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("an older image"));
        QVERIFY(!bBootProcessRunning);
    }

    // Stop ends the tool that the build runs and no other process of that name; the attached
    // image is detached and the sheet shows the abort.
    void stopEndsOnlyTheBuildsOwnTool() {
        makeHost(QStringLiteral("10.9.5"), true);
        QVERIFY(::mkfifo(QFile::encodeName(fakes(QStringLiteral("gate"))).constData(), 0600) == 0);
        bootscript::setScriptOverride(
            QStringLiteral("10.9"),
            QStringLiteral("reserved 10.9\n"
                           "* | /usr/bin/hdiutil create -volname {name} {image} | create\n"
                           "  | /usr/bin/hdiutil attach -owners on {image} | attach\n"
                           "prefix \"Copying item from \"\n"
                           "/slow | ditto -rsrc /slow {root}/slow\n"
                           "  | mkdir {root}/never\n"));
        auto started = [&]() {
            return QDir(fakes(QString())).entryList({QStringLiteral("started.*")}, QDir::Files).size();
        };
        QProcess decoy;
        decoy.start(fakes(QStringLiteral("ditto")),
                    {QStringLiteral("-rsrc"), QStringLiteral("/slow"), QStringLiteral("/x")});
        QVERIFY(decoy.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(started(), 1, 30000);

        QCreateBootable sheet;
        // A failed check still opens the gate, so that the build's tool ends and the sheet's
        // thread with it.
        struct OpenGate {
            QString path;
            ~OpenGate() {
                const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    (void)!::write(fd, "go\n", 3);
                    ::close(fd);
                }
            }
        } openGate{fakes(QStringLiteral("gate"))};
        sheet.show();
        Answerer answers;
        answers.folder = host(QStringLiteral("/Users/Shared"));
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(started(), 2, 60000);
        QTRY_VERIFY(sheet.m_Ui.StopButton->isVisible());
        // The progress text is queued before the tool starts: it may still be on its way.
        QTRY_COMPARE_WITH_TIMEOUT(sheet.m_Ui.ProgressLabel->text(), QStringLiteral("Copying item from /slow"),
                                  30000);
        QVERIFY(bBootProcessRunning);

        answers.button = QMessageBox::Yes;
        QTest::mouseClick(sheet.m_Ui.StopButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(sheet.m_Ui.ProgressLabel->text().startsWith(QLatin1String("Process Aborted")),
                                 60000);
        QCOMPARE(answers.boxes,
                 QStringList{QStringLiteral("Process cannot be resumed from the current stage.")});
        QCOMPARE(decoy.state(), QProcess::Running);
        QVERIFY(QFileInfo::exists(fakes(QStringLiteral("detached"))));
        QVERIFY(!QFileInfo::exists(host(QStringLiteral("/Volumes/VelmoraBootDVD/never"))));
        QVERIFY(sheet.m_Ui.CloseButton->isVisible());
        QVERIFY(!sheet.m_Ui.StartButton->isVisible());
        QVERIFY(!bBootProcessRunning);

        QFile gate(fakes(QStringLiteral("gate")));
        QVERIFY(gate.open(QIODevice::WriteOnly));
        gate.write("go\n");
        gate.close();
        QVERIFY(decoy.waitForFinished(30000));
    }

    // While the Stop question is open the build waits at its next stop test: nothing more is done
    // until the answer. No lets it go on to its end; Yes ends it there, and only the abort is drawn,
    // with the unfinished image's name.
    void stopQuestionHoldsTheBuild_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void stopQuestionHoldsTheBuild() {
        QFETCH(bool, yes);
        makeHost(QStringLiteral("10.9.5"), true);
        QVERIFY(::mkfifo(QFile::encodeName(fakes(QStringLiteral("gate"))).constData(), 0600) == 0);
        QCreateBootable sheet;
        Answerer answers;
        startBuild(sheet, answers,
                   QString::fromLatin1(kFrame) + QStringLiteral("prefix \"Copying item from \"\n"
                                                                "/slow | ditto -rsrc /slow {root}/slow\n"
                                                                "      | mkdir {root}/after\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(fakes(QString())).entryList({QStringLiteral("started.*")}).isEmpty(), 30000);
        QTRY_VERIFY(sheet.m_Ui.StopButton->isVisible());
        bool held = false, afterMade = true;
        answers.button = yes ? QMessageBox::Yes : QMessageBox::No;
        answers.whileOpen = [&]() {
            boottest::openGate(fakes(QStringLiteral("gate")));
            held = QTest::qWaitFor([&]() { return sheet.m_BootableThread.IsHeldAtStopTest(); }, 30000);
            QTest::qWait(200);
            afterMade = QFileInfo::exists(host(QStringLiteral("/Volumes/VelmoraBootDVD/after")));
        };
        QTest::mouseClick(sheet.m_Ui.StopButton, Qt::LeftButton);
        QVERIFY(held);
        QVERIFY(!afterMade);
        checkEndedAlone(sheet);
        const QString image = host(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"));
        const QString kept = boottest::incompletePath(image);
        QCOMPARE(QFileInfo::exists(host(QStringLiteral("/Volumes/VelmoraBootDVD/after"))), !yes);
        QCOMPARE(sheet.m_Ui.lbl_Successfully->text(), yes ? QString() : QStringLiteral("Successfully"));
        QCOMPARE(QFileInfo::exists(image), !yes);
        QCOMPARE(QFileInfo::exists(kept), yes);
        QCOMPARE(sheet.m_Ui.ProgressLabel->text(),
                 yes ? QStringLiteral("Process Aborted\nUnfinished image kept as VelmoraBootDVD-incomplete.dmg")
                     : QString());
    }

    // A build that ends while the Stop question is open (its detach has no stop test) keeps its
    // outcome: Yes afterwards changes nothing, and no spinner is drawn over "Successfully".
    void buildEndingDuringTheQuestion() {
        makeHost(QStringLiteral("10.9.5"), true);
        QVERIFY(::mkfifo(QFile::encodeName(fakes(QStringLiteral("gate"))).constData(), 0600) == 0);
        QFile(fakes(QStringLiteral("hold-detach"))).open(QIODevice::WriteOnly);
        QCreateBootable sheet;
        Answerer answers;
        startBuild(sheet, answers, QString::fromLatin1(kFrame) + QStringLiteral("| mkdir {root}/a\n"));
        QTRY_VERIFY_WITH_TIMEOUT(exists(QStringLiteral("started-detach")), 30000);
        QTRY_VERIFY(sheet.m_Ui.StopButton->isVisible());
        bool ended = false;
        answers.button = QMessageBox::Yes;
        answers.whileOpen = [&]() {
            boottest::openGate(fakes(QStringLiteral("gate")));
            ended = QTest::qWaitFor([&]() { return sheet.m_BootableThread.isFinished(); }, 30000);
            QCoreApplication::processEvents();
        };
        QTest::mouseClick(sheet.m_Ui.StopButton, Qt::LeftButton);
        QVERIFY(ended);
        checkEndedAlone(sheet);
        QCOMPARE(sheet.m_Ui.lbl_Successfully->text(), QStringLiteral("Successfully"));
        QCOMPARE(sheet.m_Ui.ProgressLabel->text(), QString());
        QCOMPARE(boottest::readFile(host(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"))), QByteArray("written\n"));
    }

    // Stop never ends the create or the detach, which write the image: held at the gate, either
    // outlives a Stop and completes, and the image it wrote is kept (as unfinished).
    void stopSparesCreateAndDetach_data() {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QByteArray>("content"); // of the kept image
        QTest::newRow("create") << "create" << QByteArray();
        QTest::newRow("detach") << "detach" << QByteArray("written\n");
    }
    void stopSparesCreateAndDetach() {
        QFETCH(QString, verb);
        QFETCH(QByteArray, content);
        makeHost(QStringLiteral("10.9.5"), true);
        QVERIFY(::mkfifo(QFile::encodeName(fakes(QStringLiteral("gate"))).constData(), 0600) == 0);
        QFile(fakes(QStringLiteral("hold-") + verb)).open(QIODevice::WriteOnly);
        QCreateBootable sheet;
        struct OpenGate {
            QString path;
            ~OpenGate() { boottest::openGate(path); }
        } openGate{fakes(QStringLiteral("gate"))};
        Answerer answers;
        startBuild(sheet, answers, QString::fromLatin1(kFrame) + QStringLiteral("| mkdir {root}/a\n"));
        QTRY_VERIFY_WITH_TIMEOUT(exists(QStringLiteral("started-") + verb), 30000);
        QTRY_VERIFY(sheet.m_Ui.StopButton->isVisible());
        answers.button = QMessageBox::Yes;
        QTest::mouseClick(sheet.m_Ui.StopButton, Qt::LeftButton);
        QCOMPARE(answers.boxes.size(), 1);
        QTRY_VERIFY(sheet.m_Ui.ScanAbortlbl->isVisible());
        // A tool the Stop ended would be gone within the runner's next look (a tenth of a second).
        const auto running = [&]() {
            quint32 pid = 0;
            return sheet.m_BootableThread.RunningToolCommandLine(&pid).contains(QStringLiteral("hdiutil ") + verb);
        };
        QVERIFY(running());
        QVERIFY2(!QTest::qWaitFor([&]() { return !running(); }, 1000), "the tool was ended");
        boottest::openGate(fakes(QStringLiteral("gate")));
        QTRY_VERIFY_WITH_TIMEOUT(sheet.m_Ui.ProgressLabel->text().startsWith(QLatin1String("Process Aborted")), 30000);
        checkEndedAlone(sheet);
        const QString kept = host(boottest::incompletePath(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg")));
        QVERIFY(QFileInfo::exists(kept));
        QCOMPARE(boottest::readFile(kept), content);
        QCOMPARE(answers.boxes.size(), 1);
    }

    // A finished build says under "Successfully" that directory data was left out, and which.
    void leftOutFilesAreNamed() {
        makeHost(QStringLiteral("10.9.5"), true);
        QVERIFY(QDir().mkpath(host(QStringLiteral("/private/var/db/kzstore"))));
        QFile store(host(QStringLiteral("/private/var/db/kzstore/Store.64")));
        QVERIFY(store.open(QIODevice::WriteOnly));
        store.write("not a property list");
        store.close();
        QCreateBootable sheet;
        Answerer answers;
        startBuild(sheet, answers,
                   QString::fromLatin1(kFrame) +
                       QStringLiteral("| ditto -rsrc /private/var/db/kzstore {root}/private/var/db/kzstore | dirdb\n"));
        QTRY_COMPARE_WITH_TIMEOUT(sheet.m_Ui.lbl_Successfully->text(), QStringLiteral("Successfully"), 60000);
        QCOMPARE(sheet.m_Ui.ProgressLabel->text(), QStringLiteral("1 file that may hold passwords was left out."));
        QCOMPARE(sheet.m_Ui.ProgressLabel->toolTip(), QStringLiteral("/private/var/db/kzstore/Store.64"));
    }

    // A failed essential step ends the build with its step named, on the sheet and in a message.
    void failureIsShownWithItsStep() {
        makeHost(QStringLiteral("10.9.5"), true);
        QFile(fakes(QStringLiteral("fail-attach"))).open(QIODevice::WriteOnly);
        QCreateBootable sheet;
        sheet.show();
        Answerer answers;
        answers.folder = host(QStringLiteral("/Users/Shared"));
        answers.button = QMessageBox::Ok;
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answers.boxes.size(), 1, 60000);
        QVERIFY2(answers.boxes[0].contains(
                     QLatin1String("/usr/bin/hdiutil attach -owners on /Users/Shared/VelmoraBootDVD.dmg")),
                 qPrintable(answers.boxes[0]));
        QVERIFY(answers.boxes[0].contains(QLatin1String("The unfinished image is kept as")));
        QCOMPARE(sheet.m_Ui.ProgressLabel->text(), QStringLiteral("Process Failed"));
        QVERIFY(sheet.m_Ui.CloseButton->isVisible());
        QVERIFY(sheet.m_Ui.lbl_Successfully->text().isEmpty());
    }

    // A whole build with the real buttons on a 10.9 host, the program's own 10.9 table and the
    // real stand-ins: the image verifies, the independent reader shows what the table copied with
    // the owners and modes the steps set, the volume header names the blessed folder, and the
    // progress texts and trace lines came out in the table's order.
    void buildsARealImage() {
        makeHost(QStringLiteral("10.9.5"), false);
        bootscript::Script script;
        QString error;
        QVERIFY2(bootscript::loadScript(QStringLiteral("10.9"), &script, &error), qPrintable(error));
        QStringList expectedProgress;
        int expectedTraces = 0;
        for (const bootscript::Step &step : script.steps) {
            if (step.hasProgress)
                expectedProgress << step.prefix + step.progress;
            expectedTraces += step.trace ? 1 : 0;
        }

        QCreateBootable sheet;
        QStringList progress, traces;
        sheet.m_BootableThread.SetObserver([&](const ScriptEvent &e) {
            if (e.kind == ScriptEvent::Kind::Progress)
                progress << e.text;
            else if (e.kind == ScriptEvent::Kind::Trace)
                traces << e.text;
        });
        sheet.show();
        Answerer answers;
        answers.folder = host(QStringLiteral("/Users/Shared"));
        answers.button = QMessageBox::Ok;
        QTest::mouseClick(sheet.m_Ui.StartButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.m_Ui.lbl_Successfully->text().isEmpty() || !answers.boxes.isEmpty() ||
                                     sheet.m_Ui.ProgressLabel->text() == QLatin1String("Process Aborted"),
                                 600000);
        QVERIFY2(answers.boxes.isEmpty(), qPrintable(answers.boxes.join(QLatin1Char('\n'))));
        QCOMPARE(sheet.m_Ui.lbl_Successfully->text(), QStringLiteral("Successfully"));
        QVERIFY(sheet.m_BootableThread.wait(60000));
        QCOMPARE(progress, expectedProgress);
        QCOMPARE(traces.size(), expectedTraces);

        const QString image = host(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"));
        QCOMPARE(boottest::modeOf(image) & 07777, mode_t(0600));
        QVERIFY(!QFileInfo::exists(host(QStringLiteral("/Volumes/VelmoraBootDVD"))));
        quint64 offset = 0;
        const hfscheck::CheckReport report = boottest::checkImage(image, &offset);
        QVERIFY2(report.verdict == hfscheck::Verdict::Ok,
                 report.messages.empty() ? "" : report.messages.front().c_str());
        QCOMPARE(QString::fromStdString(report.volumeName), QStringLiteral("VelmoraBootDVD"));

        // The blessed folder in the volume header's Finder info.
        const testfix::HfsListing listing = testfix::listHfsVolume(image, qint64(offset));
        QVERIFY2(listing.ok, qPrintable(listing.error));
        const quint32 blessed = boottest::blessedFolder(image, offset);
        QCOMPARE(blessed, listing.ids.value(QStringLiteral("System/Library/CoreServices")));
        QVERIFY(blessed != 0);

        const testfix::VmTree tree = testfix::hfsplusVmTree(image);
        QVERIFY_READER(tree);
        QVERIFY(tree.mounted);
        const auto shown = [&](const QString &path) {
            const auto e = tree.items.constFind(path);
            return e == tree.items.cend()
                       ? QStringLiteral("-")
                       : QStringLiteral("%1 %2 %3 %4").arg(e->type).arg(e->mode).arg(e->uid).arg(e->gid);
        };
        const QMap<QString, QString> expected = {
            {"System/Library/CoreServices/SystemVersion.plist", "f 755 0 0"},
            {"usr/bin/login", "f 4555 0 0"},
            {"private/etc/master.passwd", "f 600 0 0"},
            {"Util/Contents/Info.plist", "f 755 0 0"},
            {"mach_kernel", "f 644 0 0"},
        };
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(shown(it.key()), it.value());
        QVERIFY(tree.items.contains(
            QStringLiteral("Applications/Velmora Kestrune.app/Contents/Resources/VelmoraKestrune.plist")));
        QVERIFY(tree.items.contains(QStringLiteral("private/etc/rc.cdrom")));
        QCOMPARE(tree.items.value(QStringLiteral("etc")).target, QStringLiteral("private/etc"));
        QCOMPARE(
            tree.items.value(QStringLiteral("System/Library/Frameworks/IOKit.framework/Versions/Current"))
                .target,
            QStringLiteral("A"));
        // Everything belongs to root and wheel after the last steps (a link only where the host
        // let the owner be recorded: as root).
        for (auto it = tree.items.cbegin(); it != tree.items.cend(); ++it) {
            if (it->type != QLatin1Char('l') || ::geteuid() == 0)
                QVERIFY2(it->uid == 0 && it->gid == 0,
                         qPrintable(it.key() + QLatin1Char(' ') + shown(it.key())));
        }
    }
};

KESTRUNE_READER_TEST_MAIN(TestBootSheet)
#include "tst_bootsheet.moc"
