// The update check: a dialog that never shows itself. It fetches the version text
// "VelmoraKestrune.txt" from the product plist's UpdateLink into the update folder and compares
// its first line with the recorded and the program's own version.
//
// Only the check is here; the offer dialogs and the installation of a newer version are not
// part of this program yet, so a check that finds one records it and ends.
#pragma once

#include "ui_CheckUpdate.h"

#include <QDialog>
#include <QPointer>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Set by a manual check and never cleared: a check reports NoUpdates() only while it is set.
extern bool bCheckForUpdate;
// The last finished check found a newer version.
extern bool UpdateVersionAvailable;

class QCheckUpdate : public QDialog
{
    Q_OBJECT
public:
    explicit QCheckUpdate(QWidget *parent = nullptr);

    enum UpdateKind { NoUpdate, MinorUpdate, MajorUpdate };
    // The program's own version.
    static const char *const kCurrentVersion;
    // Judges a version text against the program's version and the recorded one (VNo).
    static UpdateKind Compare(const QString &versionText, const QString &recordedVersion);
    // True when the recorded version is not empty and occurs in `text`.
    static bool CheckIfCurrentVersionLatest(const QString &text);

    // The local copy of the version text of this check.
    QString LocalFilePath() const { return m_strFilePath; }

signals:
    void NoUpdates();

private:
    void ConnectSignals();
    void ConnectingServer();
    void httpRequestFinished();

    Ui_CheckUpdate ui;
    QNetworkAccessManager *m_pHttp = nullptr;
    QPointer<QNetworkReply> m_pReply;
    QString m_strFilePath;
    bool m_bResponseOk = false;
};
