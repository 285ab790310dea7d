// The Preferences sheet: switches the automatic update check on or off, chooses its interval
// and starts a check at once. The schedule is applied once per program start.
#pragma once

#include "ui_PreferencesDlg.h"

#include <QDate>
#include <QDialog>
#include <QPoint>

class PreferencesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PreferencesDialog(QWidget *parent = nullptr);

    void OnInit();
    void ByDefaultSettings();
    // Runs the scheduled check once; called by the main window right after building the sheet.
    void OnCheckUpdateInitially();
    // The scheduled check: starts an update check when the stored schedule selects today.
    void OnPeriodicallyCheckUpdate();

    // Whether the stored schedule selects `today` (the rule of the scheduled check).
    static bool ScheduledCheckDue(const QString &interval, const QString &lastUpdateCheck, const QDate &today);
    // The day that stands in for today; tests set it (an invalid date means the real today).
    static QDate s_TodayOverride;

    Ui_PreferencesDlg ui;

public slots:
    void OnOK();
    void OnCancelButton();
    void OnCheckUpdateChange(int state);
    void CheckUpdate();
    void OnNoUpdateAvailable();
    // A manual check could not look for updates: says so, with the reason.
    void OnCheckFailed(const QString &reason);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static QDate Today();

    QPoint m_dragPosition;
};
