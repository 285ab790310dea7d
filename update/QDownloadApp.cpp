// The download of the update archive and, once it is complete, its installation. Everything runs
// on the GUI thread: the client reports from the event loop, and the installation runs inside
// the finished handler.
#include "QDownloadApp.h"

#include "QCheckUpdate.h"
#include "QUpdateOffer.h"
#include "SafeUnzip.h"
#include "ShellFonts.h"
#include "UpdateHttp.h"
#include "UpdateInstaller.h"
#include "UpdateState.h"

#include "HostRoot.h"
#include "SafeTempDir.h"

#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>

#include <climits>

// Overrides the folder of the running program as the place given to the installer; while it is
// empty, applicationDirPath() is used.
QString QDownloadApp::s_strExecutableFolder;

namespace {
const char kRootVersionRecord[] = "/private/var/root/Library/Preferences/com.apple.VelmoraKestrune.db.plist";

QString tooLarge() {
    return QDownloadApp::tr("The update archive is larger than %1.")
        .arg(kupdate::SizeText(kupdate::updateLimits().maxBytes));
}
} // namespace

// Creating the dialog starts the download. init() comes first, so the buttons are connected before
// a transfer can report anything.
QDownloadApp::QDownloadApp(QWidget *parent) : QDialog(parent) {
    InitUpdateResources();
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    init();
    ConnectSignals();
}

QDownloadApp::~QDownloadApp() {
    if (m_pGuard)
        m_pGuard->stop();
    if (m_pReply) {
        // Without this, abort() would emit finished() and run the handler, with its labels and
        // messages, on a dialog that is being destroyed.
        m_pReply->disconnect(this);
        m_pReply->abort();
    }
    DiscardFile();
}

void QDownloadApp::init() {
    // OK and the restart text appear only after a successful installation.
    ui.OkButton->hide();
    ui.RestartLabel->hide();
    connect(ui.OkButton, &QPushButton::clicked, this, &QDownloadApp::OnOk);
    connect(ui.CancelButton, &QPushButton::clicked, this, &QDownloadApp::OnCancel);
}

void QDownloadApp::ConnectSignals() {
    m_pHttp = new QNetworkAccessManager(this);
    downloadExe();
}

void QDownloadApp::downloadExe() {
    kplatform::removeFileNoFollow(kplatform::hostPath(VersionTxtPath));
    const QUrl url = kupdate::UpdateUrl(kupdate::kArchiveName);
    ui.InfoLabel->setText(tr("Please wait as this process will take several ") +
                          tr("seconds to few minutes "));

    // A failure found before the transfer is shown once the dialog is up.
    auto failLater = [this](const QString &reason) {
        // With `this` as the context, the queued call is dropped if the dialog is deleted first.
        // FailTransfer() finds no reply then and goes straight to DiscardFile().
        QMetaObject::invokeMethod(
            this, [this, reason]() { FailTransfer(reason); }, Qt::QueuedConnection);
    };
    QString why;
    if (!kupdate::EnsureUpdateFolder(&why))
        return failLater(why);
    if (url.fileName().isEmpty() || !kupdate::IsUpdateScheme(url))
        return failLater(kupdate::NotAnUpdateLocationText(url));
    m_strFilePath = kupdate::UpdateFolderPath() + url.fileName();
    m_pFile = new QFile(m_strFilePath);
    if (!kplatform::openFileNoFollow(*m_pFile, QIODevice::WriteOnly | QIODevice::Truncate)) {
        // Deleted here and not through DiscardFile(), which would also remove whatever lies at the
        // path. With the pointer null, the later DiscardFile() does nothing.
        delete m_pFile;
        m_pFile = nullptr;
        return failLater(tr("The update can't be saved in the update folder."));
    }

    m_bHttpRequestAborted = false;
    m_pReply = m_pHttp->get(kupdate::UpdateRequest(url));
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &QDownloadApp::readResponseHeader);
    connect(m_pReply, &QNetworkReply::readyRead, this, &QDownloadApp::OnDataArrived);
    connect(m_pReply, &QNetworkReply::finished, this, &QDownloadApp::httpDownloadRequestFinished);
    m_pGuard = new kupdate::TransferGuard(kupdate::downloadTransferLimits(), this);
    connect(m_pGuard, &kupdate::TransferGuard::expired, this, &QDownloadApp::FailTransfer);
    m_pGuard->start();
}

