// The main window: module buttons and switching, geometry, hover texts, menus and toolbar,
// links, the close guard, the About box and the Preferences sheet with its schedule.
#include "AboutDlg.h"
#include "AppShared.h"
#include "AppTestHost.h"
#include "CustomButtons.h"
#include "HollinMainPage.h"
#include "LaunchServices.h"
#include "PermissionsPage.h"
#include "PreferencesDialog.h"
#include "ProcessState.h"
#include "QCheckUpdate.h"
#include "QCreateBootable.h"
#include "RebuildPage.h"
#include "ShellFonts.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolBar>

namespace {

// The hover test compares this text in full, but only after MouseLeave: until then the label holds
// rich text that opens with a font tag, so an exact match at start-up would fail.
const QString kGeneral = QStringLiteral(
    "Velmora Kestrune helps you to repair volumes having file system errors. It helps you fix disk permissions and also allows you to enable Journaling so that you can return to a previous safe state if something goes bad.");

// Screenshots are an optional by-product: without KESTRUNE_SHOTS_DIR the function returns at once,
// and the result of saving is ignored, so a picture never decides whether a test passes.
void shot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("KESTRUNE_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    // Pending layout, style and paint events run first, so that the grab shows the state the test
    // has just set. They are processed here only when pictures are wanted, so a test must do its
    // own waiting.
    QCoreApplication::processEvents();
    w->grab().save(dir + "/" + name + ".png");
}

// Separators become "-", so one list comparison checks the wording, the order and the grouping of
// a menu at once. Texts keep their mnemonic ampersand, as in "&About".
QStringList actionTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// A local HTTP server that answers every request with the given status and body.
class TinyHttp : public QTcpServer
{
public:
    TinyHttp(int status, QByteArray body) : m_status(status), m_body(std::move(body))
    {
        // The loop takes connections until none is pending. Each socket is a child of the server
        // and is deleted with it at the latest.
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = nextPendingConnection()) {
                // The request is not parsed; its arrival is enough to trigger the fixed answer.
                // With the socket as context object, the connection ends when the socket is
                // deleted.
                connect(s, &QTcpSocket::readyRead, s, [this, s]() {
                    s->readAll();
                    s->write("HTTP/1.0 " + QByteArray::number(m_status) + " X\r\nContent-Length: " +
                             QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
                    // Bytes still waiting are sent before the socket closes, so the answer is not
                    // cut short.
                    s->disconnectFromHost();
                });
            }
        });
        // No port is given, so the system picks a free one. Tests read it from serverPort() and
        // put it into UpdateLink.
        listen(QHostAddress::LocalHost);
    }
    int requests = 0;

private:
    int m_status;
    QByteArray m_body;
};

// A copy of the bundle resources whose plist names `updateLink` (and, optionally, other keys).
QString bundleWithPlist(const QTemporaryDir &dir, const QMap<QString, QString> &keys)
{
    // Keys and values are escaped, so an ampersand or angle bracket in a link still gives
    // well-formed XML. The folder belongs to the caller's QTemporaryDir and vanishes with it, so
    // callers declare that directory before the Host that uses the path.
    QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (auto it = keys.begin(); it != keys.end(); ++it)
        xml += "\t<key>" + it.key().toHtmlEscaped() + "</key>\n\t<string>" + it.value().toHtmlEscaped() + "</string>\n";
    xml += "</dict>\n</plist>\n";
    // The file object is closed when the function returns, which writes out its buffer, so the
    // caller finds the complete plist under the returned path.
    QFile f(dir.path() + "/VelmoraKestrune.plist");
    if (f.open(QIODevice::WriteOnly))
        f.write(xml.toUtf8());
    return dir.path();
}

// Every update check under `window` has ended: its transfer was answered and handled (each
// check starts its transfer when it is made).
bool checksEnded(QObject *window) {
    // The search goes through the whole object tree, so replies owned by a check further down are
    // found too. The result is also true when no check was ever started; it therefore says
    // something only after the action that should start one.
    return window->findChildren<QNetworkReply *>().isEmpty();
}

