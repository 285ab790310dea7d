// The repair window's run control: Rebuild and Stop, the step grid and its progress bars, the
// outcome lines, the device reload and Back.
#include "RebuildPage.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RepairFiles.h"
#include "RepairLinks.h"
#include "RepairStyle.h"
#include "ShellFonts.h"
#include "ReplacePage.h"

#include "CatalogRebuild.h"
#include "EngineState.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "QWaitClass.h"
#include "RebuildThread.h"
#include "SafeTempDir.h"

#include <QApplication>
#include <QMessageBox>
#include <QMovie>

namespace {

// Step pictures: ResetSteps puts the white one on the five step icons, the ColorGreen slots set
// the green one, and the ColorYellow slots and OnWatingAborted set the red one.
const QString kWhiteState = QStringLiteral(":/images/img_WhiteState.png");
const QString kGreenState = QStringLiteral(":/images/img_GreenState.png");
const QString kRedState = QStringLiteral(":/images/img_RedState.png");

} // namespace

// ---------------------------------------------------------------------------------------------
// Run control

void RebuildPage::ConnectSignals()
{
    // The comparison sheet and both result dialogs must already exist when this runs: their
    // pointers go to connect() untested, and a null sender would leave its signals unconnected.
    // Only the splash window is treated as optional.
    connect(ui.DetailsButton, &QPushButton::clicked, this, &RebuildPage::OnDetails);
    connect(ui.BackButton, &QPushButton::clicked, this, &RebuildPage::OnBack);
    connect(ui.RebuildButton, &QPushButton::clicked, this, &RebuildPage::OnRebuild);
    connect(ui.CreateBootableDVD, &QPushButton::clicked, this, &RebuildPage::OnCreateBootableDVD);
    connect(ui.stopButton, &QPushButton::clicked, this, &RebuildPage::OnStop);

    // These connections use Qt's automatic type: a signal emitted from a worker thread is queued
    // and its slot runs in this window's thread. That is why the slots may touch widgets directly.
    RebuildThread *t = &m_RebuildThread;
    connect(t, &RebuildThread::VolumeAppearsOK, this, &RebuildPage::VolumeOK);
    connect(t, &RebuildThread::MainInitialSetting, this, &RebuildPage::OnInitialSetting);
    connect(m_pReplacePage, &ReplacePage::InitialSetting, this, &RebuildPage::OnInitialSetting);
    // The result dialogs' InitialSetting signals do not lead to OnInitialSetting; they write the
    // final success or failure line. The same-named signal of the sheet does return the window to
    // idle.
    connect(m_pRebuildComplete, &RebuildComplete::InitialSetting, this, &RebuildPage::OnShowMsgSuccessful);
    connect(m_pRebuildFailed, &RebuildFailed::InitialSetting, this, &RebuildPage::OnShowMsgFailed);
    connect(m_pReplacePage, &ReplacePage::VolumeScanGIF, this, &RebuildPage::OnVolumeScanGIF);
    connect(m_pReplacePage, &ReplacePage::RebuilFocus, this, &RebuildPage::OnRebuilFocus);
    connect(m_pReplacePage, &ReplacePage::WatingAborted, this, &RebuildPage::OnWatingAborted);
    connect(m_pReplacePage, &ReplacePage::StopButtonDisabled, this, &RebuildPage::OnStopButtonDisabled);
    connect(t, &RebuildThread::stopButtonClick, this, &RebuildPage::OnStopButton);
    connect(t, &RebuildThread::VolumeAppearsToBeOK, this, &RebuildPage::OnVolumeAppearsToBeOK);
    connect(t, &RebuildThread::NotVerifyOk, this, &RebuildPage::OnNotVerifyOk);
    connect(t, &RebuildThread::NotRepaired, this, &RebuildPage::OnNotRepaired);
    // The signal numbers do not match the bar numbers: SetValue0 drives bar 1, SetValue bar 2,
    // SetValue1 bar 3 and SetValue2 bar 4.
    connect(t, &RebuildThread::SetValue0, this, &RebuildPage::OnProgressBar_1);
    connect(t, &RebuildThread::SetValue, this, &RebuildPage::OnProgressBar_2);
    connect(t, &RebuildThread::SetValue1, this, &RebuildPage::OnProgressBar_3);
    connect(t, &RebuildThread::SetValue2, this, &RebuildPage::OnProgressBar_4);
    connect(t, &RebuildThread::OnMaxCreateCatalogProgressBar, this, &RebuildPage::OnMaxProgressBar_3);
    connect(t, &RebuildThread::ShowIDLabel, this, &RebuildPage::OnShowIDLabel);
    connect(t, &RebuildThread::HideIDLabel, this, &RebuildPage::OnHideIDLabel);
    connect(t, &RebuildThread::ScanFileID, this, &RebuildPage::OnScanFileID);
    connect(t, &RebuildThread::ScanCatalogFile, this, &RebuildPage::ScanCatalogData);
    connect(t, &RebuildThread::ColorChangeG2, this, &RebuildPage::ColorGreen2);
    connect(t, &RebuildThread::ColorChangeG3, this, &RebuildPage::ColorGreen3);
    connect(t, &RebuildThread::ColorChangeG4, this, &RebuildPage::ColorGreen4);
    connect(t, &RebuildThread::ColorChangeY, this, &RebuildPage::ColorYellow);
    connect(t, &RebuildThread::ColorChangeY2, this, &RebuildPage::ColorYellow2);
    connect(t, &RebuildThread::ReplacePageDlg, this, &RebuildPage::OnReplace);
    // A stopped pass sends no outcome; its end is the thread's own finish.
    connect(t, &QThread::finished, this, &RebuildPage::OnRebuildThreadFinished);

    PermissionsThread *job = &m_PermissionsThread;
    // Bar 4 has two sources, the rebuild thread and this job thread. AdvanceBar keeps the bar from
    // jumping back when the second source starts with lower values.
    connect(job, &PermissionsThread::SetValue2, this, &RebuildPage::OnProgressBar_4);
    connect(job, &PermissionsThread::SetValue3, this, &RebuildPage::OnProgressBar_5);
    connect(job, &PermissionsThread::ColorChangeG5, this, &RebuildPage::ColorGreen5);
    connect(job, &PermissionsThread::ReplaceScanGIF, this, &RebuildPage::OnReplaceScanGIF);
    if (m_pWaitWin) { // the window may be built without a splash window (tests, renders)
        connect(m_pWaitWin, &QWaitClass::WidgetDisable, this, &RebuildPage::OnWidgetDisable);
        connect(m_pWaitWin, &QWaitClass::IntimateToRefreshDrives, this, &RebuildPage::OnLoadingDrive);
        connect(m_pWaitWin, &QWaitClass::LoadStarted, this, &RebuildPage::LoadStart);
    }
}

