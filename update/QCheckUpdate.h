// The update check: a dialog that never shows itself. It fetches the version text
// "VelmoraKestrune.txt" from the product plist's UpdateLink into the update folder, compares its
// first line with the recorded and the program's own version and, for a newer version, records
// the offer in softwareUpdate and opens QMajorUpdate or QShowUpdate. A version text over 4096
// bytes is not one: its transfer is ended and the check finds no update.
//
// A check that could not look (the server not reached, a status other than 200, a transfer that
// broke off or broke its deadline or minimum rate, an update folder that can't be used) emits
// CheckFailed() with the reason; NoUpdates() is only for a check that read the version text.
//
// A check that starts while another one still waits for its reply takes its place: the earlier
// one is ended without any effect, since both would use the same local file.
#pragma once

#include "UpdateHttp.h"
#include "UpdateState.h"
#include "ui_CheckUpdate.h"

#include <QDialog>
#include <QPointer>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

class QCheckUpdate : public QDialog {
    Q_OBJECT
  public:
    explicit QCheckUpdate(QWidget *parent = nullptr);
    ~QCheckUpdate() override;

    enum UpdateKind { NoUpdate, MinorUpdate, MajorUpdate };
    // The program's own version.
    static const char *const kCurrentVersion;
    // Judges a version text (already trimmed) against the program's version and the recorded
    // one (VNo). Text that is not a version of four numbers, or too long for softwareUpdate, is
    // no update.
    static UpdateKind Compare(const QString &versionText, const QString &recordedVersion);
    // True when the recorded version (VNo) is not empty and occurs in `text`.
    static bool CheckIfCurrentVersionLatest(const QString &text);

    // The local copy of the version text of this check.
    QString LocalFilePath() const { return m_strFilePath; }

  public slots:
    void httpRequestFinished();
    void readResponseHeader();

  signals:
    void NoUpdates();
    // The check could not be completed; `reason` is a sentence for the user.
    void CheckFailed(const QString &reason);

  private:
    void ConnectSignals();
    void ConnectingServer();
    void OnDataArrived();
    // Ends the transfer as failed, for `reason`.
    void FailTransfer(const QString &reason);
    // Ends a check that a newer one replaces: no file, flag or signal is touched.
    void Supersede();
    void ReleaseFile();
    void Decide();

    Ui_CheckUpdate ui;
    QNetworkAccessManager *m_pHttp = nullptr;
    QPointer<QNetworkReply> m_pReply;
    kupdate::TransferGuard *m_pGuard = nullptr;
    bool m_bHttpRequestAborted = false;
    bool m_bTooLong = false;
    QString m_strFailure;
    qint64 m_nReceivedBytes = 0;
    QString m_strFilePath;
    bool m_bResponseOk = false;
    QFile *m_pFile = nullptr;

    static QPointer<QCheckUpdate> s_pRunning;
};
