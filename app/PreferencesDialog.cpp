// Preferences sheet. Settings record "velmora" / "TolvanePreferences": CheckForUpdate (bool),
// UpdateInterval ("Daily", "Weekly", "Monthly" or empty) and LastUpdateCheck ("Daily", or the
// day of the week or of the month on which OK was pressed).
#include "PreferencesDialog.h"
#include "ShellFonts.h"

#include "QCheckUpdate.h"

#include <QBitmap>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>

// A default QDate is invalid, which makes Today() use the real clock until a valid date is set
// here.
QDate PreferencesDialog::s_TodayOverride;

namespace {
QSettings preferences()
{
    return QSettings(QStringLiteral("velmora"), QStringLiteral("TolvanePreferences"));
}
} // namespace

// OnInit has to come first: it fills the interval list and connects the check box, and
// ByDefaultSettings then selects from that list.
PreferencesDialog::PreferencesDialog(QWidget *parent) : QDialog(parent), m_dragPosition(0, 0)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    setWindowFlags(Qt::Sheet);
    OnInit();
    ByDefaultSettings();
}

QDate PreferencesDialog::Today()
{
    return s_TodayOverride.isValid() ? s_TodayOverride : QDate::currentDate();
}

void PreferencesDialog::OnInit()
{
    connect(ui.OkButton, &QPushButton::clicked, this, &PreferencesDialog::OnOK);
    connect(ui.CancelButton, &QPushButton::clicked, this, &PreferencesDialog::OnCancelButton);
    // The order of these items must match the indexes 0, 1 and 2 that ByDefaultSettings selects.
    ui.comboBoxUpdates->addItem(tr("Daily"));
    ui.comboBoxUpdates->addItem(tr("Weekly"));
    ui.comboBoxUpdates->addItem(tr("Monthly"));
    connect(ui.CheckUpdateButton, &QPushButton::clicked, this, &PreferencesDialog::CheckUpdate);
    connect(ui.CheckForUpdateCheckBox, &QCheckBox::stateChanged, this, &PreferencesDialog::OnCheckUpdateChange);
    ui.comboBoxUpdates->setEnabled(false);
}

void PreferencesDialog::ByDefaultSettings()
{
    QSettings settings = preferences();
    if (settings.value(QStringLiteral("CheckForUpdate"), false).toBool()) {
        ui.CheckForUpdateCheckBox->setChecked(true);
        // Set explicitly because setChecked emits stateChanged only when the state really changes.
        ui.comboBoxUpdates->setEnabled(true);
        const QString interval = settings.value(QStringLiteral("UpdateInterval")).toString();
        // An empty or unknown interval leaves the list's current selection alone.
        if (!interval.isEmpty()) {
            if (interval == tr("Daily"))
                ui.comboBoxUpdates->setCurrentIndex(0);
            else if (interval == tr("Weekly"))
                ui.comboBoxUpdates->setCurrentIndex(1);
            else if (interval == tr("Monthly"))
                ui.comboBoxUpdates->setCurrentIndex(2);
        }
    } else {
        ui.CheckForUpdateCheckBox->setChecked(false);
        ui.comboBoxUpdates->setEnabled(false);
    }
}

void PreferencesDialog::OnOK()
{
    {
        // The inner block destroys the settings object, and so writes out its changes, before
        // accept() closes the dialog.
        QSettings settings = preferences();
        if (ui.CheckForUpdateCheckBox->isChecked()) {
            const QString interval = ui.comboBoxUpdates->currentText();
            settings.setValue(QStringLiteral("UpdateInterval"), interval);
            settings.setValue(QStringLiteral("CheckForUpdate"), true);
            const QDate today = Today();
            if (interval == QLatin1String("Weekly"))
                settings.setValue(QStringLiteral("LastUpdateCheck"), QString::number(today.dayOfWeek()));
            else if (interval == QLatin1String("Monthly"))
                settings.setValue(QStringLiteral("LastUpdateCheck"), QString::number(today.day()));
            else if (interval == QLatin1String("Daily"))
                settings.setValue(QStringLiteral("LastUpdateCheck"), QStringLiteral("Daily"));
        } else {
            // Clearing the interval is what stops scheduled checks, because
            // OnPeriodicallyCheckUpdate reads the interval and not CheckForUpdate.
            settings.setValue(QStringLiteral("UpdateInterval"), QString());
            settings.setValue(QStringLiteral("CheckForUpdate"), false);
        }
    }
    accept();
}