// Writes and shows one line of text only. The tick or cross beside it is a separate label that the
// caller has to show or hide.
void RebuildPage::SetResultText(QLabel *label, const QString &text, const QColor &colour, bool bold)
{
    label->setFont(RepairFont(12, bold));
    SetWindowTextColour(label, colour);
    label->setText(text);
    label->show();
}

// AdvanceBar never lowers a value, so each run depends on this reset: a bar left at 100 would
// ignore the reports of the next run. Setting the range also ends the busy state that
// OnProgressBar gives the first bar.
void RebuildPage::ResetSteps()
{
    for (QLabel *icon : {ui.label_16, ui.label_17, ui.label_18, ui.label_19, ui.label_20})
        icon->setPixmap(QPixmap(kWhiteState));
    for (QProgressBar *bar : {ui.progressBar, ui.progressBar_2, ui.progressBar_3, ui.progressBar_4, ui.progressBar_5}) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
}

// Hides the lines but keeps their texts. MainCheck and MainWarning are not in the list, so callers
// hide those two themselves.
void RebuildPage::HideResultLines()
{
    for (QLabel *l : {ui.MainUnCheck, ui.MainErrors, ui.MainCheck_2, ui.MainErrors_2, ui.MainCheck_3, ui.MainErrors_3,
                      ui.MainUnCheck_4, ui.MainErrors_4, ui.MainCheck_5, ui.MainUnCheck_5, ui.MainErrors_5})
        l->hide();
}

// The movie is stopped but not deleted; it stays in m_pScanMovie until ReplaceScanMovie swaps it
// for the next one.
void RebuildPage::ShowStillVolumePicture()
{
    if (m_pScanMovie)
        m_pScanMovie->stop();
    ui.lbl_VolumeScan->setMovie(nullptr);
    ui.lbl_VolumeScan->setPixmap(QPixmap(QStringLiteral(":/images/img_VolumeScan.png")));
}

