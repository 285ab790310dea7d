// The download dialog: fetches the update archive "VelmoraKestrune.zip" from the update location
// into the update folder with a progress bar, the elapsed time with the amount copied and the
// transfer rate, then installs it (UpdateInstaller) and offers OK, which records the installed
// version and ends the program. A failure shows "Failed: " and the reason.
//
// Cancel ends the transfer and closes the dialog, the installed program untouched. After a failure
// the same button reads Close and, like Escape, closes the dialog; otherwise no key closes it.
#pragma once

#include "ui_DownloadUpdate.h"

#include <QDialog>
#include <QPointer>

class QFile;
class QKeyEvent;
class QNetworkAccessManager;
class QNetworkReply;
namespace kupdate {
class TransferGuard;
}

class QDownloadApp : public QDialog {
    Q_OBJECT
  public:
    explicit QDownloadApp(QWidget *parent = nullptr);
    ~QDownloadApp() override;

    Ui_DownloadUpdate ui;

    // The folder of the running program, from which the installed bundle is found; empty means
    // the application's own folder. Tests point it at a bundle of their own.
    static QString s_strExecutableFolder;

    QString BundlePath() const { return m_strBundlePath; }
    QString BundleFolderPath() const { return m_strBundleFolderPath; }

  protected:
    void keyPressEvent(QKeyEvent *event) override;

  private slots:
    void httpDownloadRequestFinished();
    void readResponseHeader();
    void updateDataReadProgress(qint64 done, qint64 total);
    void OnOk();
    void OnCancel();

  private:
    void init();
    void ConnectSignals();
    void downloadExe();
    void OnDataArrived();
    // Blanks the progress texts and hides the bar, as every failed transfer does.
    void BlankProgress();
    // Ends the transfer at once with "Failed: " and `reason` in the status line and in a box.
    void FailTransfer(const QString &reason);
    // "Failed: " and `reason` in the status line (and in a box when `box`); the dialog can be closed.
    void ShowFailure(const QString &reason, bool box = true);
    void InstallDownloadedUpdate();
    // The bundle the update was installed over now names the offered version.
    bool InstalledBundleIsNew() const;
    void ApplicationSettings();
    void DiscardFile();

    enum class Stage { Transferring, Failed, Installed };
    Stage m_stage = Stage::Transferring;
    QPointer<QNetworkReply> m_pReply;
    kupdate::TransferGuard *m_pGuard = nullptr;
    bool m_bHttpRequestAborted = false;
    qint64 m_nDownloadStartMs = -1; // on the transfer clock, once the response is accepted
    QNetworkAccessManager *m_pHttp = nullptr;
    QFile *m_pFile = nullptr;
    QString m_strFilePath; // where m_pFile is (a file opened without following links keeps no name)
    QString m_strBundlePath;
    QString m_strBundleFolderPath;
};