// Writes nothing, so the stored settings stay as they were.
void PreferencesDialog::OnCancelButton()
{
    hide();
}

void PreferencesDialog::OnCheckUpdateChange(int state)
{
    // 0 is Qt::Unchecked, so the interval can be chosen only while the box is ticked.
    ui.comboBoxUpdates->setEnabled(state != 0);
}

void PreferencesDialog::OnCheckUpdateInitially()
{
    OnPeriodicallyCheckUpdate();
}

// Depends only on its arguments. Weekly with "3" is due on Wednesdays, Monthly with "15" on the
// 15th, Daily on each call, and an empty interval not at all. A stored value read as 0 matches no
// day, since both day numbers start at 1.
bool PreferencesDialog::ScheduledCheckDue(const QString &interval, const QString &lastUpdateCheck, const QDate &today)
{
    const int last = lastUpdateCheck.toInt(); // missing or not a number: 0
    if (interval == tr("Weekly"))
        return last == today.dayOfWeek();
    if (interval == tr("Monthly"))
        return last == today.day();
    if (interval == tr("Daily"))
        return true;
    return false;
}

void PreferencesDialog::OnPeriodicallyCheckUpdate()
{
    QString interval, last;
    {
        QSettings settings = preferences();
        interval = settings.value(QStringLiteral("UpdateInterval")).toString();
        last = settings.value(QStringLiteral("LastUpdateCheck")).toString();
    }
    ui.CheckUpdateButton->setEnabled(true);
    if (!ScheduledCheckDue(interval, last, Today()))
        return;
    // The result signals aren't connected here, so a scheduled check brings up neither of this
    // dialog's message boxes. The dialog is the parent and deletes the object with itself.
    auto *check = new QCheckUpdate(this);
    check->hide();
}

void PreferencesDialog::CheckUpdate()
{
    // Set before the object is created, so the flag is already in place while its constructor
    // runs.
    bCheckForUpdate = true;
    auto *check = new QCheckUpdate(this);
    connect(check, &QCheckUpdate::NoUpdates, this, &PreferencesDialog::OnNoUpdateAvailable);
    connect(check, &QCheckUpdate::CheckFailed, this, &PreferencesDialog::OnCheckFailed);
    check->hide();
}

void PreferencesDialog::OnNoUpdateAvailable()
{
    QMessageBox::information(this, QString(),
                             tr("No updates available. Your software has latest updates installed."),
                             QMessageBox::Ok);
    // Reached only after the user closes the message box, which blocks until then.
    ui.CheckUpdateButton->setEnabled(true);
}

void PreferencesDialog::OnCheckFailed(const QString &reason)
{
    QMessageBox::warning(this, QString(), tr("The check for updates could not be completed. ") + reason,
                         QMessageBox::Ok);
    ui.CheckUpdateButton->setEnabled(true);
}

void PreferencesDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Remembers where inside the frame it was grabbed: a press at 500,300 with the frame at
        // 400,250 stores 100,50. Moving to 520,310 then puts the frame at 420,260.
        m_dragPosition = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
}

void PreferencesDialog::mouseMoveEvent(QMouseEvent *event)
{
    // Move events report held buttons through buttons(); button() is empty for them.
    if (event->buttons() & Qt::LeftButton) {
        move(event->globalPosition().toPoint() - m_dragPosition);
        event->accept();
    }
}

void PreferencesDialog::resizeEvent(QResizeEvent *)
{
    QBitmap mask(size());
    // Cleared bits are cut out of the window and bits drawn in color1 stay visible. With both
    // corner radii 0 the drawn shape is the full rectangle.
    mask.clear();
    QPainter painter(&mask);
    painter.setBrush(Qt::color1);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(0, 0, width(), height(), 0, 0);
    // The painter must let go of the bitmap before it is used as the mask.
    painter.end();
    setMask(mask);
}