// One movie object serves two labels, the volume picture and the progress label of the drive
// reload. QLabel does not own its movie, so the old one is deleted here, after the new one is in
// place.
void RebuildPage::ReplaceScanMovie(QLabel *target, const QString &file)
{
    QMovie *old = m_pScanMovie;
    m_pScanMovie = new QMovie(file);
    // Only the progress label needs scaling and placing; the volume picture plays its movie at its
    // own size.
    if (target == ui.ProgressLabel) {
        m_pScanMovie->setScaledSize(target->size());
        PlaceAboveLastLine(ui.ProgressLabel, ui.LoadingLabel);
    }
    target->setMovie(m_pScanMovie);
    m_pScanMovie->start();
    if (old) {
        // The other label may still show the old movie, for example lbl_VolumeScan when a device
        // reload moves the animation to ProgressLabel. It is detached before the delete so that no
        // label keeps using a freed movie.
        for (QLabel *l : {ui.lbl_VolumeScan, ui.ProgressLabel})
            if (l->movie() == old)
                l->setMovie(nullptr);
        delete old;
    }
}

// OnRebuild calls this before it hands the volume to the thread. Called during a pass, it could
// remove files the pass is working with.
void RebuildPage::DeleteRunFiles()
{
    static const char *const temp[] = {"VIBInfo"};
    kplatform::removeFileNoFollow(RepairTempFile(temp[0]));
    kplatform::removeFileNoFollow(RepairWorkFile(".CatalogBTree"));
    kplatform::removeFileNoFollow(RepairWorkFile(".CatalogRebuild"));
    for (const char *name : {".FileTempVerify", "FileTemp", "GetDriveDetailsForJournal", "TempFile", "TmpFile",
                             ".CatalogHeaderInfo", "Enablejournal", "Disablejournal", ".GetDriveJournal"})
        kplatform::removeFileNoFollow(RepairTempFile(name));
}

void RebuildPage::OnRebuild()
{
    // While a stopped pass is still finishing, going on would clear bStopFlag below and so
    // withdraw the stop request the pass has yet to see. The selection must not be null because
    // its record is copied further down.
    if (m_bStopping || !m_pCurrentDrive)
        return;
    ui.MainCheck->hide();
    ui.MainWarning->hide();
    SetResultText(ui.MeinDriveDesc, tr("Status:"), Qt::black, true);
    ResetSteps();
    ui.label->hide();
    ui.lbl_Scan->hide();
    ui.label_4->hide();
    HideResultLines();
    // Must be cleared before the hand-over: the idle window leaves it true, and a new pass would
    // take that as a request to stop.
    bStopFlag = false;
    CatalogHeaderInfo = false;
    DeleteRunFiles();

    // The after-run details work on a copy: a device reload may free the list record.
    m_RunDrive = *m_pCurrentDrive;
    // The copy stands alone; its link into the drive list would dangle once a reload frees the
    // list.
    m_RunDrive.next = nullptr;
    m_bHaveRunDrive = true;

    // The controls are disabled only after the hand-over has been accepted, so a refusal leaves
    // them usable for another try.
    if (!m_RebuildThread.SetDestinationPathSettings(m_pCurrentDrive, strDestinationPath)) {
        QMessageBox::warning(this, QString(), tr("The previous process is still finishing. Please try again in a moment."));
        return;
    }
    OnVolumeScanGIF();
    // The selection and the page stay fixed during a run. OnInitialSetting enables these four
    // again; Rebuild is only disabled here and gives way to Stop when the thread sends
    // stopButtonClick.
    ui.RebuildButton->setEnabled(false);
    ui.treeWidget->setEnabled(false);
    ui.DetailsButton->setEnabled(false);
    ui.BackButton->setEnabled(false);
    ColorGreen();
    OnProgressBar();
}

