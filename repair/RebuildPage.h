// The repair window of the Repair Volume module: the volume list, the details panel, the step
// grid with its progress bars, the result lines and the buttons Rebuild, Stop, Create Bootable
// DMG, More Details and Back.
//
// The window is a parentless top-level dialog that lives for the whole program. A run is handed
// to the rebuild thread; from then on the window only reacts to the signals of that thread, of
// the job thread (write-back), of its comparison sheet and result dialogs, and of the splash
// window's device reloads.
#pragma once

#include "DriveInfo.h"
#include "ui_RebuildDlg.h"

#include <QDialog>
#include <QString>

class QMovie;
class QTreeWidgetItem;
class ViewDetails;

class RebuildPage : public QDialog
{
    Q_OBJECT

public:
    explicit RebuildPage(QWidget *parent = nullptr);
    ~RebuildPage() override;

    // Details run of a selected volume (a DriveInfo*): details text, startup mark and the
    // process-wide eligibility flags.
    void GetDriveDetails(void *drive);

    // True while a stopped run's thread has not finished yet: Rebuild stays unavailable.
    bool IsStopping() const { return m_bStopping; }

    Ui_RebuildDlg ui;

    bool m_bStartupDisk = false;
    QString m_strDriveDetails;
    // The last details run established the volume's identifier, mount state and details;
    // a volume without them is not eligible.
    bool m_bDetailsKnown = false;
    bool m_bNoVolumeHeader = false; // the last selection's quick check found no volume header
    DriveInfo *m_pCurrentDrive = nullptr;
    ViewDetails *m_pViewDetails = nullptr;
    QMovie *m_pScanMovie = nullptr;
    QMovie *m_pReplaceMovie = nullptr;

signals:
    void OnGoBack();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

public slots:
    void OnDriveSelection(QTreeWidgetItem *item, int column);
    void OnDetails();
    void OnCreateBootableDVD();

    void OnBack();
    void OnRebuild();
    void OnStop();
    void OnInitialSetting();
    void LoadStart();
    void OnWidgetDisable();
    void OnLoadingDrive();

    void ColorGreen();
    void ColorYellow();
    void ColorYellow2();
    void ColorGreen2();
    void ColorGreen3();
    void ColorGreen4();
    void ColorGreen5();
    void OnProgressBar();
    void OnProgressBar_1(double v);
    void OnProgressBar_2(double v);
    void OnProgressBar_3(double v);
    void OnProgressBar_4(double v);
    void OnProgressBar_5(double v);
    void OnMaxProgressBar_3();
    void OnShowIDLabel();
    void OnHideIDLabel();
    void OnScanFileID(long long id);
    void OnStopButton();
    void OnStopButtonDisabled();
    void OnVolumeScanGIF();
    void OnReplaceScanGIF();
    void OnReplace();
    void OnRebuilFocus();
    void ScanCatalogData();

    void OnVolumeAppearsToBeOK();
    void VolumeOK();
    void OnNotVerifyOk();
    void OnNotRepaired(bool);
    void OnWatingAborted();
    void OnShowMsgSuccessful();
    void OnShowMsgFailed();

private slots:
    void OnShowVolumeDeatils();
    // The rebuild thread has finished its pass (after a Stop: the window may go idle).
    void OnRebuildThreadFinished();

private:
    void StyleSheet();
    void SetPalette();
    void SetLayout();
    void OnInit();
    void ConnectSignals();
public:
    void ShowVolume();
    void SetIconSettings();

private:
    // Helpers for the widget updates that several slots repeat.
    void SetResultText(QLabel *label, const QString &text, const QColor &colour, bool bold);
    void ResetSteps();
    void HideResultLines();
    void ShowStillVolumePicture();
    void ReplaceScanMovie(QLabel *target, const QString &file);
    void DeleteRunFiles();
    void ShowStopping();
    void ShowRebuildFailed();

    bool m_bStopping = false;
    // The Stop question is open; the pass asked for the comparison sheet meanwhile.
    bool m_bAskingStop = false;
    bool m_bReplacePending = false;
    // The record of the last run, copied when it started: the after-run details refresh must
    // not read a list record that a device reload may have freed in the meantime.
    DriveInfo m_RunDrive{};
    bool m_bHaveRunDrive = false;
    // A device reload was announced and the drive list is about to be rebuilt: the list must
    // not be read (nor filled) again until the reload has finished.
    bool m_bReloadAnnounced = false;
};

// The one comparison sheet and its two result dialogs (created by the repair window).
class ReplacePage;
class RebuildComplete;
class RebuildFailed;
class QWaitClass;
extern ReplacePage *m_pReplacePage;
extern RebuildComplete *m_pRebuildComplete;
extern RebuildFailed *m_pRebuildFailed;
// The splash window whose reload signals the repair window follows (copied from pWaitClass).
extern QWaitClass *m_pWaitWin;
