// The update check over the event loop of the GUI thread. The transfer ends in
// httpRequestFinished(), which takes the decision: an offer dialog for a newer version, for a
// manual check that found none NoUpdates(), and for a check that could not look CheckFailed().
#include "QCheckUpdate.h"

#include "QMajorUpdate.h"
#include "QShowUpdate.h"
#include "ShellFonts.h"

#include "HostRoot.h"
#include "SafeTempDir.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

// Each of the four numbers has to stay a single digit, because Compare() reads this string at the
// fixed positions 0, 2, 4 and 6. QDownloadApp hands the same string to the installer as the
// running version.
const char *const QCheckUpdate::kCurrentVersion = "2.0.0.0";
// The check that still waits for its reply, or null. httpRequestFinished() acts only for this
// object, and the QPointer turns null by itself when the dialog is deleted.
QPointer<QCheckUpdate> QCheckUpdate::s_pRunning;

namespace {

// The character at `index` as a decimal number; not a digit, or beyond the end: 0.
int digitAt(const QString &text, int index) {
    if (index >= text.size())
        return 0;
    const QChar c = text.at(index);
    return c >= QLatin1Char('0') && c <= QLatin1Char('9') ? c.unicode() - '0' : 0;
}

// The recorded version (trimmed) is not empty and occurs in `text`.
bool containsRecorded(const QString &text, const QString &recordedVersion) {
    const QString recorded = recordedVersion.trimmed();
    // The test for empty is needed because contains() is true for an empty string: without a
    // recorded version every text would count as already recorded.
    return !recorded.isEmpty() && text.contains(recorded);
}

// The longest text a field of softwareUpdate holds.
constexpr int kMaxVersionLength = int(sizeof softwareUpdate.version) - 1;

// Only the first line of the version text is read: a longer answer is not one, and its transfer
// is ended.
constexpr qint64 kMaxVersionTextBytes = 4096;

} // namespace

QCheckUpdate::QCheckUpdate(QWidget *parent) : QDialog(parent) {
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    setModal(true);
    ConnectSignals();
}

// The QFile has no parent, so it is deleted here; the network manager and the guard are children
// of the dialog and go with it.
QCheckUpdate::~QCheckUpdate() {
    ReleaseFile();
}

void QCheckUpdate::ConnectSignals() {
    m_pHttp = new QNetworkAccessManager(this);
    ConnectingServer();
}

void QCheckUpdate::ConnectingServer() {
    hide();
    m_bResponseOk = true;
    // The earlier check has to let go of its file before this one truncates the same path below.
    if (s_pRunning && s_pRunning != this)
        s_pRunning->Supersede();

    kplatform::removeFileNoFollow(kplatform::hostPath(VersionTxtPath));
    const QUrl url = kupdate::UpdateUrl(kupdate::kVersionTextName);
    const QString folder = kupdate::UpdateFolderPath();
    QString why;
    const bool folderOk = kupdate::EnsureUpdateFolder(&why);
    m_strFilePath = folder + url.fileName();

    m_pFile = new QFile(m_strFilePath);
    // The order matters: the file is opened only in a folder that passed, so an empty `why` in
    // this branch means that the name or the opening failed.
    if (!folderOk || url.fileName().isEmpty() ||
        !kplatform::openFileNoFollow(*m_pFile, QIODevice::WriteOnly | QIODevice::Truncate)) {
        // Nothing is sent. The answer comes from the event loop, once the creator has connected.
        m_bResponseOk = false;
        ReleaseFile();
        if (why.isEmpty())
            why = url.fileName().isEmpty() ? kupdate::NotAnUpdateLocationText(url)
                                           : tr("The version text can't be saved in the update folder.");
        QMetaObject::invokeMethod(
            this, [this, why]() { emit CheckFailed(why); }, Qt::QueuedConnection);
        return;
    }
    // Set before either way into httpRequestFinished(), which returns at once for a check that is
    // not the running one. The refusal above leaves it unset, since it reports by itself.
    s_pRunning = this;
    m_bHttpRequestAborted = false;
    m_bTooLong = false;
    m_strFailure.clear();
    m_nReceivedBytes = 0;
    if (!kupdate::IsUpdateScheme(url)) {
        // Not a location the update is fetched from: the check fails as an unreachable one does.
        m_strFailure = kupdate::NotAnUpdateLocationText(url);
        // The handler runs without a reply here: it takes the null reply as a failure, removes the
        // empty file and emits CheckFailed() with the text just stored.
        QMetaObject::invokeMethod(this, &QCheckUpdate::httpRequestFinished, Qt::QueuedConnection);
        return;
    }
    m_pReply = m_pHttp->get(kupdate::UpdateRequest(url));
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &QCheckUpdate::readResponseHeader);
    connect(m_pReply, &QNetworkReply::readyRead, this, &QCheckUpdate::OnDataArrived);
    connect(m_pReply, &QNetworkReply::finished, this, &QCheckUpdate::httpRequestFinished);
    m_pGuard = new kupdate::TransferGuard(kupdate::checkTransferLimits(), this);
    connect(m_pGuard, &kupdate::TransferGuard::expired, this, &QCheckUpdate::FailTransfer);
    m_pGuard->start();
}