// There are three ways out. Answering No lets the run go on; Yes with a running thread leaves the
// cleanup to OnRebuildThreadFinished; Yes after the thread has ended cleans up right here.
void RebuildPage::OnStop()
{
    // While the question is open the pass goes on; a comparison sheet it asks for meanwhile
    // waits for the answer (it must neither close the question nor be shown over it).
    m_bAskingStop = true;
    const bool abort = AskAbortProcess(this);
    m_bAskingStop = false;
    // The request is moved to a local and cleared before any return, so it cannot leak into a
    // later Stop. m_bAskingStop is already false by now; otherwise OnReplace would only mark the
    // sheet as pending again instead of showing it.
    const bool sheetWaiting = m_bReplacePending;
    m_bReplacePending = false;
    if (!abort) {
        if (sheetWaiting)
            OnReplace();
        return;
    }
    // Set before the thread is tested, so a pass that is still running can see the request. The
    // finished signal reaches this window through its event loop, so OnRebuildThreadFinished
    // cannot run between the test and ShowStopping setting m_bStopping.
    bStopFlag = true;
    if (m_RebuildThread.isRunning()) {
        // The pass ends at its next test of the stop request; until then the window shows that
        // it is stopping and offers no new run, and the run still counts as in progress.
        ShowStopping();
        return;
    }
    // The pass has ended already (its images may wait for the comparison): abandon them and put
    // back the sector the pass planted, so the volume is as it was before the run.
    CatalogRebuild::RestorePlantedSector();
    OnInitialSetting();
    if (sheetWaiting)
        SetResultText(ui.MeinDriveDesc, tr("Status: Stopped"), Qt::black, true);
    bStopFlag = true;
}

// m_bStopping is what holds the window in this state: while it is set, OnRebuild, OnReplace and
// OnInitialSetting return at once. The Stop button stays visible but disabled, and serves as a
// label until the thread finishes.
void RebuildPage::ShowStopping()
{
    m_bStopping = true;
    ui.stopButton->setEnabled(false);
    ui.stopButton->setText(tr("Stopping"));
    ui.RebuildButton->hide();
    SetResultText(ui.MeinDriveDesc, tr("Status: Stopping..."), Qt::black, true);
    ui.MainCheck->hide();
    ui.MainWarning->hide();
}

void RebuildPage::OnRebuildThreadFinished()
{
    // The signal also arrives after a pass that was not stopped. Its outcome is reported by other
    // signals, and its images may still be waiting for the comparison, so nothing may be restored
    // here.
    if (!m_bStopping)
        return;
    // Cleared before OnInitialSetting is called, which would otherwise return without making the
    // window idle.
    m_bStopping = false;
    ui.stopButton->setText(tr("Stop"));
    // A planted sector of the stopped pass is put back; the images are abandoned.
    CatalogRebuild::RestorePlantedSector();
    OnInitialSetting();
    SetResultText(ui.MeinDriveDesc, tr("Status: Stopped"), Qt::black, true);
    bStopFlag = true;
}

// Returns the window to idle after a run. The result lines and the status line are left alone, so
// the outcome stays readable until the next run or a drive reload clears it.
void RebuildPage::OnInitialSetting()
{
    if (m_bStopping)
        return; // the stopped pass has not finished yet
    ui.DetailsButton->setEnabled(m_pCurrentDrive != nullptr); // a volume is still selected
    bProcessStarted = false;
    // True is the resting value of the flag; OnRebuild clears it when a run starts.
    bStopFlag = true;
    ui.BackButton->setEnabled(true);
    ui.stopButton->hide();
    ui.stopButton->setEnabled(true);
    ui.RebuildButton->show();
    // Enabled even if a reload has dropped the selection; OnRebuild then returns at its own null
    // test.
    ui.RebuildButton->setEnabled(true);
    ui.treeWidget->setEnabled(true);
    ui.label->hide();
    ui.label_4->hide();
    ui.label_4->clear();
    ui.lbl_Scan->hide();
    ShowStillVolumePicture();
    ResetSteps();
}

void RebuildPage::LoadStart()
{
    ui.label->hide();
    ui.label_4->hide();
    ui.label_4->clear();
    ShowStillVolumePicture();
    ResetSteps();
    ui.DiskAdvanceDetailsLabel->clear();
}

