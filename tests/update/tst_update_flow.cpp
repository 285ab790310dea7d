// The software update from the Preferences sheet's "Check for Updates now" button to the
// installed bundle and the version record, against a local HTTP server, pressing the real
// buttons offscreen. The installed bundle is one the test makes and signs; a refused update
// must leave it exactly as it was.
#include "AppTestHost.h"
#include "BundleInstall.h"
#include "PreferencesDialog.h"
#include "QCheckUpdate.h"
#include "QDownloadApp.h"
#include "QMajorUpdate.h"
#include "QShowUpdate.h"
#include "SafeUnzip.h"
#include "UpdateInstaller.h"
#include "UpdateState.h"
#include "UpdateTestKit.h"

#include "BundleSignature.h"
#include "HostRoot.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace updatetest;
using Route = TestHttpServer::Route;

namespace {

// Plays the update through its real dialogs and judges it by what the user sees and what is on
// disk afterwards. A Machine holds the server, the signing key and the installed bundle; a test
// publishes a version text and an archive on it, presses the check button, accepts the offer and
// waits for the download dialog to end. Labels, message boxes, the version record and snapshots of
// the Applications folder then give the verdict. Flags, limits, the transfer clock and the fault
// hook belong to the whole process, so init() resets them before each test. Two tests call
// InstallUpdate directly, to start from a prepared folder or to record its steps.
const QString kNoUpdates =
    QStringLiteral("No updates available. Your software has latest updates installed.");
// An upper bound and not a delay: the waits return as soon as their condition holds.
constexpr int kFlowTimeoutMs = 60000;

// Finds the first visible top-level widget of the type or of a subclass, so asking for
// QUpdateOffer finds the minor and the major dialog alike. Gives null when there is none; the
// caller does not own the result.
template <class T> T *shown() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
            return t;
    return nullptr;
}

Route textRoute(const QByteArray &body) {
    Route r;
    r.body = body;
    return r;
}

// Both paths have to agree with the UpdateLink that Machine::plistKeys() writes, which ends in
// /updates/.
const QByteArray kTextPath = "/updates/VelmoraKestrune.txt";
const QByteArray kArchivePath = "/updates/VelmoraKestrune.zip";

// A machine with an installed, signed bundle `name` of `version`, the program running from it,
// and a product plist that points at a local server.
struct Machine {
    // The server and the key are declared first because the constructor reads both, through
    // plistKeys(), when it makes the installed bundle.
    TestHttpServer server;
    KeyPair key = makeKey();
    QTemporaryDir dir;
    QString apps, installed;
    // The state of the Applications folder that untouched() compares with. A test that alters the
    // installed bundle on purpose has to take it again.
    QMap<QString, QByteArray> before;
    std::unique_ptr<apptest::Host> host;
    // Numbers the staging folders, so that several releases of one Machine don't mix.
    int releases = 0;

    explicit Machine(const QString &name = "VelmoraKestrune.app", const QString &version = "2.0.0.0") {
        apps = dir.path() + "/Applications";
        installed = makeBundle(apps, name, version, plistKeys(), &key);
        // Covers the whole folder and not just the bundle, so that copies or renamed leftovers
        // beside it count as a change too.
        before = snapshot(apps);
        host = std::make_unique<apptest::Host>("10.9.5", installed + "/Contents/Resources");
        // This is static and outlives the Machine, so each new Machine has to point it at its own
        // bundle.
        QDownloadApp::s_strExecutableFolder = programFolder(installed);
    }
    // The installed bundle and the releases get the same keys, so a bundle still names the server
    // and the publisher's key after an update.
    QMap<QString, QString> plistKeys() const {
        return {{"UpdateLink", server.url("/updates/")},
                {"UpdatePublicKey", kupdate::EncodePublicKey(key.publicKey)}};
    }
    // A new version, signed with `signer` (none: unsigned), prepared by `change`, zipped.
    QByteArray release(const KeyPair *signer, const std::function<void(const QString &bundle)> &change = {},
                       QString *bundleOut = nullptr, const QString &version = "2.1.0.0") {
        // The counter goes up first: the first release is staged in release1, the second in
        // release2.
        const QString stage = dir.path() + QStringLiteral("/release%1").arg(++releases);
        // Made without a key on purpose: `change` runs next and SignBundle last, so the signature
        // covers the change. To alter a bundle after signing, take its path from bundleOut and zip
        // it again.
        const QString bundle = makeBundle(stage, "VelmoraKestrune.app", version, plistKeys(), nullptr);
        if (change)
            change(bundle);
        QString error;
        // A helper that returns a value can't use QVERIFY, so a failed preparation ends the whole
        // run here.
        if (signer && !kupdate::SignBundle(signer->privatePem, bundle, &error))
            qFatal("%s", qPrintable(error));
        if (bundleOut)
            *bundleOut = bundle;
        // The archive holds VelmoraKestrune.app whatever name the installed bundle has.
        if (!zipWithTool(stage, "VelmoraKestrune.app", stage + "/VelmoraKestrune.zip"))
            qFatal("zip failed");
        return readFile(stage + "/VelmoraKestrune.zip");
    }
    // Has to be called before the check starts. The caller adds the line end to the version text,
    // since some tests vary what follows the version.
    void offer(const QByteArray &version, const Route &archive) {
        server.setRoute(kTextPath, textRoute(version));
        server.setRoute(kArchivePath, archive);
    }
    bool untouched() const { return snapshot(apps) == before; }
    // Nothing of the transfer or the unpacking is left in the update folder.
    bool updateFolderClean() const {
        // A folder that does not exist gives an empty list as well and counts as clean. Hidden
        // entries are included, so a temporary file with a leading dot is noticed.
        return QDir(kupdate::UpdateFolderPath())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .isEmpty();
    }
};

// A change to a release: a file of `bytes` that don't compress, so that the archive is as large.
std::function<void(const QString &)> withNoise(int bytes) {
    // The size is captured by value because the returned function runs later, inside release().
    return [bytes](const QString &bundle) {
        QByteArray noise(bytes, '\0');
        // The fixed seed gives the same bytes, and so much the same archive size, on every run.
        QRandomGenerator gen(7);
        for (char &c : noise)
            c = char(gen.bounded(256));
        writeFile(bundle + "/Contents/Resources/data.bin", noise);
    };
}