void QCheckUpdate::readResponseHeader() {
    const int status = kupdate::HttpStatus(m_pReply);
    // Redirects pass because the header of their target is still to come. Another status, 404 for
    // example, ends the check.
    if (status == 0 || status == 200 || kupdate::IsRedirectStatus(status))
        return;
    m_bResponseOk = false;
    // Both flags are set before abort(), which emits finished() and so leads into
    // httpRequestFinished(). No reason is stored, so that handler takes its text from the reply.
    m_bHttpRequestAborted = true;
    m_pReply->abort();
    close();
}

// Runs for readyRead and once more from httpRequestFinished() for what is left in the buffer.
void QCheckUpdate::OnDataArrived() {
    if (!m_pReply || m_bHttpRequestAborted)
        return;
    const QByteArray data = m_pReply->readAll();
    m_nReceivedBytes += data.size();
    if (m_pGuard)
        m_pGuard->received(data.size());
    // Counted over all pieces: 4096 bytes in total still pass, 4097 end the transfer.
    if (m_nReceivedBytes > kMaxVersionTextBytes) {
        // Not a version text: the check ends as one that found no update.
        m_bTooLong = true;
        m_bHttpRequestAborted = true;
        m_pReply->abort();
        return;
    }
    // The body of a redirect counts towards the limit above but is not written, so the file holds
    // only the text of the final answer.
    if (m_pFile && m_pFile->isOpen() && kupdate::HttpStatus(m_pReply) == 200)
        m_pFile->write(data);
}

void QCheckUpdate::FailTransfer(const QString &reason) {
    if (m_bHttpRequestAborted || !m_pReply)
        return;
    // Stored before abort(), because the finished handler it triggers reads the reason.
    m_strFailure = reason;
    m_bResponseOk = false;
    m_bHttpRequestAborted = true;
    m_pReply->abort();
}

void QCheckUpdate::httpRequestFinished() {
    if (s_pRunning != this)
        return; // superseded, or already ended
    // Cleared first, so that a second call for the same check returns above and the outcome is
    // reported once.
    s_pRunning = nullptr;
    if (m_pGuard)
        m_pGuard->stop();
    QNetworkReply *reply = m_pReply;
    bool failed = !reply || m_bHttpRequestAborted;
    if (reply) {
        OnDataArrived();
        reply->deleteLater();
        failed = failed || reply->error() != QNetworkReply::NoError || kupdate::HttpStatus(reply) != 200;
    }
    // Closing flushes the written text; Decide() reads it back through a QFile of its own.
    if (m_pFile)
        m_pFile->close();
    if (failed) {
        if (m_pFile)
            kplatform::removeFileNoFollow(m_strFilePath);
        ReleaseFile();
        close();
        // An oversized text counts as an answer, so CheckFailed() is not emitted for it.
        if (m_bTooLong) {
            if (bCheckForUpdate && !UpdateVersionAvailable)
                emit NoUpdates();
            return;
        }
        // Reset before the signal, so that a receiver does not see the offer of an earlier check.
        UpdateVersionAvailable = false;
        // The reply can still be read here: deleteLater() deletes it only once control is back in
        // the event loop.
        emit CheckFailed(m_strFailure.isEmpty() ? kupdate::TransferFailureText(reply) : m_strFailure);
        return;
    }
    if (m_bResponseOk)
        Decide();
    ReleaseFile();
    if (bCheckForUpdate && !UpdateVersionAvailable)
        emit NoUpdates();
}