void QDownloadApp::readResponseHeader() {
    const int status = kupdate::HttpStatus(m_pReply);
    if (status == 0 || kupdate::IsRedirectStatus(status) || m_bHttpRequestAborted)
        return;
    if (status == 200) {
        // The clock for elapsed time and rate starts with the 200 header, so connecting and
        // redirects are not counted.
        m_nDownloadStartMs = kupdate::transferClockMs();
        // A missing length reads as 0 and passes; OnDataArrived() then holds the limit against the
        // bytes that really arrive.
        const qint64 announced = m_pReply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > kupdate::updateLimits().maxBytes)
            FailTransfer(tooLarge());
        return;
    }
    // The server's own phrase is preferred, giving "Failed: Not Found". HTTP/2 carries no phrase,
    // so there a 404 shows as "HTTP status 404".
    QString reason = m_pReply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    if (reason.isEmpty())
        reason = tr("HTTP status %1").arg(status);
    FailTransfer(reason);
}

void QDownloadApp::OnDataArrived() {
    if (!m_pReply || m_bHttpRequestAborted || kupdate::HttpStatus(m_pReply) != 200 || !m_pFile)
        return;
    const QByteArray data = m_pReply->readAll();
    if (m_pGuard)
        m_pGuard->received(data.size());
    // Checked before writing, so the archive on disk does not grow past the limit; a file of
    // exactly maxBytes is accepted.
    if (m_pFile->size() + data.size() > kupdate::updateLimits().maxBytes)
        return FailTransfer(tooLarge());
    // A short write, as on a full disk, ends the transfer at once, so a truncated archive does not
    // reach the installer.
    if (m_pFile->write(data) != data.size())
        return FailTransfer(tr("The update can't be saved: %1.").arg(m_pFile->errorString()));
    // Every piece received is reported (the client's own progress reports are spaced out, and
    // its last one may come only with the end of the transfer).
    if (!data.isEmpty())
        updateDataReadProgress(m_pFile->size(),
                               m_pReply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
}

void QDownloadApp::updateDataReadProgress(qint64 done, qint64 total) {
    total = std::max<qint64>(total, 0); // no length in the response: no total
    ui.ExeDownLoadProgressBar->reset();
    // The bar counts in int, so both values are capped at 2147483647 instead of wrapping to a
    // negative number. A maximum of 0, for an unknown length, makes QProgressBar show a busy
    // indicator if its minimum is 0 too.
    ui.ExeDownLoadProgressBar->setMaximum(int(std::min<qint64>(total, INT_MAX)));
    ui.ExeDownLoadProgressBar->setValue(int(std::min<qint64>(done, INT_MAX)));
    const double mb = double(done) / 1048576.0, totalMb = double(total) / 1048576.0;
    const qint64 sec = m_nDownloadStartMs >= 0 ? (kupdate::transferClockMs() - m_nDownloadStartMs) / 1000 : 0;
    ui.TimeElapsedLabel->setText(tr("Time Elapsed: ") + QString::number(sec) + tr(" sec ") +
                                 QLatin1Char('(') + QString::number(mb, 'f', 2) + tr(" MB of  ") +
                                 QString::number(totalMb, 'f', 2) + tr(" MB copied) "));
    // Whole seconds are counted, so this holds for the first 999 ms; it also keeps the division
    // below from dividing by zero.
    if (sec == 0)
        return;
    // Whole megabytes are used: 10.5 MB after 4 s gives 10 * 1024 / 4 = 2560 KB/sec. Below 1 MB
    // the result is 0 and the label keeps its text.
    const qint64 rate = qint64(mb) * 1024 / sec;
    if (rate > 0)
        ui.TransferRateLabel->setText(tr("Transfer Rate: ") + QString::number(rate) + tr(" KB/sec "));
}

void QDownloadApp::httpDownloadRequestFinished() {
    QNetworkReply *reply = m_pReply;
    if (!reply)
        return;
    // Has to come before `failed` is worked out: the last piece can still exceed the limit or fail
    // to be written, which sets m_bHttpRequestAborted.
    OnDataArrived();
    if (m_pGuard)
        m_pGuard->stop();
    const bool failed = m_bHttpRequestAborted || reply->error() != QNetworkReply::NoError ||
                        kupdate::HttpStatus(reply) != 200;
    const QString transferError = kupdate::TransferFailureText(reply);
    // From here on FailTransfer(), OnCancel() and the destructor find no transfer to abort.
    m_pReply = nullptr;
    reply->deleteLater();
    // Flushes the archive to disk before the installer opens it by its path.
    if (m_pFile)
        m_pFile->close();
    if (failed) {
        DiscardFile();
        BlankProgress();
        // A response refused above already says why; a broken transfer says so too.
        if (!m_bHttpRequestAborted)
            ShowFailure(transferError, false);
        return;
    }
    // There is no cancelling once the installation begins. ShowFailure() brings the button back,
    // as "Close", if it fails.
    ui.CancelButton->hide();
    for (QWidget *w :
         {static_cast<QWidget *>(ui.InfoLabel), static_cast<QWidget *>(ui.DownLoadLabel),
          static_cast<QWidget *>(ui.TimeElapsedLabel), static_cast<QWidget *>(ui.TransferRateLabel),
          static_cast<QWidget *>(ui.ExeDownLoadProgressBar),
          static_cast<QWidget *>(ui.DownLoadProgressLabel)})
        w->hide();
    InstallDownloadedUpdate();
    // The archive is needed until InstallUpdate() has returned; after that it goes, whether the
    // installation succeeded or not.
    DiscardFile();
}

void QDownloadApp::InstallDownloadedUpdate() {
    QString why;
    if (!kupdate::EnsureUpdateFolder(&why))
        return ShowFailure(why);
    kupdate::InstallRequest request;
    request.updateFolder = kupdate::UpdateFolderPath();
    request.archivePath = request.updateFolder + QLatin1String(kupdate::kArchiveName);
    request.executableFolder =
        s_strExecutableFolder.isEmpty() ? QCoreApplication::applicationDirPath() : s_strExecutableFolder;
    request.publicKey = kupdate::PublisherKey();
    // The version the check stored in softwareUpdate, that is, the one the user was offered.
    request.offeredVersion = kupdate::UpdateFieldText(softwareUpdate.version);
    request.runningVersion = QString::fromLatin1(QCheckUpdate::kCurrentVersion);
    const kupdate::InstallResult result = kupdate::InstallUpdate(request);
    // Kept for InstalledBundleIsNew(), which reads the version of this bundle when OK is pressed.
    m_strBundlePath = result.bundlePath;
    m_strBundleFolderPath = result.bundleFolderPath;
    if (!result.ok)
        return ShowFailure(result.error);
    m_stage = Stage::Installed;
    ui.OkButton->show();
    ui.RestartLabel->show();
}

void QDownloadApp::BlankProgress() {
    // DownLoadProgressLabel is left out because ShowFailure() writes the reason into it.
    for (QLabel *label : {ui.InfoLabel, ui.DownLoadLabel, ui.TimeElapsedLabel, ui.TransferRateLabel})
        label->setText(QStringLiteral(" "));
    ui.ExeDownLoadProgressBar->hide();
}

void QDownloadApp::FailTransfer(const QString &reason) {
    // The first failure wins: later ones, and the finished() that abort() below emits, add no
    // second message.
    if (m_bHttpRequestAborted)
        return;
    m_bHttpRequestAborted = true;
    if (m_pGuard)
        m_pGuard->stop();
    BlankProgress();
    ShowFailure(reason);
    // Tested only now because the message box in ShowFailure() runs an event loop, in which the
    // transfer may finish and clear m_pReply. The handler has then discarded the file, and
    // DiscardFile() does nothing more.
    if (m_pReply)
        m_pReply->abort(); // reported as finished with an error, which removes the partial archive
    else
        DiscardFile();
}

void QDownloadApp::ShowFailure(const QString &reason, bool box) {
    // Set before the box opens; from here Escape closes the dialog and OnCancel() has no transfer
    // left to end.
    m_stage = Stage::Failed;
    ui.CancelButton->setText(tr("Close"));
    ui.CancelButton->show();
    const QString text = tr("Failed: ") + reason;
    QLabel *label = ui.DownLoadProgressLabel;
    label->setText(text);
    // A reason longer than the status line grows it upwards, over the emptied progress area,
    // beside the Close button.
    const QRect line = label->geometry();
    // Leaves a gap of 8 pixels before the Close button.
    const int width = ui.CancelButton->geometry().left() - line.left() - 8;
    const int height = std::max(line.height(), label->heightForWidth(width));
    // Keeps the bottom edge in place: a line at top 100 with height 20 has its bottom at 119, and
    // a text 50 high then starts at 119 + 1 - 50 = 70.
    label->setGeometry(line.left(), line.bottom() + 1 - height, width, height);
    label->show();
    if (box)
        QMessageBox::information(nullptr, QString(), text, QMessageBox::Ok);
}

void QDownloadApp::OnCancel() {
    if (m_stage == Stage::Transferring) {
        // Ends the transfer here: nothing was installed, and the partial archive goes.
        m_bHttpRequestAborted = true;
        if (m_pGuard)
            m_pGuard->stop();
        if (QNetworkReply *reply = m_pReply) {
            // The member is cleared and the signals are cut before abort(), so the finished
            // handler does not run and a cancelled download shows no failure.
            m_pReply = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
        DiscardFile();
    }
    reject();
}

// A non-null m_pFile means that this dialog has an archive on disk. Clearing it lets the finished
// handler, OnCancel() and the destructor each call this without removing anything twice.
void QDownloadApp::DiscardFile() {
    if (!m_pFile)
        return;
    m_pFile->close();
    kplatform::removeFileNoFollow(m_strFilePath);
    delete m_pFile;
    m_pFile = nullptr;
}

void QDownloadApp::ApplicationSettings() {
    kplatform::removeFileNoFollow(kplatform::hostPath(QString::fromLatin1(kRootVersionRecord)));
    // The same record QCheckUpdate reads: the VNo written here keeps this version from being
    // offered again.
    QSettings record(QStringLiteral("apple"), QStringLiteral("VelmoraKestrune.db"));
    record.setValue(QStringLiteral("VInfoType"), kupdate::UpdateFieldText(softwareUpdate.type));
    record.setValue(QStringLiteral("VNo"), kupdate::UpdateFieldText(softwareUpdate.version));
    record.setValue(QStringLiteral("VUpdate"), kupdate::UpdateFieldText(softwareUpdate.label));
    // Written out now, since OnOk() quits the program right afterwards.
    record.sync();
}

bool QDownloadApp::InstalledBundleIsNew() const {
    const QString offered = kupdate::UpdateFieldText(softwareUpdate.version).trimmed();
    // Compares the version of the bundle on disk with the offered one. An empty offer is ruled out
    // first, as it would equal an empty bundle version.
    return !offered.isEmpty() && kupdate::BundleVersion(m_strBundlePath) == offered;
}

void QDownloadApp::OnOk() {
    // Recording a version that is not really in place would make later checks hold that update
    // back. The program quits in both cases.
    if (InstalledBundleIsNew())
        ApplicationSettings();
    QCoreApplication::quit();
}

void QDownloadApp::keyPressEvent(QKeyEvent *event) {
    // Escape closes the dialog only after a failure. QDialog's own handler, which rejects on
    // Escape, is not called, since that would leave a running transfer without the cleanup in
    // OnCancel().
    if (m_stage == Stage::Failed && event->key() == Qt::Key_Escape) {
        event->accept();
        reject();
        return;
    }
    SwallowUpdateDialogKey(event);
}