// Saves a picture of `w` when KESTRUNE_SHOTS_DIR names a folder.
void shot(QWidget *w, const QString &name) {
    const QString dir = qEnvironmentVariable("KESTRUNE_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    // Lets pending layout and paint events run first, so that the picture shows the present state.
    QCoreApplication::processEvents();
    w->grab().save(dir + "/" + name + ".png");
}

// Presses "Check for Updates now" and, when an offer appears, its first button. Returns the
// download dialog (null when no offer came).
QDownloadApp *checkAndAccept(PreferencesDialog &prefs) {
    QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
    QUpdateOffer *offer = nullptr;
    // The condition also stores the dialog it finds. The event loop keeps running during the wait,
    // so the check can go on.
    if (!QTest::qWaitFor([&]() { return (offer = shown<QUpdateOffer>()) != nullptr; }, kFlowTimeoutMs))
        return nullptr;
    // Relies on an offer being one of two classes: what is not a QShowUpdate is taken to be a
    // QMajorUpdate.
    if (auto *minor = qobject_cast<QShowUpdate *>(offer))
        QTest::mouseClick(minor->ui.UpdateButton, Qt::LeftButton);
    else
        QTest::mouseClick(static_cast<QMajorUpdate *>(offer)->ui.UpdateButton, Qt::LeftButton);
    // There is no wait here: the download dialog has to be on the screen by the time the click
    // returns. If it is not, the result is null as well.
    return shown<QDownloadApp>();
}

// Waits until the download dialog has ended: OK shown, or a failure in its status line.
bool downloadEnded(QDownloadApp *download) {
    // True says only that the download ended, not how. Callers look at the OK button or the status
    // line to tell success from failure; false means the time ran out.
    return QTest::qWaitFor(
        [&]() {
            return download->ui.OkButton->isVisible() ||
                   download->ui.DownLoadProgressLabel->text().startsWith("Failed: ");
        },
        kFlowTimeoutMs);
}

// A download that failed offers Close where Cancel was, and Close (or Escape) closes the dialog.
bool closesAfterFailure(QDownloadApp *download, bool byEscape) {
    // The same button serves as Cancel during the transfer and as Close after a failure, so its
    // text tells which state the dialog is in.
    QPushButton *close = download->ui.CancelButton;
    if (!close->isVisible() || close->text() != "Close" || download->ui.OkButton->isVisible())
        return false;
    if (byEscape)
        QTest::keyClick(download, Qt::Key_Escape);
    else
        QTest::mouseClick(close, Qt::LeftButton);
    return !download->isVisible();
}

// Shows the sheet, checks, accepts the offer and waits for the download dialog to end, answering
// every message box on the way (their texts in *boxes).
QDownloadApp *runUpdate(PreferencesDialog &prefs, QStringList *boxes) {
    // The whole flow runs inside answerMessageBoxes, so that a box raised by a failure gets its
    // answer while the flow waits for the end. Returns null when no offer or no download dialog
    // came.
    prefs.show();
    QDownloadApp *download = nullptr;
    *boxes = apptest::answerMessageBoxes(
        [&]() {
            download = checkAndAccept(prefs);
            // Running out of time only gives a warning; the caller's checks of the dialog then
            // fail and show its state.
            if (download && !downloadEnded(download))
                qWarning("the download did not end");
        },
        QMessageBox::Ok);
    return download;
}

// A key that was never written gives an empty string, which the tests read as "no update
// recorded".
QString versionRecord(const char *key) {
    QSettings record("apple", "VelmoraKestrune.db");
    return record.value(key).toString();
}

} // namespace

class TestUpdateFlow : public QObject {
    Q_OBJECT
    const kupdate::TransferLimits m_checkLimits = kupdate::checkTransferLimits();
    // This and the field above are copies taken when the test object is made, before a test can
    // change the limits; init() restores from them.
    const kupdate::TransferLimits m_downloadLimits = kupdate::downloadTransferLimits();

  private slots:
    // Qt Test calls this before each test and each data row, so that nothing a previous one set,
    // or left set by failing half way, reaches the next.
    void init() {
        bCheckForUpdate = false;
        UpdateVersionAvailable = false;
        std::memset(&softwareUpdate, 0, sizeof softwareUpdate);
        // Some hooks hold references to local variables of the test that set them. Once that test
        // has returned they must not be called again.
        kupdate::setInstallFaultHook({});
        kupdate::updateLimits() = kupdate::UpdateLimits();
        // The same holds for the clock: the tests' clocks read a local variable by reference, so
        // it has to be replaced before another transfer starts.
        kupdate::setTransferClock({});
        kupdate::checkTransferLimits() = m_checkLimits;
        kupdate::downloadTransferLimits() = m_downloadLimits;
    }

    // The bundle the build lays out names the program's own version.
    void builtBundleNamesItsVersion() {
        // The one version is read from the bundle on disk and the other is compiled into the
        // program. This test notices when only one of them was changed.
        const QString bundle = qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/VelmoraKestrune.app";
        QCOMPARE(kupdate::BundleVersion(bundle), QString(QCheckUpdate::kCurrentVersion));
    }