// First half of a device reload: the window lets go of everything tied to the old list and shows
// the busy animation. OnLoadingDrive is the second half, which fills the list again and restores
// Back.
void RebuildPage::OnWidgetDisable()
{
    ui.CreateBootableDVD->setEnabled(false);
    ui.CreateBootableDVD->setToolTip(QString());
    ui.RebuildButton->setEnabled(false);
    ui.RebuildButton->setToolTip(QString());
    ui.BackButton->setEnabled(false);
    ui.DetailsButton->hide();
    m_pViewDetails->close();
    ui.DiskAdvanceDetailsLabel->clear();
    ui.DiskAdvanceDetailsLabel->hide();
    ui.treeWidget->clear();
    // The records of the list are about to be freed.
    m_pCurrentDrive = nullptr;
    m_bReloadAnnounced = true;
    ui.LoadingLabel->show();
    ui.ProgressLabel->show();
    ui.lbl_Desc->show();
    ui.LoadingLabel->setFont(RepairFont(12, true));
    // The text is set before the movie starts because ReplaceScanMovie passes this label to
    // PlaceAboveLastLine. The leading line breaks leave room above the text for the animation.
    ui.LoadingLabel->setText(tr("\n\n\n\nRefreshing Drive list.."));
    ReplaceScanMovie(ui.ProgressLabel, QStringLiteral(":/images/img_Scan.gif"));
}

void RebuildPage::OnLoadingDrive()
{
    ui.label->hide();
    ui.lbl_Scan->hide();
    ui.label_4->hide();
    HideResultLines();
    ui.MainCheck->hide();
    ui.MainWarning->hide();
    ui.MeinDriveDesc->clear();
    ui.CreateBootableDVD->hide();
    ui.RebuildButton->show();
    ui.RebuildButton->setEnabled(false);
    ui.LoadingLabel->show();
    ui.ProgressLabel->show();
    ui.LoadingLabel->setFont(RepairFont(12, true));
    ui.LoadingLabel->setText(tr("\n\n\n\nGathering Drive Information.."));
    ui.treeWidget->clear();
    m_pCurrentDrive = nullptr;
    // Lifted before ShowVolume, since the list must not be filled while a reload is still
    // announced.
    m_bReloadAnnounced = false;
    ReplaceScanMovie(ui.ProgressLabel, QStringLiteral(":/images/img_Scan.gif"));
    ShowVolume();
    ui.DiskAdvanceDetailsLabel->show();
    ui.LoadingLabel->hide();
    // No null test is needed: ReplaceScanMovie has just created the movie. Clearing ProgressLabel
    // below detaches it, and the object is kept for the next replacement.
    m_pScanMovie->stop();
    ui.BackButton->setEnabled(true);
    ui.ProgressLabel->clear();
    ui.ProgressLabel->hide();
    ui.treeWidget->show();
}

// The window is hidden, not destroyed, so all traces of the last selection and run are removed
// here; otherwise they would reappear on the next visit.
void RebuildPage::OnBack()
{
    ShowVolume();
    m_pCurrentDrive = nullptr;
    ui.DiskAdvanceDetailsLabel->clear();
    ui.DetailsButton->hide();
    ui.MainCheck->hide();
    ui.MainWarning->hide();
    ui.MeinDriveDesc->clear();
    ui.RebuildButton->show();
    ui.RebuildButton->setEnabled(false);
    ui.CreateBootableDVD->hide();
    // Stored before OnGoBack is emitted, so that a slot connected to that signal can already read
    // this window's state.
    m_bMax = windowState() == Qt::WindowMaximized;
    ui.label->hide();
    ui.label_4->hide();
    ui.label_4->clear();
    ui.lbl_Scan->hide();
    ShowStillVolumePicture();
    ResetSteps();
    // HideResultLines leaves the texts in place, so the five message labels are emptied
    // separately.
    for (QLabel *l : {ui.MainErrors, ui.MainErrors_2, ui.MainErrors_3, ui.MainErrors_4, ui.MainErrors_5})
        l->clear();
    HideResultLines();
    emit OnGoBack();
    hide();
}

// ---------------------------------------------------------------------------------------------
// Steps and progress

void RebuildPage::ColorGreen() { ui.label_16->setPixmap(QPixmap(kGreenState)); }
// Despite their names, both yellow slots show the red picture: this one on step 1, the next on
// step 2.
void RebuildPage::ColorYellow() { ui.label_16->setPixmap(QPixmap(kRedState)); }
void RebuildPage::ColorYellow2() { ui.label_17->setPixmap(QPixmap(kRedState)); }

