// The permissions and journaling window: one top-level window behind the Repair Permissions and
// the Journaling modules of the main window. It lists the volumes, shows the selected volume's
// details, decides which of the four job buttons apply to it, runs the jobs on the job thread
// and shows their output and outcome.
#pragma once

#include "DriveDetails.h"
#include "ui_PermissionDlg.h"

#include <QDialog>
#include <QString>

struct DriveInfo;
class QMovie;
class QTimer;
class QTreeWidgetItem;
class QWaitClass;
class ViewDetails;

class PermissionsPage : public QDialog
{
    Q_OBJECT
public:
    explicit PermissionsPage(QWidget *parent = nullptr);

    // Mode switches, called by the main window before it shows the window.
    void PermissionsButtonEnable();
    void JournaledButtonEnable();

    // Details run of the selected volume (a DriveInfo*): details text, startup mark and the
    // eligibility flags.
    void GetDriveDetails(void *drive);
    // Journal-state run: enables the journaling button that applies to the volume.
    void GetDriveDetailsForJournal(void *drive);
    static QString GetOSVersion();

    void ShowVolume();
    void SetIconSettings();
    // The process id of the tool that the job thread runs for the current job (0 when none):
    // the only process Stop may end.
    void GetRunningProcessID(unsigned int &id);

    Ui_PermissionDlg ui;
    bool m_bStartupVolume = false;
    QString m_strDetails;
    DriveInfo *m_pSelectedVolume = nullptr;
    ViewDetails *m_pViewDetails = nullptr;

signals:
    void OnGoBack();

public slots:
    void OnBack();
    void OnDriveSelection(QTreeWidgetItem *item, int column);
    void OnWidgetDisable();
    void LoadStart();
    void OnLoadingDrive();
    void OnDetails();
    void OnVerifyPermissionsButton();
    void OnRepairPermissionsButton();
    void OnEnableJournalButton();
    void OnDisableJournalButton();
    void OnCancel();
    void OnVerify();
    void OnRepair();
    void txtBrowser();
    void OnInitialSetting();
    void OnDisplayDetails();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void StyleSheet();
    void SetPalette();
    void SetLayout();
    void OnInit();
    void ConnectSignals();
    void StartPermissionsRun(unsigned int job);
    void StartJournalRun(unsigned int job);
    bool HandOver(unsigned int job);
    void RestoreAfterRefusedJob(const QList<bool> &enabled);
    QList<QPushButton *> JobButtons() const;
    QList<bool> JobButtonStates() const;
    void PlayLoadingMovie();
    void ApplyJournalState(JournalState state);
    // Appends the output file's lines not yet taken (from m_nReadOffset on); the last line only
    // once it is complete, unless the tool has ended. One call takes at most kOutputBytesPerTick.
    void ReadPermissionsOutput(bool toolEnded);
    static void AppendText(QTextBrowser *view, const QString &text);
    // After a journal job: the volume's details (and the file More Details shows) anew.
    void RefreshDetailsAfterJob();

    QWaitClass *m_pWaitWin = nullptr;
    QMovie *m_pLoadingMovie = nullptr;
    QMovie *m_pScanMovie = nullptr;
    QTimer *m_pOutputTimer = nullptr;
    // The last details run could not establish the volume's details: it is not eligible.
    bool m_bDetailsUnknown = false;
    // The last journal job started was "enable".
    bool enableJournal = false;
    // A device reload was announced and the drive list is about to be rebuilt: the list must
    // not be read (nor filled) again until the reload has finished.
    bool m_bReloadAnnounced = false;
    // Output lines of the current permissions run already shown.
    unsigned int nReadIndex = 0;
    // Bytes of the output file already taken (shown, or passed over as older than the view holds).
    qint64 m_nReadOffset = 0;
    // A permissions job was handed over and has not yet reported its start: until then the output
    // file may still be the previous run's.
    bool m_bAwaitingJobStart = false;
    // The output view shows its newest line; false once the user has scrolled up from it.
    bool m_bFollowOutput = true;
    bool m_bMovingToEnd = false;

public:
    // The output view keeps the newest lines only (the whole output stays in its file), and a tick
    // takes at most this much of the file: the window stays responsive whatever the tool's rate.
    static constexpr int kOutputViewLines = 2000;
    static constexpr qint64 kOutputBytesPerTick = 64 * 1024;
};