    // The middle column is the version recorded by an earlier update, and empty means none. The
    // rows are measured against the program's own 2.0.0.0.
    void versionRule_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<int>("kind");
        const int no = QCheckUpdate::NoUpdate, minor = QCheckUpdate::MinorUpdate,
                  major = QCheckUpdate::MajorUpdate;
        QTest::newRow("own version") << "2.0.0.0"
                                     << "" << no;
        QTest::newRow("major") << "3.0.0.0"
                               << "" << major;
        QTest::newRow("minor at 2") << "2.1.0.0"
                                    << "" << minor;
        QTest::newRow("minor at 4") << "2.0.5.0"
                                    << "" << minor;
        QTest::newRow("minor at 6") << "2.0.0.1"
                                    << "" << minor;
        // The 9 at position 2 is higher than the program's 0, but the lower first digit has
        // already decided.
        QTest::newRow("older, position 2 not read") << "1.9.0.0"
                                                    << "" << no;
        // Only the first character counts here, and 1 is lower than 2. This differs from
        // kupdate::CompareVersions, which compares whole numbers.
        QTest::newRow("10.0.0.0 starts with 1") << "10.0.0.0"
                                                << "" << no;
        QTest::newRow("2.0.0.10 by position 6") << "2.0.0.10"
                                                << "" << minor;
        QTest::newRow("recorded, same") << "2.0.1.0"
                                        << "2.0.1.0" << no;
        QTest::newRow("recorded, contained") << "12.0.1.0"
                                             << "2.0.1.0" << no;
        QTest::newRow("recorded short, contained") << "2.0.9.0"
                                                   << "2.0" << no;
        // The blanks have to be trimmed from the record first, or it would not be found in the
        // offered text and the update would be offered again.
        QTest::newRow("recorded with blanks") << "2.1.0.0"
                                              << " 2.1.0.0 " << no;
        QTest::newRow("recorded, newer offered") << "2.2.0.0"
                                                 << "2.1.0.0" << minor;
        QTest::newRow("web page") << "<html><body>"
                                  << "" << no;
        // The leading 3 would make this a major update if the form of the text were not checked
        // first; the next row shows the same for a missing number.
        QTest::newRow("digit then junk") << "3abc"
                                         << "" << no;
        QTest::newRow("three numbers") << "3.0.0"
                                       << "" << no;
        // The form is right and the 3 is higher, but the text does not fit a version field and is
        // refused instead of being cut.
        QTest::newRow("longer than a field") << "3.0.0.000000000000000000000000000"
                                             << "" << no;
        QTest::newRow("empty") << ""
                               << "" << no;
    }
    void versionRule() {
        QFETCH(QString, text);
        QFETCH(QString, recorded);
        QFETCH(int, kind);
        QCOMPARE(int(QCheckUpdate::Compare(text, recorded)), kind);
    }

    // A field written again holds nothing of its earlier, longer text.
    void updateFieldsOverwriteWhole() {
        kupdate::SetUpdateField(softwareUpdate.version, "2.0.0.1000000000000000000000000000000");
        // The field has 32 bytes: 31 characters of the long text and the terminating zero.
        QCOMPARE(kupdate::UpdateFieldText(softwareUpdate.version).size(), 31);
        kupdate::SetUpdateField(softwareUpdate.version, "3.0.0.0");
        // The language fills the rest of this array with zeros, so comparing all 32 bytes proves
        // that the tail of the longer text is gone and not just cut off by a terminator.
        char expected[32] = "3.0.0.0";
        QCOMPARE(std::memcmp(softwareUpdate.version, expected, 32), 0);
    }

    void noUpdate_data() {
        QTest::addColumn<QByteArray>("versionText");
        QTest::addColumn<QString>("recorded");
        // The version is the first line without the blanks and the carriage return around it; the
        // notes in the second line don't count.
        QTest::newRow("own version, blanks and CR after it") << QByteArray("2.0.0.0 \r\nnotes\n") << "";
        QTest::newRow("the recorded version") << QByteArray("2.1.0.0\n") << "2.1.0.0";
        QTest::newRow("a web page") << QByteArray("<html>moved</html>\n") << "";
        // The first line alone would be a major update. The answer is refused for its length, so a
        // good beginning is not enough.
        QTest::newRow("a newer version, then more than a version text holds")
            << QByteArray("3.0.0.0\n") + QByteArray(64 * 1024, 'x') << "";
    }
    void noUpdate() {
        QFETCH(QByteArray, versionText);
        QFETCH(QString, recorded);
        Machine m;
        // The temporary QSettings writes its value when it is destroyed at the end of this
        // statement, before the check reads it.
        QSettings("apple", "VelmoraKestrune.db").setValue("VNo", recorded);
        // The archive route is empty because these rows must never get as far as a download.
        m.offer(versionText, Route());
        PreferencesDialog prefs;
        prefs.show();
        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() {
                QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
                // Looked up after the click, which starts the check. Qt calls slots in the order
                // they were connected, so the sheet's own box comes before the spy notices the
                // signal.
                auto *check = prefs.findChild<QCheckUpdate *>();
                QSignalSpy answered(check, &QCheckUpdate::NoUpdates); // connected after the sheet's box
                answered.wait(kFlowTimeoutMs);
            },
            QMessageBox::Ok);
        // Comparing the whole list also makes sure that the message comes once and that no other
        // box appears with it.
        QCOMPARE(boxes, QStringList({kNoUpdates}));
        QVERIFY(!shown<QUpdateOffer>());
        QVERIFY(!UpdateVersionAvailable);
    }

    // Offered, accepted, downloaded, verified, installed; OK records the version and quits.
    //
    // The update replaces the bundle the program runs from, at its own path and whatever its
    // name, so that the next start runs the new version; OK records the version only when that
    // bundle is the new one.
    void acceptedUpdate_data() {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("major");
        QTest::addColumn<QString>("bundleName");
        QTest::addColumn<bool>("replacedBeforeOk"); // the old bundle is put back before OK
        QTest::newRow("minor") << QByteArray("2.1.0.0") << false << "VelmoraKestrune.app" << false;
        QTest::newRow("major") << QByteArray("3.0.0.0") << true << "VelmoraKestrune.app" << false;
        // The archive still holds VelmoraKestrune.app, so the new bundle has to take over the name
        // of the installed one, blank included.
        QTest::newRow("installed under another name")
            << QByteArray("2.1.0.0") << false << "Velmora Kestrune.app" << false;
        QTest::newRow("old bundle back before OK")
            << QByteArray("2.1.0.0") << false << "VelmoraKestrune.app" << true;
    }
    // Goes through the steps by hand instead of using runUpdate, so that it can look at the offer,
    // the finished dialog and the disk between them.
    void acceptedUpdate() {
        QFETCH(QByteArray, version);
        QFETCH(bool, major);
        QFETCH(QString, bundleName);
        QFETCH(bool, replacedBeforeOk);
        Machine m(bundleName);
        // This path is fixed before the update. The same path must lead to the new program
        // afterwards, because that is what the next start runs.
        const QString running = QDownloadApp::s_strExecutableFolder + "/VelmoraKestrune";
        QCOMPARE(readFile(running), QByteArray("program 2.0.0.0"));
        QString release;
        Route archive;
        archive.body = m.release(&m.key, {}, &release, version);
        m.offer(version + "\n", archive);
        const QString rootRecord =
            kplatform::hostPath("/private/var/root/Library/Preferences/com.apple.VelmoraKestrune.db.plist");
        // An old record placed under the test's host root. A recorded update has to remove it;
        // when nothing is recorded it has to stay.
        QVERIFY(writeFile(rootRecord, "old record"));

        PreferencesDialog prefs;
        prefs.show();
        QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown<QUpdateOffer>(), kFlowTimeoutMs);
        QUpdateOffer *offer = shown<QUpdateOffer>();
        QCOMPARE(qobject_cast<QMajorUpdate *>(offer) != nullptr, major);
        // The check has filled these fields before the offer is accepted; the record written by OK
        // is compared with the same values at the end.
        QCOMPARE(QString(softwareUpdate.type), QString(major ? "Major" : "Minor"));
        QCOMPARE(QString(softwareUpdate.version), QString(version));
        QCOMPARE(QString(softwareUpdate.label), QString(major ? "Major Update" : "Minor Update"));
        QPushButton *accept = major ? static_cast<QMajorUpdate *>(offer)->ui.UpdateButton
                                    : static_cast<QShowUpdate *>(offer)->ui.UpdateButton;
        QCOMPARE(accept->text(), QString(major ? "Install" : "Update"));
        QTest::mouseClick(accept, Qt::LeftButton);
        QVERIFY(!offer->isVisible());
        QDownloadApp *download = shown<QDownloadApp>();
        QVERIFY(download);
        QVERIFY(!QFile::exists(kplatform::hostPath(VersionTxtPath))); // the download deletes it
        QVERIFY(downloadEnded(download));
        QVERIFY2(download->ui.OkButton->isVisible(), qPrintable(download->ui.DownLoadProgressLabel->text()));
        QVERIFY(download->ui.RestartLabel->isVisible());
        QVERIFY(download->ui.RestartLabel->text().contains("Update successfully installed"));
        shot(download, QStringLiteral("update-installed-%1").arg(QTest::currentDataTag()));
        QVERIFY(!download->ui.ExeDownLoadProgressBar->isVisible());
        QVERIFY(!download->ui.CancelButton->isVisible());

        // The new bundle is in place of the running one, the program a restart would run is the
        // new one, and nothing of the transfer is left behind.
        QCOMPARE(snapshot(m.installed), snapshot(release));
        // Just one entry may remain, under the installed name: neither a copied new bundle nor the
        // old one may be left beside it.
        QCOMPARE(QDir(m.apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({bundleName}));
        QCOMPARE(readFile(running), "program " + version);
        QVERIFY(m.updateFolderClean());
        QCOMPARE(download->BundlePath(), m.installed);
        QVERIFY(versionRecord("VNo").isEmpty()); // recorded only by OK
        if (replacedBeforeOk) {
            QVERIFY(QDir(m.installed).removeRecursively());
            makeBundle(m.apps, bundleName, "2.0.0.0", m.plistKeys(), &m.key);
        }

        // After an install the dialog ignores Escape, so the user can't pass by the OK that
        // records the version.
        QTest::keyClick(download, Qt::Key_Escape);
        QVERIFY(download->isVisible());

        // OK records the update and ends the event loop with status 0.
        QTimer::singleShot(0, download,
                           [download]() { QTest::mouseClick(download->ui.OkButton, Qt::LeftButton); });
        // If OK does not end the event loop, this timer ends it with status 1, so the comparison
        // below fails instead of the test hanging.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, []() { QCoreApplication::exit(1); });
        guard.start(kFlowTimeoutMs);
        // The click was queued with a timer because a request to quit has no effect before exec()
        // is running.
        QCOMPARE(QCoreApplication::exec(), 0);
        // The program still quits with status 0, but it records no version and leaves the old
        // record alone.
        if (replacedBeforeOk) {
            QVERIFY(versionRecord("VNo").isEmpty());
            QVERIFY(QFile::exists(rootRecord));
            return;
        }
        QCOMPARE(versionRecord("VInfoType"), QString(major ? "Major" : "Minor"));
        QCOMPARE(versionRecord("VNo"), QString(version));
        QCOMPARE(versionRecord("VUpdate"), QString(major ? "Major Update" : "Minor Update"));
        QVERIFY(!QFile::exists(rootRecord));
    }

    // A response without a length and a redirect still end in an installed update.
    void transferVariants_data() {
        QTest::addColumn<QString>("variant");
        QTest::newRow("no Content-Length") << "no length";
        QTest::newRow("redirect") << "redirect";
    }
    void transferVariants() {
        QFETCH(QString, variant);
        Machine m;
        QString release;
        Route archive;
        archive.body = m.release(&m.key, {}, &release);
        if (variant == "no length") {
            // Leaves out the Content-Length header, so the dialog can't know the total before the
            // transfer ends.
            archive.length = Route::None;
        } else {
            m.server.setRoute("/moved/VelmoraKestrune.zip", archive);
            // Starts again from a default route, so that the redirect at the usual path carries a
            // location and no archive data.
            archive = Route();
            archive.status = 302;
            archive.reason = "Found";
            archive.location = m.server.url("/moved/VelmoraKestrune.zip").toLatin1();
        }
        m.offer("2.1.0.0\n", archive);

        PreferencesDialog prefs;
        prefs.show();
        QDownloadApp *download = checkAndAccept(prefs);
        QVERIFY(download);
        QVERIFY(downloadEnded(download));
        QVERIFY2(download->ui.OkButton->isVisible(), qPrintable(download->ui.DownLoadProgressLabel->text()));
        QCOMPARE(snapshot(m.installed), snapshot(release));

        const QString last = download->ui.TimeElapsedLabel->text();
        // The two blanks after "of" and the one at the end belong to the label. The groups are the
        // seconds, the megabytes received and the total.
        const QRegularExpression timeText(
            "^Time Elapsed: (\\d+) sec \\((\\d+\\.\\d\\d) MB of  (\\d+\\.\\d\\d) MB copied\\) $");
        QVERIFY2(timeText.match(last).hasMatch(), qPrintable(last));
        if (variant == "no length") {
            // With a maximum of 0 a QProgressBar shows that it is busy and no percentage, which
            // fits a total that is not known; the label gives it as 0.00.
            QCOMPARE(download->ui.ExeDownLoadProgressBar->maximum(), 0);
            QCOMPARE(timeText.match(last).captured(3), QString("0.00"));
        } else {
            QVERIFY(m.server.requests.contains("/moved/VelmoraKestrune.zip"));
        }
    }

    // A slow server: the archive comes in pieces the test sends, on a clock the test sets. The
    // time text follows the bytes received; the rate, counted in whole megabytes, shows once one
    // has arrived after the first second, and a rate that rounds to 0 leaves the last one shown.
    void slowServerProgress() {
        Machine m;
        // The clock reads this variable by reference, so assigning to it moves the time of the
        // transfer without any real waiting.
        qint64 now = 0;
        kupdate::setTransferClock([&now]() { return now; });
        kupdate::downloadTransferLimits().minBytesPerSecond = 0; // the clock jumps far below
        QString release;
        Route archive;
        // The nine pieces of the steps below make 2.25 MB. The noise alone is about 2.44 MB, so
        // the transfer is still open after the last step.
        archive.body = m.release(&m.key, withNoise(2500 * 1024), &release);
        archive.chunk = 256 * 1024;
        m.offer("2.1.0.0\n", archive);
        const qint64 total = archive.body.size();
        const QString totalMb = QString::number(total / 1048576.0, 'f', 2);

        PreferencesDialog prefs;
        prefs.show();
        QDownloadApp *download = checkAndAccept(prefs);
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(m.server.requests.contains(kArchivePath), kFlowTimeoutMs);
        // At 900 ms the first second is not over, and at 2000 ms only 0.75 MB has come, so no rate
        // shows. At 4000 ms 2 MB in 4 s give 512 KB/sec. At 2100 s the 2.25 MB count as 2, and
        // 2048 KB over 2100 s round down to 0, so 512 stays.
        const struct {
            qint64 clockMs;
            int pieces;
            const char *timeText;
            const char *rateText;
        } steps[] = {
            {900, 2, "Time Elapsed: 0 sec (0.50 MB of  %1 MB copied) ", ""},
            {2000, 1, "Time Elapsed: 2 sec (0.75 MB of  %1 MB copied) ", ""},
            {4000, 5, "Time Elapsed: 4 sec (2.00 MB of  %1 MB copied) ", "Transfer Rate: 512 KB/sec "},
            {2100000, 1, "Time Elapsed: 2100 sec (2.25 MB of  %1 MB copied) ", "Transfer Rate: 512 KB/sec "},
        };
        for (const auto &step : steps) {
            // The clock moves before the pieces are sent, so that their arrival is judged at the
            // new time.
            now = step.clockMs;
            m.server.sendChunks(kArchivePath, step.pieces);
            const qint64 sent = m.server.bodyBytesSent(kArchivePath);
            // The labels are compared only once the bar has reached the bytes sent, since the data
            // arrives through the event loop.
            QTRY_COMPARE_WITH_TIMEOUT(qint64(download->ui.ExeDownLoadProgressBar->value()), sent,
                                      kFlowTimeoutMs);
            QCOMPARE(qint64(download->ui.ExeDownLoadProgressBar->maximum()), total);
            QCOMPARE(download->ui.TimeElapsedLabel->text(), QString(step.timeText).arg(totalMb));
            QCOMPARE(download->ui.TransferRateLabel->text(), QString(step.rateText));
            if (step.clockMs == 4000)
                shot(download, "update-downloading");
        }
        // More pieces than are left, so that the rest of the archive goes out in one call.
        m.server.sendChunks(kArchivePath, 100);
        QVERIFY(downloadEnded(download));
        QVERIFY2(download->ui.OkButton->isVisible(), qPrintable(download->ui.DownLoadProgressLabel->text()));
        // Both %1 are replaced by the one arg() call: at the end the received size equals the
        // total. The time stays at 2100 because the clock no longer moves.
        QCOMPARE(download->ui.TimeElapsedLabel->text(),
                 QString("Time Elapsed: 2100 sec (%1 MB of  %1 MB copied) ").arg(totalMb));
        QCOMPARE(snapshot(m.installed), snapshot(release));
    }

    // The check and the download end as failed once the transfer outlasts its deadline or falls
    // below its minimum rate, whatever the server still means to send; nothing is installed.
    // The limits are set small and the transfer clock is the test's.
    void transferLimits_data() {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("reason");
        // The 5 seconds and the 1 kB in these texts come from the limits of 5000 ms and 1024 bytes
        // a second that the test sets.
        const QString deadline = "The transfer did not end within 5 seconds.";
        const QString rate = "The transfer was slower than 1 kB a second.";
        QTest::newRow("check, deadline") << "check"
                                         << "deadline" << deadline;
        QTest::newRow("check, rate") << "check"
                                     << "rate" << rate;
        QTest::newRow("download, deadline") << "download"
                                            << "deadline" << deadline;
        QTest::newRow("download, rate") << "download"
                                        << "rate" << rate;
    }
    void transferLimits() {
        QFETCH(QString, stage);
        QFETCH(QString, limit);
        QFETCH(QString, reason);
        const bool check = stage == "check";
        Machine m;
        qint64 now = 0;
        // The limits set next keep the two causes apart: the deadline of 5000 ms comes with a
        // minimum rate of 0, and the minimum of 1024 bytes a second with a deadline of one hour.
        kupdate::setTransferClock([&now]() { return now; });
        (check ? kupdate::checkTransferLimits() : kupdate::downloadTransferLimits()) =
            limit == "deadline" ? kupdate::TransferLimits{5000, 0, 1000}
                                : kupdate::TransferLimits{3600000, 1024, 10000};
        Route archive;
        archive.body = m.release(&m.key, withNoise(64 * 1024));
        // The text has 3008 bytes, sent in pieces of 1024. The first piece already holds the whole
        // version line, so an offer made from an unfinished answer would show up.
        Route text = textRoute("2.1.0.0\n" + QByteArray(3000, '#'));
        (check ? text : archive).chunk = 1024;
        m.server.setRoute(kTextPath, text);
        m.server.setRoute(kArchivePath, archive);
        const QByteArray path = check ? kTextPath : kArchivePath;
        const qint64 size = (check ? text : archive).body.size();

        PreferencesDialog prefs;
        prefs.show();
        QDownloadApp *download = nullptr;
        if (check) {
            QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
        } else {
            download = checkAndAccept(prefs);
            QVERIFY(download);
        }
        QTRY_VERIFY_WITH_TIMEOUT(m.server.requests.contains(path), kFlowTimeoutMs);
        auto *checker = prefs.findChild<QCheckUpdate *>();
        // The guard is a child of the object that runs the transfer, so the check and the download
        // each have their own.
        auto *guard = check ? checker->findChild<kupdate::TransferGuard *>()
                            : download->findChild<kupdate::TransferGuard *>();
        QVERIFY(guard);
        auto running = [&]() {
            // A running check is recognized by the network reply it owns, a running download by
            // its status line.
            return check ? !checker->findChildren<QNetworkReply *>().isEmpty()
                         : download->ui.DownLoadProgressLabel->text() == "Downloading under progress...";
        };
        // The guard has looked at the transfer at the clock's present time.
        auto judged = [&](qint64 at) {
            // The clock is set first and then a real tick of the guard's timer is awaited; without
            // the tick the guard might not have seen the new time yet.
            now = at;
            return apptest::waitForTimerTicks(guard, 1, kFlowTimeoutMs);
        };
        // Something arrives (the download shows it in its bar), and the transfer goes on until
        // the limit is reached: for the download's rate, 11 KB in the first 10 s are enough, and
        // the next 10 s bring nothing.
        const bool twoWindows = !check && limit == "rate";
        // 11 pieces are 11264 bytes, just above the 10240 that 10 seconds at 1024 bytes a second
        // ask for. A single piece of 1024 falls short of that.
        m.server.sendChunks(path, twoWindows ? 11 : 1);
        if (!check)
            QTRY_COMPARE_WITH_TIMEOUT(qint64(download->ui.ExeDownLoadProgressBar->value()),
                                      m.server.bodyBytesSent(path), kFlowTimeoutMs);
        // The deadline strikes at 5000 ms. The check's single piece is too slow at the end of the
        // first 10 seconds, the download only at the end of the second, empty 10 seconds.
        const qint64 end = limit == "deadline" ? 5000 : twoWindows ? 20000 : 10000;
        if (twoWindows)
            QVERIFY(judged(10000));
        // One millisecond before the limit the transfer must still be running, which pins down the
        // moment at which it ends.
        QVERIFY(judged(end - 1));
        QVERIFY(running());

        // Created before the clock reaches the limit, so that the signal can't be missed.
        QSignalSpy failed(checker, &QCheckUpdate::CheckFailed);
        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() { now = end; }, QMessageBox::Ok,
            [&]() {
                return check ? failed.count() > 0
                             : download->ui.DownLoadProgressLabel->text() != "Downloading under progress...";
            });
        // Part of the body was never sent, so it was the limit that ended the transfer and not the
        // end of the data.
        QVERIFY(m.server.bodyBytesSent(path) < size);
        if (check) {
            QCOMPARE(boxes, QStringList({"The check for updates could not be completed. " + reason}));
            QVERIFY(!shown<QUpdateOffer>());
            QVERIFY(!QFile::exists(checker->LocalFilePath()));
        } else {
            QCOMPARE(download->ui.DownLoadProgressLabel->text(), "Failed: " + reason);
            QCOMPARE(boxes, QStringList({download->ui.DownLoadProgressLabel->text()}));
            QVERIFY(!download->ui.ExeDownLoadProgressBar->isVisible());
            // Waits for the folder to become empty, because the partial archive may go a little
            // after the message appears.
            QTRY_VERIFY(m.updateFolderClean());
            QVERIFY(closesAfterFailure(download, false));
        }
        QVERIFY(m.untouched());
        QVERIFY(versionRecord("VNo").isEmpty());
    }

    // Cancel ends a download that is under way: the dialog closes, the partial archive goes, and
    // nothing is installed, whatever the server sends after. Escape alone does not cancel.
    void cancelDownload() {
        Machine m;
        Route archive;
        archive.body = m.release(&m.key, withNoise(64 * 1024));
        // Two pieces of 4096 bytes give the 8192 that the progress bar is expected to show.
        archive.chunk = 4096;
        m.offer("2.1.0.0\n", archive);
        PreferencesDialog prefs;
        prefs.show();
        QDownloadApp *download = checkAndAccept(prefs);
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(m.server.requests.contains(kArchivePath), kFlowTimeoutMs);
        m.server.sendChunks(kArchivePath, 2);
        QTRY_COMPARE_WITH_TIMEOUT(download->ui.ExeDownLoadProgressBar->value(), 8192, kFlowTimeoutMs);
        QVERIFY(!m.updateFolderClean()); // the partial archive
        QCOMPARE(download->ui.CancelButton->text(), QString("Cancel"));
        QTest::keyClick(download, Qt::Key_Escape);
        QVERIFY(download->isVisible());

        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() {
                // The cancel runs where any message box would be collected: stopping on request is
                // not a failure and must not raise one. The server sends the rest afterwards, and
                // the wait lasts until the dialog has no network reply left.
                QTest::mouseClick(download->ui.CancelButton, Qt::LeftButton);
                m.server.sendChunks(kArchivePath, 1000);
            },
            QMessageBox::Ok, [&]() { return download->findChildren<QNetworkReply *>().isEmpty(); });
        QVERIFY(boxes.isEmpty());
        QVERIFY(!download->isVisible());
        QVERIFY(!download->ui.OkButton->isVisible());
        QVERIFY(m.updateFolderClean());
        QVERIFY(m.untouched());
        QVERIFY(versionRecord("VNo").isEmpty());
    }

    // A check that could not reach the server says so when the user asked for it, with the
    // reason, and never that there is no update; a scheduled one stays silent.
    void checkFails_data() {
        // A manual and a scheduled check fail in the same way here; they differ only in whether
        // the user is told.
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("box"); // empty: none
        QTest::newRow("closed port, manual")
            << true
            << "The check for updates could not be completed. The update server "
               "could not be reached (Connection refused).";
        QTest::newRow("closed port, scheduled") << false << "";
    }
    void checkFails() {
        QFETCH(bool, manual);
        QFETCH(QString, box);
        Machine m;
        // Closed only after the Machine was made, so the installed plist names an address that was
        // valid and now refuses connections.
        m.server.close();
        UpdateVersionAvailable = true; // an earlier check found an update
        // An interval has to be set for OnCheckUpdateInitially() to start a scheduled check; the
        // manual row does not depend on it.
        QSettings("velmora", "TolvanePreferences").setValue("UpdateInterval", "Daily");
        PreferencesDialog prefs;
        prefs.show();
        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() {
                if (manual)
                    QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
                else
                    prefs.OnCheckUpdateInitially();
                // The check object can be looked up only after the check has started. The spy
                // therefore relies on the failure arriving later, from the event loop.
                QSignalSpy failed(prefs.findChild<QCheckUpdate *>(), &QCheckUpdate::CheckFailed);
                failed.wait(kFlowTimeoutMs);
            },
            QMessageBox::Ok);
        QCOMPARE(boxes, box.isEmpty() ? QStringList() : QStringList({box}));
        // The flag was set by hand above, so the failed check must have cleared it instead of
        // leaving the old answer.
        QVERIFY(!UpdateVersionAvailable);
        QVERIFY(!shown<QUpdateOffer>());
    }

    // Transfers that fail leave the installed bundle alone and remove the partial archive.
    void failedTransfer_data() {
        // The status is compared as a beginning, since details may follow it. The last column says
        // whether a message box repeats the failure: a transfer that breaks off shows it in the
        // status line alone.
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("box");
        QTest::newRow("404") << "404"
                             << "Failed: Not Found" << true;
        QTest::newRow("truncated") << "truncated"
                                   << "Failed: The transfer broke off" << false;
        QTest::newRow("redirect to another scheme") << "file redirect"
                                                    << "Failed: The transfer broke off" << false;
        QTest::newRow("larger than the bound") << "too large"
                                               << "Failed: The update archive is larger than" << true;
    }
    void failedTransfer() {
        QFETCH(QString, variant);
        QFETCH(QString, status);
        QFETCH(bool, box);
        Machine m;
        Route archive;
        archive.body = m.release(&m.key);
        if (variant == "404") {
            archive.status = 404;
            archive.reason = "Not Found";
            // The error page is a complete answer with a body, which must not be taken for an
            // archive.
            archive.body = "<html>gone</html>";
        } else if (variant == "truncated") {
            // The announced length is greater than what is sent, so the end of the data comes too
            // early.
            archive.length = Route::Longer;
        } else if (variant == "file redirect") {
            archive.status = 301;
            archive.reason = "Moved";
            archive.location = "file:///etc/hostname";
        } else {
            // One byte less than the archive has, the smallest excess there is. The same limit
            // also bounds the unpacked size.
            kupdate::updateLimits().maxBytes = archive.body.size() - 1;
        }
        m.offer("2.1.0.0\n", archive);
        PreferencesDialog prefs;
        QStringList boxes;
        QDownloadApp *download = runUpdate(prefs, &boxes);
        QVERIFY(download);
        QVERIFY2(download->ui.DownLoadProgressLabel->text().startsWith(status),
                 qPrintable(download->ui.DownLoadProgressLabel->text()));
        QCOMPARE(boxes.size(), box ? 1 : 0);
        if (box)
            QCOMPARE(boxes.first(), download->ui.DownLoadProgressLabel->text());
        QVERIFY(!download->ui.ExeDownLoadProgressBar->isVisible());
        QVERIFY(!download->ui.OkButton->isVisible());
        // The time label is set back to a single blank, so no figures of the failed transfer stay
        // on the screen.
        QCOMPARE(download->ui.TimeElapsedLabel->text(), QString(" "));
        QTRY_VERIFY2(m.updateFolderClean(),
                     qPrintable(QDir(kupdate::UpdateFolderPath())
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                    .join(",")));
        QVERIFY(m.untouched());
        QVERIFY(versionRecord("VNo").isEmpty());
        QVERIFY(closesAfterFailure(download, true));
    }

    // Bundles that must not be installed: each is refused with "Failed: " and its reason, and the
    // installed bundle stays byte for byte as it was. A signed bundle must be the offered version
    // and newer than the installed one, so that an older signed release can't be replayed.
    void refusedBundle_data() {
        // Each reason is compared as the beginning of the status line, and the message box has to
        // repeat the whole line.
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unsigned") << "unsigned"
                                  << "Failed: The new version carries no signature.";
        QTest::newRow("tampered") << "tampered"
                                  << "Failed: The new version has "
                                     "Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune "
                                     "changed since it was signed.";
        QTest::newRow("another key")
            << "wrong key"
            << "Failed: The new version has a signature that was not made with the publisher's key.";
        QTest::newRow("path traversal")
            << "traversal"
            << "Failed: The update archive holds \"VelmoraKestrune.app/../../evil\"";
        QTest::newRow("link escape") << "link escape"
                                     << "Failed: The update archive holds the link "
                                        "VelmoraKestrune.app/Contents/Resources/escape, which points outside";
        QTest::newRow("oversize") << "oversize"
                                  << "Failed: The update archive unpacks to more than 1 MB.";
        QTest::newRow("another bundle name") << "renamed"
                                             << "Failed: The update archive holds \"Kestrune.app";
        // The installed bundle is verified as well, so a new bundle that is in order does not help
        // when the old one is not.
        QTest::newRow("installed bundle not signed") << "installed unsigned"
                                                     << "Failed: The installed version carries no signature";
        // The program's bytes are unchanged; the added mode bit alone makes the signed list
        // disagree.
        QTest::newRow("setuid added after signing")
            << "setuid"
            << "Failed: The new version has "
               "Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune "
               "changed since it was signed.";
        // These two bundles carry a valid signature. They are refused because their own version is
        // not the one the user accepted, whether it is lower or higher.
        QTest::newRow("older release offered as newer")
            << "1.0.0.0"
            << "Failed: The new version is 1.0.0.0, not the offered 2.1.0.0.";
        QTest::newRow("newer release than offered")
            << "3.0.0.0"
            << "Failed: The new version is 3.0.0.0, not the offered 2.1.0.0.";
        // The offer still appears, because the check compares with the version compiled into the
        // program. The install step reads the version of the installed bundle and stops there.
        QTest::newRow("offered, older than installed")
            << "installed 2.5.0.0"
            << "Failed: The new version 2.1.0.0 is not newer than the installed 2.5.0.0.";
        QTest::newRow("offered, same as installed")
            << "installed 2.1.0.0"
            << "Failed: The new version 2.1.0.0 is not newer than the installed 2.1.0.0.";
        QTest::newRow("no version of its own") << "no version"
                                               << "Failed: The new version names no version of its own.";
    }
    void refusedBundle() {
        QFETCH(QString, variant);
        QFETCH(QString, reason);
        // "installed " has 10 characters, so mid(10) leaves the version, as 2.5.0.0. "installed
        // unsigned" does not match because of the 2 and gets the usual 2.0.0.0.
        Machine m("VelmoraKestrune.app", variant.startsWith("installed 2") ? variant.mid(10) : "2.0.0.0");
        const KeyPair other = makeKey();
        Route archive;
        if (variant.startsWith("installed 2")) {
            archive.body = m.release(&m.key);
        } else if (variant.front().isDigit() || variant == "no version") {
            // For these rows the variant itself is the version of the release, or an empty one for
            // "no version"; the offer further down stays at 2.1.0.0.
            archive.body = m.release(&m.key, {}, nullptr, variant == "no version" ? "" : variant);
        } else if (variant == "unsigned") {
            archive.body = m.release(nullptr);
        } else if (variant == "tampered" || variant == "setuid") {
            QString bundle;
            // The returned archive is dropped. Only the signed bundle on disk is wanted, which is
            // altered after signing and then zipped again.
            m.release(&m.key, {}, &bundle);
            const QString program = programFolder(bundle) + "/VelmoraKestrune";
            if (variant == "setuid")
                QVERIFY(::chmod(QFile::encodeName(program).constData(), 04755) == 0);
            else
                writeFile(program, "program 6.6.6.6", 0755);
            zipWithTool(QFileInfo(bundle).path(), "VelmoraKestrune.app", m.dir.path() + "/t.zip");
            archive.body = readFile(m.dir.path() + "/t.zip");
        } else if (variant == "wrong key") {
            archive.body = m.release(&other);
        } else if (variant == "traversal" || variant == "link escape" || variant == "renamed") {
            QString bundle;
            m.release(&m.key, {}, &bundle);
            // The bundle inside is signed correctly; what is wrong is the archive around it, so
            // the archive is put together entry by entry.
            ZipWriter zip;
            zip.addTree(bundle, variant == "renamed" ? "Kestrune.app/" : "VelmoraKestrune.app/");
            // The extra name climbs one level above the unpacking folder. The link in
            // Contents/Resources needs three steps up to reach that folder, so its four steps
            // leave it as well.
            if (variant == "traversal")
                zip.addFile("VelmoraKestrune.app/../../evil", "x");
            else if (variant == "link escape")
                zip.addLink("VelmoraKestrune.app/Contents/Resources/escape", "../../../../etc");
            zip.save(m.dir.path() + "/crafted.zip");
            archive.body = readFile(m.dir.path() + "/crafted.zip");
        } else if (variant == "oversize") {
            // This limit bounds the download too. Three megabytes of zeros shrink to a few
            // kilobytes, so the archive arrives and only its unpacked size breaks the limit.
            kupdate::updateLimits().maxBytes = 1 << 20;
            archive.body = m.release(&m.key, [](const QString &bundle) {
                writeFile(bundle + "/Contents/Resources/zeros.bin", QByteArray(3 << 20, '\0'));
            });
        } else if (variant == "installed unsigned") {
            archive.body = m.release(&m.key);
            QFile::remove(m.installed + "/" + kupdate::kSignaturePath);
            // The signature was removed by the test itself, so the state to be preserved is the
            // one after that.
            m.before = snapshot(m.apps);
        }
        m.offer("2.1.0.0\n", archive);
        PreferencesDialog prefs;
        QStringList boxes;
        QDownloadApp *download = runUpdate(prefs, &boxes);
        QVERIFY(download);
        const QString text = download->ui.DownLoadProgressLabel->text();
        QVERIFY2(text.startsWith(reason), qPrintable(text));
        QVERIFY(download->ui.DownLoadProgressLabel->isVisible());
        QCOMPARE(boxes, QStringList({text}));
        shot(download, QStringLiteral("update-refused-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(!download->ui.OkButton->isVisible());
        QVERIFY(!download->ui.RestartLabel->isVisible());
        QVERIFY(m.untouched());
        QVERIFY(m.updateFolderClean());
        QVERIFY(!QFile::exists(m.dir.path() + "/evil") &&
                !QFile::exists(kplatform::hostPath("/var/tmp/evil")));
        QVERIFY(versionRecord("VNo").isEmpty());
        QVERIFY(closesAfterFailure(download, false));
    }

    // The copy into place fails part way: the old bundle is back and nothing is left beside it.
    void copyFails_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file midway") << "copy"
                                       << "Failed: The new version could not be copied beside";
        QTest::newRow("moving the new bundle in") << "move in"
                                                  << "Failed: The new version could not be put in place";
        QTest::newRow("read-only folder") << "read-only"
                                          << "Failed: The new version could not be copied beside";
    }
    // The failures are caused in two ways: a hook that returns false makes the named install step
    // fail, and the last variant takes away the write permission of the folder.
    void copyFails() {
        QFETCH(QString, variant);
        QFETCH(QString, reason);
        if (variant == "read-only" && ::geteuid() == 0)
            QSKIP("permissions don't stop the superuser");
        Machine m;
        Route archive;
        archive.body = m.release(&m.key);
        m.offer("2.1.0.0\n", archive);
        int copied = 0;
        if (variant == "copy")
            kupdate::setInstallFaultHook([&](kupdate::InstallStep step, const QString &) {
                // Steps other than copying pass without being counted. The first five entries are
                // copied and the sixth fails, which leaves a partial copy to be removed.
                return step != kupdate::InstallStep::CopyEntry || ++copied < 6;
            });
        else if (variant == "move in") // where names can't be exchanged: the old one is moved aside first
            kupdate::setInstallFaultHook([](kupdate::InstallStep step, const QString &) {
                // With the exchange refused, the installer moves the old bundle aside and then
                // fails to move the new one in, so it has to bring the old one back.
                return step != kupdate::InstallStep::Exchange && step != kupdate::InstallStep::MoveNewIn;
            });
        else
            QFile::setPermissions(m.apps, QFile::ReadOwner | QFile::ExeOwner);
        PreferencesDialog prefs;
        QStringList boxes;
        QDownloadApp *download = runUpdate(prefs, &boxes);
        // Done before the first check, because a failed QVERIFY returns at once and would leave a
        // folder whose content can't be deleted.
        QFile::setPermissions(m.apps, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(download);
        const QString text = download->ui.DownLoadProgressLabel->text();
        QVERIFY2(text.startsWith(reason) && text.endsWith("The installed version was kept."),
                 qPrintable(text));
        QCOMPARE(boxes, QStringList({text}));
        if (variant == "copy")
            QCOMPARE(copied, 6);
        QVERIFY(m.untouched());
        QVERIFY(m.updateFolderClean());
    }

    // An install cut short between its two renames left the installed bundle beside its name:
    // the next install puts it back first, whether it then succeeds or fails.
    void leftoverOfAnInterruptedSwap_data() {
        QTest::addColumn<bool>("installs");
        QTest::newRow("the next install succeeds") << true;
        QTest::newRow("the next install fails") << false;
    }
    void leftoverOfAnInterruptedSwap() {
        QFETCH(bool, installs);
        Machine m;
        // The folder has to exist before the archive is written into it; in the other tests the
        // check and the download see to that.
        QVERIFY(kupdate::EnsureUpdateFolder());
        const QString archive = kupdate::UpdateFolderPath() + "VelmoraKestrune.zip";
        QVERIFY(writeFile(archive, m.release(&m.key)));
        // After this rename nothing is at the installed path any more, only the hidden name with
        // ".old-" and a suffix, as if the second rename had never happened.
        QVERIFY(QDir().rename(m.installed, m.apps + "/.VelmoraKestrune.app.old-Ab12Cd"));
        if (!installs)
            kupdate::setInstallFaultHook([](kupdate::InstallStep step, const QString &) {
                // The first entry already fails, so the install ends after the old bundle was put
                // back and before a new one is complete.
                return step != kupdate::InstallStep::CopyEntry;
            });
        // The program folder passed here does not exist at the moment of the call; it comes back
        // with the bundle that is restored first.
        const kupdate::InstallResult result =
            kupdate::InstallUpdate({kupdate::UpdateFolderPath(), archive, programFolder(m.installed),
                                    m.key.publicKey, "2.1.0.0", QCheckUpdate::kCurrentVersion});
        QVERIFY2(result.ok == installs, qPrintable(result.error));
        if (!installs) {
            QVERIFY2(result.error.endsWith("The installed version was kept."), qPrintable(result.error));
            // The snapshot was taken before the rename, so equality means that the bundle has its
            // own name again and the hidden one is gone.
            QVERIFY(m.untouched());
            return;
        }
        QCOMPARE(QDir(m.apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"VelmoraKestrune.app"});
        QCOMPARE(readFile(programFolder(m.installed) + "/VelmoraKestrune"), QByteArray("program 2.1.0.0"));
    }

    // Where the file system can exchange two names, the bundles swap in that one step: the old
    // one is never moved aside first, so the name is never empty.
    void swapInOneStep() {
        Machine m;
        QDir(m.dir.path()).mkpath("probe/a");
        QDir(m.dir.path()).mkpath("probe/b");
        // The probe lies in the same temporary folder as the Applications folder and so tells what
        // its file system can do. RENAME_EXCHANGE needs both names to exist, hence the two
        // folders.
        if (::renameat2(AT_FDCWD, QFile::encodeName(m.dir.path() + "/probe/a").constData(), AT_FDCWD,
                        QFile::encodeName(m.dir.path() + "/probe/b").constData(), RENAME_EXCHANGE) != 0)
            QSKIP("this file system can't exchange two names");
        QVERIFY(kupdate::EnsureUpdateFolder());
        const QString archive = kupdate::UpdateFolderPath() + "VelmoraKestrune.zip";
        QVERIFY(writeFile(archive, m.release(&m.key)));
        QList<kupdate::InstallStep> steps;
        // The hook only watches: it notes the steps that follow the copying and returns true, so
        // that nothing is made to fail.
        kupdate::setInstallFaultHook([&](kupdate::InstallStep step, const QString &) {
            if (step != kupdate::InstallStep::CopyEntry)
                steps << step;
            return true;
        });
        const kupdate::InstallResult result =
            kupdate::InstallUpdate({kupdate::UpdateFolderPath(), archive, programFolder(m.installed),
                                    m.key.publicKey, "2.1.0.0", QCheckUpdate::kCurrentVersion});
        QVERIFY2(result.ok, qPrintable(result.error));
        // The exchange must be the only step noted. A move aside would add another one, and for a
        // moment no bundle would have the installed name.
        QCOMPARE(steps, QList<kupdate::InstallStep>{kupdate::InstallStep::Exchange});
        QCOMPARE(QDir(m.apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"VelmoraKestrune.app"});
    }

    // An update folder replaced by a link after the check is refused before anything is
    // downloaded into it.
    void updateFolderIsLink() {
        Machine m;
        Route archive;
        archive.body = m.release(&m.key);
        m.offer("2.1.0.0\n", archive);
        PreferencesDialog prefs;
        prefs.show();
        QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
        // The link is put in place only after the offer has appeared, so the check has already
        // finished its work in the real folder.
        QTRY_VERIFY_WITH_TIMEOUT(shown<QShowUpdate>(), kFlowTimeoutMs);
        const QString folder = kupdate::UpdateFolderPath();
        const QString elsewhere = m.dir.path() + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir(folder).removeRecursively());
        // The path ends in a slash, which can't be part of the name of a new link; chopped(1)
        // removes it.
        QVERIFY(QFile::link(elsewhere, folder.chopped(1)));
        QDownloadApp *download = nullptr;
        const QStringList boxes = apptest::answerMessageBoxes(
            [&]() {
                QTest::mouseClick(shown<QShowUpdate>()->ui.UpdateButton, Qt::LeftButton);
                download = shown<QDownloadApp>();
                if (download && !downloadEnded(download))
                    qWarning("the download did not end");
            },
            QMessageBox::Ok);
        QVERIFY(download);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().contains("is a symbolic link"), qPrintable(boxes.first()));
        // The refusal has to come before the request: the server was never asked for the archive,
        // and the folder behind the link stayed empty.
        QVERIFY(!m.server.requests.contains("/updates/VelmoraKestrune.zip"));
        QVERIFY(QDir(elsewhere).isEmpty());
        QVERIFY(m.untouched());
    }

    // The offer dialogs: the version line as the server sent it, keys that don't close them,
    // and Cancel, which deletes the local version text and keeps the offer recorded.
    void offerDialog_data() {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("details");
        // The server's blanks are kept in the text. After "Kestrune" come one separating blank and
        // the two sent ones, and the blank after the version stays as well.
        QTest::newRow("minor") << QByteArray("  2.1.0.0 ")
                               << "New version details: \nUpdate: Kestrune   2.1.0.0 \n";
        QTest::newRow("major") << QByteArray("3.0.0.0")
                               << "New version details: \nUpdate: Velmora Kestrune 3.0.0.0\n";
    }
    void offerDialog() {
        QFETCH(QByteArray, version);
        QFETCH(QString, details);
        Machine m;
        // The line end is added here and must not show up in the details.
        m.offer(version + "\r\n", Route());
        PreferencesDialog prefs;
        prefs.show();
        QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown<QUpdateOffer>(), kFlowTimeoutMs);
        QUpdateOffer *offer = shown<QUpdateOffer>();
        QTextEdit *edit = nullptr;
        QPushButton *cancel = nullptr;
        if (auto *minor = qobject_cast<QShowUpdate *>(offer)) {
            edit = minor->ui.textEdit;
            cancel = minor->ui.CancelButton;
        } else {
            auto *major = static_cast<QMajorUpdate *>(offer);
            edit = major->ui.textEdit;
            cancel = major->ui.CancelButton;
            QVERIFY(major->ui.label_3->text().contains("will remove all old version files."));
        }
        QVERIFY2(edit->toPlainText().contains(details), qPrintable(edit->toPlainText()));
        shot(offer, QStringLiteral("update-offer-%1").arg(QTest::currentDataTag()));
        QCOMPARE(offer->size(), QSize(491, 366));
        QVERIFY(offer->isModal());
        // Escape would normally close a dialog and Return press its default button; here the offer
        // has to stay until one of its buttons is clicked.
        for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_A})
            QTest::keyClick(offer, Qt::Key(key));
        QVERIFY(offer->isVisible());
        QVERIFY(QFile::exists(kplatform::hostPath(VersionTxtPath)));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(!offer->isVisible());
        QVERIFY(!QFile::exists(kplatform::hostPath(VersionTxtPath)));
        // The recorded version is trimmed, unlike the text shown in the dialog, and it stays
        // recorded after Cancel.
        QCOMPARE(QString(softwareUpdate.version), QString(version.trimmed()));
        QVERIFY(UpdateVersionAvailable);
        QVERIFY(m.server.requests.count("/updates/VelmoraKestrune.zip") == 0);
    }

    // A manual check started while the scheduled one still waits takes its place: one answer.
    void manualCheckReplacesWaitingOne() {
        Machine m;
        Route held = textRoute("2.1.0.0\n");
        // Only the first request is held back, so the manual check that follows gets its answer
        // while the scheduled one still waits.
        held.holdFirst = true;
        m.server.setRoute("/updates/VelmoraKestrune.txt", held);
        {
            // The block ends the life of this object, which writes the setting before the sheet is
            // made and reads it.
            QSettings s("velmora", "TolvanePreferences");
            s.setValue("UpdateInterval", "Daily");
        }
        PreferencesDialog prefs;
        prefs.OnCheckUpdateInitially();
        // Waits until the scheduled request has reached the server. Otherwise the click could come
        // first and its request would be the one held back.
        QTRY_COMPARE_WITH_TIMEOUT(m.server.requests.size(), 1, kFlowTimeoutMs);
        prefs.show();
        QTest::mouseClick(prefs.ui.CheckUpdateButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown<QShowUpdate>(), kFlowTimeoutMs);
        // The late answer offers the same version. It must not bring up a second dialog.
        m.server.releaseHeld();
        QCoreApplication::processEvents();
        // Both checks were really started and still exist as children of the sheet, yet only one
        // of them led to an offer.
        QCOMPARE(prefs.findChildren<QCheckUpdate *>().size(), 2);
        QCOMPARE(prefs.findChildren<QShowUpdate *>().size(), 1);
    }
};

// Makes a QApplication, which the dialogs need; the core tests get along without one.
QTEST_MAIN(TestUpdateFlow)
#include "tst_update_flow.moc"