// Green means that the step has been completed, not that the volume is sound: the icon turns green
// while the result line reports errors in red. Lines and icons are offset by one, so step 2 writes
// the first line, step 3 the second and step 4 the third.
void RebuildPage::ColorGreen2()
{
    SetResultText(ui.MainErrors, tr(" Volume verification failed, errors found."), Qt::red, false);
    ui.MainUnCheck->show();
    ui.label_17->setPixmap(QPixmap(kGreenState));
}

void RebuildPage::ColorGreen3()
{
    SetResultText(ui.MainErrors_2, tr(" Error identification successful."), Qt::darkGreen, false);
    ui.MainCheck_2->show();
    ui.label_18->setPixmap(QPixmap(kGreenState));
}

void RebuildPage::ColorGreen4()
{
    SetResultText(ui.MainErrors_3, tr(" Directory structure rebuilding successful."), Qt::darkGreen, false);
    ui.MainCheck_3->show();
    ui.label_19->setPixmap(QPixmap(kGreenState));
}

void RebuildPage::ColorGreen5() { ui.label_20->setPixmap(QPixmap(kGreenState)); }

// A range of 0 to 0 makes QProgressBar show its busy animation. It lasts until the first SetValue0
// report, when AdvanceBar sees a maximum other than 100 and restores the normal range.
void RebuildPage::OnProgressBar()
{
    ui.progressBar->setRange(0, 1);
    ui.progressBar->setValue(0);
    ui.progressBar->setRange(0, 0);
}

// A step bar moves forward only: a busy bar becomes a 0 to 100 bar, and a value below the one
// shown (a report that restarts within a step) leaves it as it is. Emptying and refilling the bar
// on every report made it flicker for the whole run.
static void AdvanceBar(QProgressBar *bar, double v)
{
    if (bar->minimum() != 0 || bar->maximum() != 100)
        bar->setRange(0, 100);
    // Limited before the conversion, so a value outside the int range is never cast. For example,
    // -3 gives 0, 42.9 gives 42 and 250 gives 100.
    const int value = v > 0 ? (v < 100 ? int(v) : 100) : 0;
    // With the bar at 60, a report of 12 changes nothing and 61 moves it on. Only a reset takes a
    // bar back.
    if (value > bar->value())
        bar->setValue(value);
}

void RebuildPage::OnProgressBar_1(double v) { AdvanceBar(ui.progressBar, v); }
void RebuildPage::OnProgressBar_2(double v) { AdvanceBar(ui.progressBar_2, v); }
void RebuildPage::OnProgressBar_3(double v) { AdvanceBar(ui.progressBar_3, v); }
void RebuildPage::OnProgressBar_4(double v) { AdvanceBar(ui.progressBar_4, v); }
void RebuildPage::OnProgressBar_5(double v) { AdvanceBar(ui.progressBar_5, v); }

// An exception to the forward-only rule: reset() puts the value below the minimum, so the third
// bar can count from 0 again within the same run.
void RebuildPage::OnMaxProgressBar_3()
{
    ui.progressBar_3->reset();
    ui.progressBar_3->setMaximum(100);
}

void RebuildPage::OnShowIDLabel()
{
    ui.label->show();
    ui.label_4->show();
}

void RebuildPage::OnHideIDLabel()
{
    ui.label->hide();
    ui.label_4->hide();
}

void RebuildPage::OnScanFileID(long long id) { ui.label_4->setText(QString::number(id)); }

// Stop takes the place of Rebuild when the thread asks for it, not at the click on Rebuild.
// OnInitialSetting swaps them back.
void RebuildPage::OnStopButton()
{
    ui.RebuildButton->hide();
    ui.stopButton->show();
}

// The comparison sheet triggers this; OnInitialSetting makes the button usable again.
void RebuildPage::OnStopButtonDisabled() { ui.stopButton->setEnabled(false); }

void RebuildPage::OnVolumeScanGIF()
{
    ReplaceScanMovie(ui.lbl_VolumeScan, QStringLiteral(":/images/img_VolumeScan.gif"));
}

void RebuildPage::OnReplaceScanGIF()
{
    ui.lbl_Scan->setFixedSize(28, 28);
    ui.lbl_Scan->show();
    // Same order as in ReplaceScanMovie: the new movie is attached before the old one is deleted.
    // Only lbl_Scan shows this movie, so no other label has to be detached, and on first use the
    // delete of a null pointer does nothing.
    QMovie *old = m_pReplaceMovie;
    m_pReplaceMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"));
    m_pReplaceMovie->setScaledSize(QSize(28, 28));
    ui.lbl_Scan->setMovie(m_pReplaceMovie);
    m_pReplaceMovie->start();
    delete old;
}