// A file that cannot be opened and an empty file both give an empty array, so callers compare with
// the expected content, which fails in either case.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Drives the main window and the dialogs it owns through their real widgets. Tests that build
// windows first create an apptest::Host, and where a test needs its own plist it writes that
// before the Host; windows come last, so they are destroyed before the surroundings they read.
// Globals such as m_bMax, bProcessStarted and bCheckForUpdate, the date override and the stored
// settings outlive a single window, so each test must set what it depends on. Pure rules (version
// text, schedule, update kind) are tested through static functions, without a window.
class TestMainWindow : public QObject
{
    Q_OBJECT

public:
    // The offscreen platform's own screen is smaller than the main window: this program's screen
    // is a small laptop's.
    static void initMain()
    {
        // Qt Test calls initMain before the application object exists, the last moment at which
        // the platform variable still has an effect. The comparison is exact: another platform, or
        // an offscreen setting that already has arguments, stays untouched.
        if (qgetenv("QT_QPA_PLATFORM") != "offscreen")
            return;
        // Static, because the platform plugin reads the file after this function has returned; a
        // local directory would already have been deleted by then.
        static QTemporaryDir dir;
        QFile config(dir.filePath(QStringLiteral("screen.json")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        // The size matters to position(), which demands that the whole window frame fits on the
        // screen, and to moduleSwitching(), which enlarges a window to 1000x700.
        config.write(R"({"screens": [{"name": "Laptop", "x": 0, "y": 0, "width": 1280, "height": 800}]})");
        // Closing writes the buffered text to disk before the path is handed on.
        config.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    }

private slots:
    // Qt Test runs this before every test function and every data row. It undoes what earlier
    // tests leave behind: maximizedModuleWindowComesBackMaximized ends with m_bMax set, and the
    // preferences and schedule tests fix today's date. bCheckForUpdate is not reset here;
    // scheduledCheckAtStart clears it itself.
    void init()
    {
        m_bMax = false;
        bProcessStarted = false;
        PreferencesDialog::s_TodayOverride = QDate();
    }

    // One window is taken through its idle state in a fixed order: first the look at start-up,
    // then hover, Escape, and the two dialogs. Later steps rely on earlier ones having hidden
    // their dialogs again.
    void buttonsMenusAndToolbar()
    {
        apptest::Host host;
        HollinMainPage page;
        page.OnInitialize();
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Exposure does not mean that the window is fully opaque yet, so the opacity is polled.
        // Only after that is Opacity() compared with the same end value.
        QTRY_COMPARE(page.windowOpacity(), 1.0);
        QCOMPARE(page.Opacity(), 1.0f);

        QCOMPARE(page.windowTitle(), QString("Velmora Kestrune"));
        // The form exposes these buttons as plain push buttons. The casts prove that the custom
        // classes are really in place, which the static_cast calls in the hover steps below depend
        // on.
        QVERIFY(qobject_cast<RebuildCustomButton *>(page.ui.btn_Repair));
        QVERIFY(qobject_cast<PermissionsCustomButton *>(page.ui.btn_Permission));
        QVERIFY(qobject_cast<JournalingCustomButton *>(page.ui.btn_Journal));
        for (QPushButton *b : {page.ui.btn_Repair, page.ui.btn_Permission, page.ui.btn_Journal}) {
            QVERIFY(b->isVisible());
            QCOMPARE(b->size(), QSize(261, 63));
            // The replacements keep a push button's own cursor and focus policy.
            QCOMPARE(b->cursor().shape(), Qt::ArrowCursor);
            QCOMPARE(b->focusPolicy(), Qt::StrongFocus);
        }
        QVERIFY(page.ui.btn_Repair->styleSheet().contains(":/images/img_TolvaneNormal.png"));
        // A style sheet that names a picture which does not exist raises no error, so the picture
        // is loaded separately to prove that the resource is there.
        QVERIFY(!QPixmap(":/images/img_TolvaneNormal.png").isNull());
        QVERIFY(page.ui.DescLabel->text().startsWith("<font color = \"black\">"));

        QCOMPARE(actionTexts(page.AppMenu()), QStringList({"&About", "&License Agreement", "&Preferences..."}));
        QCOMPARE(actionTexts(page.HelpMenu()),
                 QStringList({"&Help Topics...", "-", "Email to Velmora Support", "View Support Section",
                              "Submit Enquiry", "View Knowledgebase Articles"}));
        QCOMPARE(page.ToolBar()->windowTitle(), QString("Show ToolBar"));
        QCOMPARE(page.PreferencesButton()->toolTip(), QString("Preferences"));
        QCOMPARE(page.AboutButton()->toolTip(), QString("About Velmora Kestrune"));
        QVERIFY(page.PreferencesButton()->isVisible());
        shot(&page, "main-window");

        // Hover: the button's own text and icon; leaving restores the general text (plain).
        emit static_cast<PermissionsCustomButton *>(page.ui.btn_Permission)->MouseEnter();
        // The signal was emitted directly, so the result does not depend on where the pointer is.
        // The start of the text is enough to tell this module's description from the general one.
        QVERIFY(page.ui.DescLabel->text().startsWith("Repair Permissions module runs a check"));
        QVERIFY(page.ui.btn_Permission->styleSheet().contains("img_VolumePermissionMouseOver.png"));
        shot(&page, "main-window-hover");
        emit static_cast<PermissionsCustomButton *>(page.ui.btn_Permission)->MouseLeave();
        QCOMPARE(page.ui.DescLabel->text(), kGeneral);
        // Only the absence of a hover picture is required; the name of the normal picture is left
        // open here.
        QVERIFY(!page.ui.btn_Permission->styleSheet().contains("MouseOver"));

        // Escape does nothing.
        QTest::keyClick(&page, Qt::Key_Escape);
        QVERIFY(page.isVisible());

        // Preferences always shows the one sheet built with the window; each About is new.
        QTest::mouseClick(page.PreferencesButton(), Qt::LeftButton);
        QTRY_VERIFY(page.Preferences()->isVisible());
        QVERIFY(page.Preferences()->isModal());
        // The sheet is modal, so it is hidden before the next step; left open it would keep input
        // from the main window.
        page.Preferences()->hide();
        for (QAction *a : page.AppMenu()->actions())
            if (a->text() == "&Preferences...")
                a->trigger();
        QVERIFY(page.Preferences()->isVisible());
        page.Preferences()->hide();
        QTest::mouseClick(page.AboutButton(), Qt::LeftButton);
        // A QPointer turns null if the box is deleted, so the comparison after the second About
        // never uses a dangling pointer.
        QPointer<AboutDlg> first = page.LastAbout();
        QVERIFY(first && first->isVisible());
        first->hide();
        page.AppMenu()->actions().value(0)->trigger(); // "&About"
        QVERIFY(page.LastAbout() && page.LastAbout() != first.data());
        QVERIFY(page.LastAbout()->isVisible());
        page.LastAbout()->hide();
    }

    // The number selects both the button and the window. Rows 1 and 2 share the permissions window
    // and differ only in the mode in which it opens.
    void moduleSwitching_data()
    {
        QTest::addColumn<int>("module");
        QTest::newRow("Repair Volume") << 0;
        QTest::newRow("Repair Permissions") << 1;
        QTest::newRow("Journaling") << 2;
    }
    // Checks that geometry travels both ways: the module window takes over the main window's
    // rectangle, and Back hands the module window's new size to the main window.
    void moduleSwitching()
    {
        QFETCH(int, module);
        apptest::Host host;
        HollinMainPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.resize(900, 640);
        page.move(40, 30);
        QCoreApplication::processEvents();
        // The rectangle is read back after the events have run, so the later comparison uses what
        // the platform really applied and not merely what was asked for.
        const QRect before = page.geometry();

        QPushButton *button = module == 0 ? page.ui.btn_Repair : module == 1 ? page.ui.btn_Permission : page.ui.btn_Journal;
        // Both module windows are fetched before the click, so they must exist from the moment the
        // main window is built. The casts give the two classes a common type for the conditional.
        QDialog *window = module == 0 ? static_cast<QDialog *>(page.RebuildWindow())
                                      : static_cast<QDialog *>(page.PermissionsWindow());
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(!page.isVisible());
        QCOMPARE(window->geometry(), before);
        if (module == 1) {
            // isVisibleTo asks whether the button would show whenever the window does, so the
            // answer reflects the mode alone. Checking both buttons in both modes proves that the
            // other mode's button is hidden, not just that the right one is shown.
            QVERIFY(page.PermissionsWindow()->ui.VerifyPermissionButton->isVisibleTo(window));
            QVERIFY(!page.PermissionsWindow()->ui.EnableJournalButton->isVisibleTo(window));
        } else if (module == 2) {
            QVERIFY(!page.PermissionsWindow()->ui.VerifyPermissionButton->isVisibleTo(window));
            QVERIFY(page.PermissionsWindow()->ui.EnableJournalButton->isVisibleTo(window));
        }
        shot(window, QStringList({"module-repair", "module-permissions", "module-journaling"})[module]);

        // The module window is resized; Back brings the main window back in its last geometry.
        window->resize(1000, 700);
        QCoreApplication::processEvents();
        // The window is known here only as a QDialog, so the button is found by its object name,
        // which both module windows must keep.
        QPushButton *back = window->findChild<QPushButton *>("BackButton");
        QVERIFY(back);
        QTest::mouseClick(back, Qt::LeftButton);
        QTRY_VERIFY(page.isVisible());
        QVERIFY(!window->isVisible());
        // Only the size is compared; where the main window comes back on the screen is not fixed
        // by this test.
        QCOMPARE(page.size(), QSize(1000, 700));
        // The module window was never maximized, so Back must leave the flag clear. The next test
        // covers the opposite case.
        QVERIFY(!m_bMax);
    }

    // The maximized state is handed over through the global m_bMax: Back sets it, the main window
    // comes up maximized, and the next module window opened from there does too.
    void maximizedModuleWindowComesBackMaximized()
    {
        apptest::Host host;
        HollinMainPage page;
        page.show();
        QTest::mouseClick(page.ui.btn_Permission, Qt::LeftButton);
        PermissionsPage *window = page.PermissionsWindow();
        QTRY_VERIFY(window->isVisible());
        window->showMaximized();
        // Equality demands that the state is maximized and nothing else. The later checks test the
        // single bit and accept further state flags beside it.
        QTRY_VERIFY(window->windowState() == Qt::WindowMaximized);
        QTest::mouseClick(window->ui.BackButton, Qt::LeftButton);
        // Checked without waiting: the flag must be set by the time the click returns, while the
        // main window's appearance is polled.
        QVERIFY(m_bMax);
        QTRY_VERIFY(page.isVisible());
        QVERIFY(page.windowState() & Qt::WindowMaximized);
        // The second trip goes to a different window from the one that was maximized, so the state
        // must come from the main window and not from the module window's own memory.
        QTest::mouseClick(page.ui.btn_Repair, Qt::LeftButton);
        QTRY_VERIFY(page.RebuildWindow()->isVisible());
        QVERIFY(page.RebuildWindow()->windowState() & Qt::WindowMaximized);
    }

    // Where the user sees the main window open: whole on the screen, centred across it, a little
    // above the middle.
    void position()
    {
        apptest::Host host;
        HollinMainPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The available area leaves out space reserved by the desktop, and the frame includes the
        // window's decoration, so the test judges what the user really sees.
        const QRect screen = page.screen()->availableGeometry();
        const QRect frame = page.frameGeometry();
        const QString where = QStringLiteral("window %1,%2 %3x%4 on screen %5x%6")
                                  .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                                  .arg(screen.width()).arg(screen.height());
        QVERIFY2(screen.contains(frame), qPrintable(where));
        // A negative y means that the window sits above the middle. On an available area of
        // 1280x800 starting at 0,0 the centre is 639,399, so the frame's centre may lie from 637
        // to 641 across and from 339 to 399 down. The two pixels sideways leave room for rounding.
        const QPoint off = frame.center() - screen.center();
        QVERIFY2(qAbs(off.x()) <= 2, qPrintable(where));
        QVERIFY2(off.y() <= 0 && off.y() >= -60, qPrintable(where));
    }

    // While a run is in progress the user is only informed and the window stays open; when idle,
    // the answer decides. The trailing space in the question is part of the text and is compared
    // too.
    void closeGuard_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("closes");
        QTest::newRow("run in progress") << true << int(QMessageBox::Ok) << "Application Running." << false;
        QTest::newRow("idle, No") << false << int(QMessageBox::No) << "Do you want to close Velmora Kestrune? " << false;
        QTest::newRow("idle, Yes") << false << int(QMessageBox::Yes) << "Do you want to close Velmora Kestrune? " << true;
    }
    void closeGuard()
    {
        QFETCH(bool, running);
        QFETCH(int, answer);
        QFETCH(QString, message);
        QFETCH(bool, closes);
        apptest::Host host;
        HollinMainPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The flag is a global that the window consults when it is asked to close, so setting it
        // after the window is built is enough to imitate a run.
        bProcessStarted = running;
        bool closed = false;
        // The message box holds up close() until it is answered, so the closing call is passed to
        // the helper, which gives the answer and returns the texts it met. close() returns true
        // only if the window accepted.
        const QStringList seen = apptest::answerMessageBoxes([&]() { closed = page.close(); },
                                                             QMessageBox::StandardButton(answer));
        // Cleared before the comparisons, because a failing QCOMPARE returns at once and the
        // window would then be destroyed with a run still marked as in progress.
        bProcessStarted = false;
        // Comparing the whole list also proves that exactly one box appeared.
        QCOMPARE(seen, QStringList({message}));
        QCOMPARE(closed, closes);
        QCOMPARE(page.isVisible(), !closes);
    }

    void links()
    {
        QTemporaryDir dir;
        // The space in the bundle name is deliberate: it shows that the path to the help file is
        // percent-encoded when it becomes a URL.
        const QString res = dir.path() + "/My App.app/Contents/Resources";
        QVERIFY(QDir().mkpath(res));
        QTemporaryDir plistDir;
        // KBLink is left out on purpose, so that the menu entry for the knowledge base has nothing
        // to open.
        bundleWithPlist(plistDir, {{"EmailToSupport", "help@example.com"},
                                   {"ViewSupportLink", "https://www.example.com/support/"},
                                   {"SubmitEnquiryLink", "https://www.example.com/enquiry/"}});
        QFile::copy(plistDir.path() + "/VelmoraKestrune.plist", res + "/VelmoraKestrune.plist");
        apptest::Host host("10.9.5", res);
        HollinMainPage page;

        QList<QUrl> opened;
        // The hook collects the URLs and returns true to report success. It refers to a local
        // list, so it must be removed before this function ends; no check that could return early
        // stands between setting and removing it.
        kplatform::setOpenUrlHook([&](const QUrl &url) {
            opened << url;
            return true;
        });
        // All six entries are triggered in menu order, which fixes the positions checked below.
        // The separator and the entry without a link add nothing, so four URLs come from here and
        // the licence becomes the fifth, at index 4.
        for (QAction *a : page.HelpMenu()->actions())
            a->trigger();
        for (QAction *a : page.AppMenu()->actions())
            if (a->text() == "&License Agreement")
                a->trigger();
        kplatform::setOpenUrlHook({});

        // Help Topics, e-mail, support, enquiry, then the licence; the missing KBLink opens nothing.
        QCOMPARE(opened.size(), 5);
        // The slash is exempt from encoding, so only the characters within the folder names are
        // converted: "My App.app" becomes "My%20App.app". The next check states that form
        // literally, independent of how the expected value was built.
        QCOMPARE(opened.value(0).toString(QUrl::FullyEncoded),
                 "file://" + QString(QUrl::toPercentEncoding(res, "/")) + "/help/Velmora_Tolvane.htm");
        QVERIFY(opened.value(0).toEncoded().contains("My%20App.app"));
        QCOMPARE(opened.value(1), QUrl("mailto:help@example.com"));
        QCOMPARE(opened.value(2), QUrl("https://www.example.com/support/"));
        QCOMPARE(opened.value(3), QUrl("https://www.example.com/enquiry/"));
        QVERIFY(opened.value(4).isLocalFile());
        // toLocalFile() decodes the path again, so it is compared with the plain folder name,
        // space included.
        QCOMPARE(opened.value(4).toLocalFile(), res + "/Eula.pdf");
    }

    // The 10.4.11 row covers a last part with two digits, which the box must show in full.
    void aboutBox_data()
    {
        QTest::addColumn<QString>("productVersion");
        QTest::addColumn<QString>("shown");
        QTest::newRow("10.6.8") << "10.6.8" << "Version : 10.6.8";
        QTest::newRow("10.4.11") << "10.4.11" << "Version : 10.4.11";
        QTest::newRow("10.9.5") << "10.9.5" << "Version : 10.9.5";
    }
    void aboutBox()
    {
        QFETCH(QString, productVersion);
        QFETCH(QString, shown);
        apptest::Host host(productVersion);
        HollinMainPage page;
        page.show();
        QTest::mouseClick(page.AboutButton(), Qt::LeftButton);
        AboutDlg *about = page.LastAbout();
        QVERIFY(about);
        QTRY_VERIFY(about->isVisible());
        QVERIFY(about->isModal());
        // The plain text is compared, so markup between a label and its value does not matter.
        const QString text = about->ui.textEdit->toPlainText();
        QVERIFY2(text.contains(shown), qPrintable(text));
        QVERIFY(text.contains("Operating System : MACOSX"));
        QVERIFY(text.contains("Product Version : 2.0.0.0"));
        QVERIFY(text.contains("USA & Canada : +1-555-0100"));
        for (QLabel *l : {about->ui.ContactLabel, about->ui.WebsiteLabel, about->ui.TicketLabel, about->ui.KnowledgeLabel})
            QVERIFY(l->isVisible());
        QVERIFY(about->ui.ContactLabel->text().contains("mailto:sales@example.com"));
        // The helper returns the texts that do not fit their widgets; they are joined into the
        // failure message so that one run names them all.
        const QStringList clipped = apptest::clippedTexts(about);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("\n")));
        shot(about, "about");
        // Escape would normally close a dialog. Here it must be ignored, and only the OK button
        // closes the box.
        QTest::keyClick(about, Qt::Key_Escape);
        QVERIFY(about->isVisible());
        QTest::mouseClick(about->ui.OkButton, Qt::LeftButton);
        QVERIFY(!about->isVisible());
    }

    // The hexadecimal number is read digit by digit: 0x1068 gives 10, 6 and 8. Its last digit
    // cannot express 11, so with the second flag true the separate number is used, and 0x1049 with
    // 11 gives 10.4.11. With that flag false the last digit counts and the number is ignored:
    // 0x1039 gives 10.3.9, not 10.3.0.
    void aboutVersionRule()
    {
        QCOMPARE(AboutDlg::SystemVersionText(true, 0x1068, true, 8), QString("10.6.8"));
        QCOMPARE(AboutDlg::SystemVersionText(true, 0x1049, true, 11), QString("10.4.11"));
        QCOMPARE(AboutDlg::SystemVersionText(true, 0x1039, false, 0), QString("10.3.9"));
    }

    // A label needs both its name and its link. The plist gives Sales a name without a link, the
    // knowledge base both, and the other two neither, so just one label may show.
    void aboutLinksHiddenWithoutBothKeys()
    {
        QTemporaryDir dir;
        apptest::Host host("10.9.5", bundleWithPlist(dir, {{"ContactSalesName", "Sales"}, {"KBName", "KB"}, {"KBLink", "https://kb.example.com/"}}));
        AboutDlg about;
        about.show();
        QVERIFY(!about.ui.ContactLabel->isVisible());
        QVERIFY(!about.ui.WebsiteLabel->isVisible());
        QVERIFY(!about.ui.TicketLabel->isVisible());
        QVERIFY(about.ui.KnowledgeLabel->isVisible());
    }

    // What is stored as the last check depends on the interval: the word itself for Daily, the day
    // of the week for Weekly and the day of the month for Monthly. These are the values that
    // ScheduledCheckDue later compares with today.
    void preferencesKeys_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("storedInterval");
        QTest::addColumn<QString>("storedLast");
        // 2026-12-16 is a Wednesday (day 3 of the week), the 16th of the month.
        QTest::newRow("Daily") << true << 0 << "Daily" << "Daily";
        QTest::newRow("Weekly") << true << 1 << "Weekly" << "3";
        QTest::newRow("Monthly") << true << 2 << "Monthly" << "16";
        // Weekly is selected in the list, yet switching off stores an empty interval and leaves
        // the earlier LastUpdateCheck as it was.
        QTest::newRow("switched off") << false << 1 << "" << "previous";
    }
    void preferencesKeys()
    {
        QFETCH(bool, checked);
        QFETCH(int, interval);
        QFETCH(QString, storedInterval);
        QFETCH(QString, storedLast);
        apptest::Host host;
        {
            // The inner scope ends this settings object before the sheet reads the keys, and frees
            // its name for the one used after saving.
            QSettings s("velmora", "TolvanePreferences");
            s.setValue("LastUpdateCheck", "previous");
        }
        // Fixed before the sheet saves, since "3" and "16" are worked out from today's date.
        PreferencesDialog::s_TodayOverride = QDate(2026, 12, 16);
        PreferencesDialog prefs;
        QVERIFY(!prefs.ui.CheckForUpdateCheckBox->isChecked());
        QVERIFY(!prefs.ui.comboBoxUpdates->isEnabled());
        QCOMPARE(prefs.ui.comboBoxUpdates->currentText(), QString("Daily"));
        prefs.show();
        prefs.ui.CheckForUpdateCheckBox->setChecked(checked);
        QCOMPARE(prefs.ui.comboBoxUpdates->isEnabled(), checked);
        // The index can be set even while the list is disabled, so in the switched-off row the
        // sheet really holds Weekly when OK is pressed.
        prefs.ui.comboBoxUpdates->setCurrentIndex(interval);
        shot(&prefs, "preferences");
        QTest::mouseClick(prefs.ui.OkButton, Qt::LeftButton);
        QVERIFY(!prefs.isVisible());
        QSettings s("velmora", "TolvanePreferences");
        QCOMPARE(s.value("CheckForUpdate").toBool(), checked);
        QCOMPARE(s.value("UpdateInterval").toString(), storedInterval);
        QCOMPARE(s.value("LastUpdateCheck").toString(), storedLast);

        // A new sheet shows what was stored.
        PreferencesDialog again;
        QCOMPARE(again.ui.CheckForUpdateCheckBox->isChecked(), checked);
        // When switched off, the interval was stored empty, so there is no selection to compare.
        if (checked)
            QCOMPARE(again.ui.comboBoxUpdates->currentIndex(), interval);
    }

    // The test looks for the absence of the key, not for a false value, to prove that Cancel
    // writes nothing. The sheet itself is not put back: the tick remains in the widget although it
    // was never stored.
    void preferencesCancelStoresNothing()
    {
        apptest::Host host;
        PreferencesDialog prefs;
        prefs.show();
        prefs.ui.CheckForUpdateCheckBox->setChecked(true);
        QTest::mouseClick(prefs.ui.CancelButton, Qt::LeftButton);
        QVERIFY(!prefs.isVisible());
        QSettings s("velmora", "TolvanePreferences");
        QVERIFY(!s.contains("CheckForUpdate"));
        QVERIFY(prefs.ui.CheckForUpdateCheckBox->isChecked()); // shown again as left
    }

    // The date is an argument, so these rows need neither the override nor stored settings. Weekly
    // and Monthly are due only when the stored number equals today's. A month without the stored
    // day has no due day: 31 is not moved to 30 November. Unknown words, a different case and text
    // that is no number all mean not due.
    void scheduleRule_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<bool>("due");
        const QDate wednesday(2026, 12, 16), thursday(2026, 12, 17);
        QTest::newRow("nothing stored") << "" << "" << wednesday << false;
        QTest::newRow("Daily") << "Daily" << "Daily" << thursday << true;
        QTest::newRow("Weekly, saved on a Wednesday, Wednesday") << "Weekly" << "3" << wednesday << true;
        QTest::newRow("Weekly, saved on a Wednesday, Thursday") << "Weekly" << "3" << thursday << false;
        QTest::newRow("Monthly on the 31st, 31 Dec") << "Monthly" << "31" << QDate(2026, 12, 31) << true;
        QTest::newRow("Monthly on the 31st, 30 Nov") << "Monthly" << "31" << QDate(2026, 11, 30) << false;
        QTest::newRow("Monthly, not a number") << "Monthly" << "x" << wednesday << false;
        QTest::newRow("unknown interval") << "Hourly" << "3" << wednesday << false;
        QTest::newRow("wrong case") << "daily" << "Daily" << wednesday << false;
    }
    void scheduleRule()
    {
        QFETCH(QString, interval);
        QFETCH(QString, last);
        QFETCH(QDate, today);
        QFETCH(bool, due);
        QCOMPARE(PreferencesDialog::ScheduledCheckDue(interval, last, today), due);
    }

    // The main window runs the scheduled check when it is built: a check exists exactly when
    // the schedule selects today, whatever CheckForUpdate says.
    void scheduledCheckAtStart_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<bool>("checkForUpdate");
        QTest::addColumn<bool>("runs");
        QTest::newRow("Daily") << "Daily" << true << true;
        QTest::newRow("Weekly on its day, CheckForUpdate false") << "Weekly" << false << true;
        QTest::newRow("switched off") << "" << false << false;
    }
    void scheduledCheckAtStart()
    {
        QFETCH(QString, interval);
        QFETCH(bool, checkForUpdate);
        QFETCH(bool, runs);
        // The server comes first because its port must be known before the plist with UpdateLink
        // is written.
        TinyHttp server(200, "2.0.0.0\n");
        QTemporaryDir dir;
        apptest::Host host("10.9.5", bundleWithPlist(dir, {{"UpdateLink", QString("http://127.0.0.1:%1/").arg(server.serverPort())}}));
        PreferencesDialog::s_TodayOverride = QDate(2026, 12, 16);
        {
            QSettings s("velmora", "TolvanePreferences");
            // LastUpdateCheck is "3" in every row and the date is a Wednesday, so Weekly is due.
            // Daily is due as well, although the stored value is not the word Daily.
            s.setValue("UpdateInterval", interval);
            s.setValue("CheckForUpdate", checkForUpdate);
            s.setValue("LastUpdateCheck", "3");
        }
        // Cleared by hand because init() leaves it alone and a manual check, which sets it, may
        // have run before.
        bCheckForUpdate = false;
        HollinMainPage page;
        // The check is owned by the preferences sheet and is counted straight after construction,
        // so it must be created while the main window is being built.
        const QList<QCheckUpdate *> checks = page.Preferences()->findChildren<QCheckUpdate *>();
        QCOMPARE(checks.size(), runs ? 1 : 0);
        // A scheduled check that finds nothing stays silent, to its end.
        const QStringList boxes = apptest::answerMessageBoxes(
            []() {}, QMessageBox::Ok, [&]() { return checksEnded(page.Preferences()); });
        // The helper was given the same condition to wait for. Testing it again tells a finished
        // check from a wait that ended without one.
        QVERIFY(checksEnded(page.Preferences()));
        QVERIFY(boxes.isEmpty());
        // The downloaded text must be in the check's local file unchanged, newline included, which
        // proves that the silent check really reached the server.
        if (runs)
            QCOMPARE(readFile(checks.first()->LocalFilePath()), QByteArray("2.0.0.0\n"));
    }

    // A check that read the version text and found nothing newer says so; one that could not
    // read it says that it could not check, and why.
    void manualCheckWithoutUpdate_data()
    {
        // Status 0 is no HTTP status: it marks the row in which no server answers at all.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("box");
        QTest::newRow("no newer version")
            << 200 << "No updates available. Your software has latest updates installed.";
        QTest::newRow("not found")
            << 404 << "The check for updates could not be completed. The server answered 404 X.";
        QTest::newRow("unreachable") << 0
                                     << "The check for updates could not be completed. The update server could not "
                                        "be reached (Connection refused).";
    }
    void manualCheckWithoutUpdate()
    {
        QFETCH(int, status);
        QFETCH(QString, box);
        TinyHttp server(status == 0 ? 200 : status, "2.0.0.0\n");
        // Read before the server may be closed, as a closed server no longer reports its port. The
        // link then names a port that existed a moment ago, which makes the connection be refused.
        quint16 port = server.serverPort();
        if (status == 0)
            server.close(); // nothing listens there any more
        QTemporaryDir dir;
        apptest::Host host("10.9.5", bundleWithPlist(dir, {{"UpdateLink", QString("http://127.0.0.1:%1/").arg(port)}}));
        PreferencesDialog prefs;
        prefs.show();
        // The click starts the transfer and the box appears only once that has ended, so the
        // helper keeps answering boxes until no reply is left under the sheet.
        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() { QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton); }, QMessageBox::Ok,
            [&]() { return checksEnded(&prefs); });
        QVERIFY(checksEnded(&prefs));
        QCOMPARE(boxes, QStringList({box}));
        // A click on the button marks the check as manual, which is why its result is reported
        // where the scheduled check stays silent.
        QVERIFY(bCheckForUpdate);
    }

    // Every text of the program is drawn in one family: the forms' "Lucida Grande" and the
    // texts without a font of their own both resolve to the registered stand-in (the raw
    // details text alone uses the monospaced "Andale Mono" and its stand-in).
    void everyTextUsesTheProgramFont()
    {
        apptest::Host host;
        HollinMainPage page;
        page.show();
        auto *about = new AboutDlg(&page);
        auto *bootable = new QCreateBootable(page.RebuildWindow());
        QMessageBox box(QMessageBox::Warning, "Velmora Kestrune", "Do you want to close Velmora Kestrune? ",
                        QMessageBox::Yes | QMessageBox::No, &page);
        // Showing the windows applies their style sheets and fonts; a widget that was never shown
        // might still report a font that is not the one it is drawn with.
        for (QWidget *w : {static_cast<QWidget *>(page.RebuildWindow()), static_cast<QWidget *>(page.PermissionsWindow()),
                           static_cast<QWidget *>(page.Preferences()), static_cast<QWidget *>(about),
                           static_cast<QWidget *>(bootable), static_cast<QWidget *>(&box)})
            w->show();
        QStringList wrong;
        // This list covers child widgets too, including those that Qt creates inside its own
        // controls, so a font lost anywhere in a window is found.
        for (QWidget *w : QApplication::allWidgets()) {
            const QString asked = w->font().family();
            // font() tells which family was asked for, QFontInfo which one the system really
            // matched. Both are needed: a right request can still end in a wrong substitute.
            const QString drawn = QFontInfo(w->font()).family();
            const bool mono = asked == QLatin1String("Andale Mono");
            if ((asked != QLatin1String("Lucida Grande") && !mono)
                || drawn != QLatin1String(mono ? kAndaleSubstitute : kLucidaSubstitute))
                wrong << QString("%1 %2: %3 -> %4").arg(w->metaObject()->className(), w->objectName(), asked, drawn);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
        // Both dialogs have parents that would delete them later. The message box lives on the
        // stack, declared after the page, so it is gone before its parent is destroyed.
        delete bootable;
        delete about;
    }

    // The Create Bootable DMG sheet: its help link opens the restoring steps under the bundle's
    // help folder (the image build is tested in tests/bootable).
    void bootableSheet()
    {
        apptest::Host host;
        QWidget parent;
        // Owned by the local parent widget, which deletes it at the end of the test.
        auto *sheet = new QCreateBootable(&parent);
        QVERIFY(!bBootProcessRunning);
        QCOMPARE(sheet->size(), QSize(572, 265));
        sheet->show();
        // Progress bar and Stop button belong to a running build, so an idle sheet must hide them.
        QVERIFY(!sheet->m_Ui.progressBar->isVisible());
        QVERIFY(!sheet->m_Ui.StopButton->isVisible());
        shot(sheet, "bootable");
        QList<QUrl> opened;
        kplatform::setOpenUrlHook([&](const QUrl &url) {
            opened << url;
            return true;
        });
        const QString text = sheet->m_Ui.LinkLabel->text();
        // Six is the length of the text searched for, so the start falls on the first character of
        // the address, which runs to the next quote.
        const int start = text.indexOf("href=\"") + 6;
        // The address is taken from the label itself and its escaped ampersand is turned back, as
        // the label would do before reporting a clicked link. Emitting the signal avoids having to
        // hit the link with the pointer.
        emit sheet->m_Ui.LinkLabel->linkActivated(text.mid(start, text.indexOf('"', start) - start).replace("&amp;", "&"));
        kplatform::setOpenUrlHook({});
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.value(0).toLocalFile(), HelpFilePath + "/help/Wireless_Mouse_&_Keyboard.htm");
        // A correct path is not enough: the help page must also exist in the folder the host
        // provides.
        QVERIFY(QFile::exists(opened.value(0).toLocalFile()));
    }

    void updateVersionRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<int>("kind");
        QTest::newRow("same") << "2.0.0.0" << "" << int(QCheckUpdate::NoUpdate);
        QTest::newRow("major") << "3.0.0.0" << "" << int(QCheckUpdate::MajorUpdate);
        QTest::newRow("minor 2.1") << "2.1.0.0" << "" << int(QCheckUpdate::MinorUpdate);
        QTest::newRow("minor 2.0.0.10") << "2.0.0.10" << "" << int(QCheckUpdate::MinorUpdate);
        QTest::newRow("older") << "1.9.0.0" << "" << int(QCheckUpdate::NoUpdate);
        QTest::newRow("10.0.0.0") << "10.0.0.0" << "" << int(QCheckUpdate::NoUpdate);
        QTest::newRow("recorded") << "12.0.1.0" << "2.0.1.0" << int(QCheckUpdate::NoUpdate);
        QTest::newRow("web page") << "<html>" << "" << int(QCheckUpdate::NoUpdate);
    }
    void updateVersionRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, recorded);
        QFETCH(int, kind);
        // Both sides are compared as integers, so a failure prints the two numbers.
        QCOMPARE(int(QCheckUpdate::Compare(text, recorded)), kind);
    }
};

// The macro supplies main(), which calls initMain() and then creates the QApplication. The
// generated moc file is included after it because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