void QCheckUpdate::Decide() {
    QFile file(m_strFilePath);
    QString versionText;
    // If the file can't be opened the text stays empty, which Compare() rejects as not a version,
    // so the result is no update.
    if (kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text))
        versionText = QString::fromLatin1(file.readLine(4096)).trimmed();
    QString recorded;
    {
        QSettings record(QStringLiteral("apple"), QStringLiteral("VelmoraKestrune.db"));
        recorded = record.value(QStringLiteral("VNo")).toString();
    }
    const UpdateKind kind = Compare(versionText, recorded);
    UpdateVersionAvailable = kind != NoUpdate;
    if (kind == NoUpdate) {
        close();
        return;
    }
    const bool major = kind == MajorUpdate;
    // Filled in before the offer is made. QDownloadApp later reads the version from here to check
    // the installed bundle and to record it.
    kupdate::SetUpdateField(softwareUpdate.type, major ? QStringLiteral("Major") : QStringLiteral("Minor"));
    kupdate::SetUpdateField(softwareUpdate.version, versionText);
    kupdate::SetUpdateField(softwareUpdate.label,
                            major ? QStringLiteral("Major Update") : QStringLiteral("Minor Update"));
    // The offer is a child of this dialog, so deleting the check while the offer is open takes the
    // offer with it.
    QDialog *offer = major ? static_cast<QDialog *>(new QMajorUpdate(this)) : new QShowUpdate(this);
    close();
    offer->show();
}

void QCheckUpdate::Supersede() {
    if (m_pGuard)
        m_pGuard->stop();
    if (m_pReply) {
        // Disconnected before abort(), whose finished() would otherwise run httpRequestFinished()
        // and report a failure for a check that was merely replaced.
        m_pReply->disconnect(this);
        m_pReply->abort();
        m_pReply->deleteLater();
    }
    ReleaseFile();
    if (s_pRunning == this)
        s_pRunning = nullptr;
}

void QCheckUpdate::ReleaseFile() {
    // Deleting the QFile closes it but leaves the file on disk. The null pointer makes a repeated
    // call harmless.
    delete m_pFile;
    m_pFile = nullptr;
}

bool QCheckUpdate::CheckIfCurrentVersionLatest(const QString &text) {
    QSettings record(QStringLiteral("apple"), QStringLiteral("VelmoraKestrune.db"));
    return containsRecorded(text, record.value(QStringLiteral("VNo")).toString());
}

QCheckUpdate::UpdateKind QCheckUpdate::Compare(const QString &versionText, const QString &recordedVersion) {
    static const QRegularExpression version(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (versionText.size() > kMaxVersionLength || !version.match(versionText).hasMatch())
        return NoUpdate;
    // QDownloadApp records VNo after an installation, so a version already installed is not
    // offered again.
    if (containsRecorded(versionText, recordedVersion))
        return NoUpdate;
    const QString current = QString::fromLatin1(kCurrentVersion);
    if (versionText.compare(current, Qt::CaseInsensitive) == 0)
        return NoUpdate;
    for (int pos : {0, 2, 4, 6}) {
        const int offered = digitAt(versionText, pos), own = digitAt(current, pos);
        if (offered == own)
            continue;
        if (offered < own)
            return NoUpdate;
        return pos == 0 ? MajorUpdate : MinorUpdate;
    }
    return NoUpdate;
}