void RebuildPage::OnReplace()
{
    if (m_bStopping)
        return; // the user stopped this run; its images are not offered
    if (m_bAskingStop) {
        m_bReplacePending = true; // shown once the Stop question is answered No
        return;
    }

    HideOpenMessageBoxes();
    m_pReplacePage->show();
    // The animation rests while the sheet is open. The sheet's VolumeScanGIF signal starts a fresh
    // one through OnVolumeScanGIF.
    if (m_pScanMovie)
        m_pScanMovie->stop();
}

void RebuildPage::OnRebuilFocus()
{
    activateWindow();
    raise();
    setFocus();
}

void RebuildPage::ScanCatalogData() {}

// ---------------------------------------------------------------------------------------------
// Outcomes

void RebuildPage::OnVolumeAppearsToBeOK()
{
    // The message box blocks until it is answered, so the details refresh and the return to idle
    // happen only afterwards.
    QMessageBox::information(this, QString(), tr("The volume appears to be OK. No need to 'Rebuild' directory."),
                             QMessageBox::Ok);
    OnShowVolumeDeatils();
    OnInitialSetting();
    SetResultText(ui.MainErrors_2, tr(" Directory structure is OK."), Qt::darkGreen, false);
    ui.MainCheck_2->show();
}

// Unlike OnVolumeAppearsToBeOK, this writes the result line before the message and does not make
// the window idle. Apart from Rebuild, the controls wait for OnInitialSetting, which the thread
// reaches through MainInitialSetting.
void RebuildPage::VolumeOK()
{
    SetResultText(ui.MainErrors_2, tr(" Minor errors repaired."), Qt::darkGreen, true);
    ui.MainCheck_2->show();
    QMessageBox::warning(this, QString(),
                         tr("The volume appears to be OK. Minor errors have been repaired. No need to 'Rebuild' directory."),
                         QMessageBox::Ok);
    OnShowVolumeDeatils();
    ui.RebuildButton->setEnabled(true);
}

void RebuildPage::OnNotVerifyOk()
{
    QMessageBox box;
    box.setIcon(QMessageBox::NoIcon);
    box.setText(tr("Volume Information checking is stopped."));
    box.setInformativeText(tr("The original directory of the Volume is too severely damaged."));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    ShowRebuildFailed();
}

// The end of a pass that could not rebuild the directory: details refreshed, window idle, the
// failure line shown.
void RebuildPage::ShowRebuildFailed()
{
    // The details are refreshed from the copy made in OnRebuild, so this works even if the drive
    // list was reloaded during the run.
    OnShowVolumeDeatils();
    OnInitialSetting();
    SetResultText(ui.MainErrors, tr(" Failed to rebuild Directory Structure of the disk."), Qt::red, false);
    ui.MainUnCheck->show();
}

// Differs from OnNotVerifyOk only in its message; the argument is ignored and both end in
// ShowRebuildFailed.
void RebuildPage::OnNotRepaired(bool)
{
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("The Volume is too severely damaged."));
    box.setInformativeText(tr("Volume's file system is too corrupted. "));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    ShowRebuildFailed();
}

void RebuildPage::OnWatingAborted()
{
    SetResultText(ui.MainErrors_4, tr(" Process aborted by user."), Qt::red, true);
    ui.MainUnCheck_4->show();
    // Replaces the green mark that ColorGreen4 may have set on step 4, since the rebuilt directory
    // was not written back.
    ui.label_19->setPixmap(QPixmap(kRedState));
}

void RebuildPage::OnShowMsgSuccessful()
{
    OnShowVolumeDeatils();
    // Success and failure share the fifth line, so each of the two slots hides the other's icon
    // before showing its own.
    ui.MainUnCheck_5->hide();
    SetResultText(ui.MainErrors_5, tr(" Rebuilding successful."), Qt::black, true);
    ui.MainCheck_5->show();
}

void RebuildPage::OnShowMsgFailed()
{
    OnShowVolumeDeatils();
    ui.MainCheck_5->hide();
    SetResultText(ui.MainErrors_5, tr(" Rebuilding failed."), Qt::red, true);
    ui.MainUnCheck_5->show();
}

