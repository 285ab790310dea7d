// The splash window: fades in, loads the disks on the device-load thread, fades out and opens
// the main window. It stays alive, hidden, for the whole run: it owns the insert and eject
// watcher and the device-load thread and tells the module windows when the lists are reloaded.
#pragma once

#include "DriveWatcher.h"
#include "QThreadDevicesLoad.h"
#include "ui_WaitDlg.h"

#include <QDialog>
#include <QPoint>

class HollinMainPage;
class QMovie;
class QTimer;

class QWaitClass : public QDialog
{
    Q_OBJECT
public:
    explicit QWaitClass(QWidget *parent = nullptr);
    ~QWaitClass() override;

    // Builds, raises, fades in and shows the main window; installed by the application before
    // the splash is created, so that this library needs nothing of the module windows.
    static HollinMainPage *(*m_pfnOpenMainPage)();
    // Starts the insert and eject watcher when the fade-in ends (tests switch it off and send
    // reload requests themselves).
    static bool m_bStartWatcher;

    HollinMainPage *MainPage() const { return m_pMainPage; }
    QThreadDevicesLoad *DevicesLoad() { return &m_DevicesLoad; }
    float FadeInLevel() const { return m_fFadeIn; }
    float FadeOutLevel() const { return m_fFadeOut; }

    Ui_WaitDlg ui;

    // The whole disks of the machine now, and those of the drive list of the last load, by
    // BSD name.
    static QStringList CurrentWholeDisks();
    static QStringList LoadedWholeDisks();

signals:
    void IntimateToRefreshDrives();
    void WidgetDisable();
    void LoadStarted();

public slots:
    void OnLoadStarted();
    void OnInitialize();
    void OnTimerSlot();
    void OnTimerLoadSlot();
    void GetDriveRefresh();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void OnPendingReloadCheck();
    void OnRunWatch();

    QThreadDevicesLoad m_DevicesLoad;
    HollinMainPage *m_pMainPage = nullptr;
    QMovie *m_pMovie = nullptr;
    QAutoRefreshDriveThread m_AutoRefresh;
    QPoint m_dragPosition;
    QTimer *m_pFadeOutTimer = nullptr;
    QTimer *m_pFadeInTimer = nullptr;
    float m_fFadeOut = 0;
    float m_fFadeIn = 0;
    // A reload asked for while a worker run or a load was in progress, served when it ends.
    bool m_bReloadPending = false;
    QTimer *m_pPendingTimer = nullptr;
    // Watches the end of worker runs: the watcher drops the disk reports that arrive during a
    // run, so a run's end compares the machine's disks with the lists and reloads on a change.
    QTimer *m_pRunWatchTimer = nullptr;
    bool m_bRunActive = false;
    bool m_bLoadedOnce = false;
    // The module windows are filling their lists from the drive list (they let events run
    // while they fill): a reload must not start under them.
    bool m_bListsFilling = false;
};

// The splash window, set by its constructor; the module windows connect to its signals.
extern QWaitClass *pWaitClass;
