// Update check over the event loop of the GUI thread. The transfer ends in
// httpRequestFinished(), which takes the decision and, for a manual check that found nothing
// (or failed), sends NoUpdates().
#include "QCheckUpdate.h"
#include "ShellFonts.h"

#include "HostRoot.h"
#include "ProcessState.h"
#include "ProductPlist.h"
#include "SafeTempDir.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QUrl>

bool bCheckForUpdate = false;
bool UpdateVersionAvailable = false;
const char *const QCheckUpdate::kCurrentVersion = "2.0.0.0";

namespace {
const char kUpdateFolder[] = "/var/tmp/.KZTTemp/Velmora/";
const char kVersionText[] = "VelmoraKestrune.txt";

int digitAt(const QString &text, int index)
{
    if (index >= text.size() || !text.at(index).isDigit())
        return 0;
    return text.at(index).digitValue();
}
} // namespace

QCheckUpdate::QCheckUpdate(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    setModal(true);
    ConnectSignals();
}

void QCheckUpdate::ConnectSignals()
{
    m_pHttp = new QNetworkAccessManager(this);
    ConnectingServer();
}

void QCheckUpdate::ConnectingServer()
{
    hide();
    m_bResponseOk = true;

    const QUrl url(ReadPlistString(strPlistPath, QStringLiteral("UpdateLink")) + QLatin1String(kVersionText));
    const QString folder = kplatform::hostPath(QString::fromLatin1(kUpdateFolder));
    kplatform::ensureSafeTempDir(folder);
    m_strFilePath = folder + url.fileName();
    kplatform::removeFileNoFollow(m_strFilePath);

    QFile file(m_strFilePath);
    if (url.fileName().isEmpty() || !kplatform::openFileNoFollow(file, QIODevice::ReadWrite | QIODevice::Text)) {
        m_bResponseOk = false;
        return;
    }
    file.close();

    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    m_pReply = m_pHttp->get(request);
    connect(m_pReply, &QNetworkReply::finished, this, &QCheckUpdate::httpRequestFinished);
}

void QCheckUpdate::httpRequestFinished()
{
    QNetworkReply *reply = m_pReply;
    if (!reply)
        return;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failed = reply->error() != QNetworkReply::NoError || (status != 0 && status != 200);
    if (failed) {
        kplatform::removeFileNoFollow(m_strFilePath);
        close();
        UpdateVersionAvailable = false;
        if (bCheckForUpdate)
            emit NoUpdates();
        return;
    }

    QString versionText;
    QFile file(m_strFilePath);
    if (m_bResponseOk && kplatform::openFileNoFollow(file, QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QByteArray body = reply->readAll();
        file.write(body);
        file.close();
        versionText = QString::fromLatin1(body.left(body.indexOf('\n') < 0 ? body.size() : body.indexOf('\n'))).trimmed();
        QSettings record(QStringLiteral("apple"), QStringLiteral("VelmoraKestrune.db"));
        const UpdateKind kind = Compare(versionText, record.value(QStringLiteral("VNo")).toString());
        UpdateVersionAvailable = kind != NoUpdate;
    }
    close();
    if (bCheckForUpdate && !UpdateVersionAvailable)
        emit NoUpdates();
}

bool QCheckUpdate::CheckIfCurrentVersionLatest(const QString &text)
{
    QSettings record(QStringLiteral("apple"), QStringLiteral("VelmoraKestrune.db"));
    const QString recorded = record.value(QStringLiteral("VNo")).toString().trimmed();
    return !recorded.isEmpty() && text.contains(recorded);
}

QCheckUpdate::UpdateKind QCheckUpdate::Compare(const QString &versionText, const QString &recordedVersion)
{
    const QString recorded = recordedVersion.trimmed();
    if (!recorded.isEmpty() && versionText.contains(recorded))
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
