// Main window: construction, layout, module switching, geometry, fade-in and close guard.
// The menus, toolbar and links are in HollinMainMenus.cpp.
#include "HollinMainPage.h"
#include "ShellFonts.h"

#include "AppShared.h"
#include "CustomButtons.h"
#include "PermissionsPage.h"
#include "PreferencesDialog.h"
#include "ProcessState.h"
#include "RebuildPage.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The single argument replaces every %1, so the button looks the same in all four states. The
// hover picture comes from swapping the whole sheet, not from the :hover rule.
QString normalSheet(const QString &image)
{
    return QStringLiteral("QPushButton{min-height: 63px;min-width: 261px; border-image: url(%1)}"
                          "QPushButton:hover { border-image: url(%1)}"
                          "QPushButton:pressed { border-image: url(%1);}"
                          "QPushButton:disabled { border-image: url(%1);}")
        .arg(image);
}

// Has no :hover rule because it is applied when the mouse enters or leaves; the first picture is
// the resting look and the second appears while the button is held down.
QString hoverSheet(const QString &shown, const QString &pressed)
{
    return QStringLiteral("QPushButton{min-height: 63px;min-width: 261px; border-image: url(%1)}"
                          "QPushButton:pressed { border-image: url(%2);}")
        .arg(shown, pressed);
}

const QString kRepairNormal = QStringLiteral(":/images/img_TolvaneNormal.png");
const QString kRepairOver = QStringLiteral(":/images/img_TolvaneMouseOver.png");
const QString kPermNormal = QStringLiteral(":/images/img_VolumePermissionNormal.png");
const QString kPermOver = QStringLiteral(":/images/img_VolumePermissionMouseOver.png");
const QString kJournalNormal = QStringLiteral(":/images/img_VolumeJournalingNormal.png");
const QString kJournalOver = QStringLiteral(":/images/img_VolumeJournalingMouseOver.png");
const QString kGeneralIcon = QStringLiteral(":/images/img_Repair.png");

// QSettings can't be copied, so returning it by value depends on C++17 constructing it directly in
// the caller. The main window and the module windows are placed from this one record.
QSettings geometrySettings()
{
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("VelmoraKestruneGeometry"));
}

} // namespace

// The order matters: OnInit replaces the form's button pointers that SetLayout then arranges, and
// CreateMenu makes the actions that CreateMenuBar adds.
HollinMainPage::HollinMainPage(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    OnInit();
    SetLayout();
    CreateMenu();
    CreateMenuBar();
    CreateToolBar();
    setUnifiedTitleAndToolBarOnMac(true);

    const QRect desktop = QGuiApplication::primaryScreen()->geometry();
    // Centres the window on the primary screen, then lifts it by 45 pixels: an 800 x 600 window on
    // a 1440 x 900 screen at 0,0 goes to x 320 and y 150 - 45 = 105.
    move(desktop.x() + (desktop.width() - width()) / 2, desktop.y() + (desktop.height() - height()) / 2 - 45);

    m_pPreferences = new PreferencesDialog(nullptr);
    // Runs the scheduled update check if one is due today, without showing the dialog.
    m_pPreferences->OnCheckUpdateInitially();
}

HollinMainPage *HollinMainPage::OpenMainPage()
{
    auto *page = new HollinMainPage(nullptr);
    page->raise();
    // Sets the opacity to 0 before show(), so the window doesn't flash up fully drawn ahead of the
    // fade.
    page->OnInitialize();
    page->show();
    return page;
}

// Swaps the form's plain buttons for ones that report the mouse entering and leaving, then creates
// the module windows and connects everything.
void HollinMainPage::OnInit()
{
    ui.btn_Repair->hide();
    ui.btn_Permission->hide();
    ui.btn_Journal->hide();
    auto *repair = new RebuildCustomButton(this);
    auto *permission = new PermissionsCustomButton(this);
    auto *journal = new JournalingCustomButton(this);
    // From here on the ui pointers mean the new buttons, so the layout and the hover handlers
    // reach them through the same names; the form's originals stay hidden.
    ui.btn_Repair = repair;
    ui.btn_Permission = permission;
    ui.btn_Journal = journal;

    m_pRebuildPage = new RebuildPage(nullptr);
    m_pPermissionsPage = new PermissionsPage(nullptr);

    repair->setStyleSheet(normalSheet(kRepairNormal));
    permission->setStyleSheet(normalSheet(kPermNormal));
    journal->setStyleSheet(normalSheet(kJournalNormal));
    for (QPushButton *b : {ui.btn_Repair, ui.btn_Permission, ui.btn_Journal})
        b->setFixedSize(261, 63);

    connect(repair, &RebuildCustomButton::MouseEnter, this, &HollinMainPage::OnRebuildMouseOver);
    connect(repair, &RebuildCustomButton::MouseLeave, this, &HollinMainPage::OnRebuildMouseLeave);
    connect(permission, &PermissionsCustomButton::MouseEnter, this, &HollinMainPage::OnPermissionsMouseOver);
    connect(permission, &PermissionsCustomButton::MouseLeave, this, &HollinMainPage::OnPermissionsMouseLeave);
    connect(journal, &JournalingCustomButton::MouseEnter, this, &HollinMainPage::OnJournalingMouseOver);
    connect(journal, &JournalingCustomButton::MouseLeave, this, &HollinMainPage::OnJournalingMouseLeave);
    connect(repair, &QPushButton::clicked, this, &HollinMainPage::OnRebuildStart);
    connect(permission, &QPushButton::clicked, this, &HollinMainPage::OnPermissionsStart);
    connect(journal, &QPushButton::clicked, this, &HollinMainPage::OnJournalingStart);
    // Both module windows return through the same slot, so ShowThisPage doesn't need to know which
    // of them was open.
    connect(m_pRebuildPage, &RebuildPage::OnGoBack, this, &HollinMainPage::ShowThisPage);
    connect(m_pPermissionsPage, &PermissionsPage::OnGoBack, this, &HollinMainPage::ShowThisPage);

    // This black text with a leading line break is the starting state only; the first hover
    // replaces it with plain text.
    ui.DescLabel->setText(QStringLiteral("<font color = \"black\">") + QStringLiteral("<br>") +
                          tr("Velmora Kestrune helps you to repair volumes having file system errors. It helps you fix disk permissions and also allows you to enable Journaling so that you can return to a previous safe state if something goes bad.") +
                          QStringLiteral("</font>"));
    ui.lbl_Desc->setPixmap(QPixmap(kGeneralIcon));
}

void HollinMainPage::SetLayout()
{
    for (QLabel *line : {ui.label_3, ui.label_2, ui.label_4, ui.label_5})
        line->setFixedSize(300, 10);

    auto *buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    // The empty labels above and below have equal stretch and act as springs that keep the button
    // column vertically centred.
    buttons->addWidget(new QLabel, 1);
    buttons->addWidget(ui.label_3);
    buttons->addWidget(ui.btn_Repair);
    buttons->addWidget(ui.label_2);
    buttons->addWidget(ui.btn_Permission);
    buttons->addWidget(ui.label_4);
    buttons->addWidget(ui.btn_Journal);
    buttons->addWidget(ui.label_5);
    buttons->addWidget(new QLabel, 1);

    // Installing the layout on the frame makes the widgets added to it, including those in the
    // nested column, children of the frame.
    auto *frameBox = new QHBoxLayout(ui.frame);
    frameBox->setContentsMargins(30, 30, 30, 30);
    frameBox->addWidget(ui.label);
    frameBox->addLayout(buttons);

    auto *top = new QHBoxLayout;
    // Stretch 132 against 2 gives the logo nearly all the spare width, about 132/134, so the frame
    // stays close to its natural size.
    top->addWidget(ui.lbl_VolumeLogo, 132);
    top->addWidget(ui.frame, 2);

    ui.lbl_Bottom->setFixedHeight(126);
    // The bottom label serves as a container with a layout of its own. Its 126 pixels hold the 51
    // pixel row and two margins of 20, 91 in all, and the top alignment leaves the rest below.
    auto *bottom = new QHBoxLayout(ui.lbl_Bottom);
    bottom->setContentsMargins(20, 20, 20, 20);
    bottom->setAlignment(Qt::AlignTop);
    ui.lbl_Desc->setFixedSize(51, 51);
    bottom->addWidget(ui.lbl_Desc);
    ui.DescLabel->setFixedHeight(51);
    bottom->addWidget(ui.DescLabel, 1);

    auto *central = new QWidget;
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel, 1);
    column->addLayout(top);
    column->addWidget(new QLabel, 1);
    column->addWidget(ui.lbl_Bottom, 64);
    // QMainWindow deletes the previous central widget here, so any form widget that is to survive
    // must already have been moved into the new layouts above.
    setCentralWidget(central); // the form's own central widget goes
}

void HollinMainPage::OnRebuildMouseOver()
{
    // Pressing shows the normal picture, so a click is visible as a change back from the
    // highlighted one.
    ui.btn_Repair->setStyleSheet(hoverSheet(kRepairOver, kRepairNormal));
    ui.DescLabel->setText(tr("Repair Volume option checks disks for possible file system issues and resolves them. This option is very helpful in situations when file system errors prevent your computer from starting up."));
    ui.lbl_Desc->setPixmap(QPixmap(QStringLiteral(":/images/img_RepairIcon.png")));
}

void HollinMainPage::OnRebuildMouseLeave()
{
    // The same picture for both states means no change on pressing. From the first leave on, this
    // sheet stands in for the one set in OnInit.
    ui.btn_Repair->setStyleSheet(hoverSheet(kRepairNormal, kRepairNormal));
    ui.DescLabel->setText(tr("Velmora Kestrune helps you to repair volumes having file system errors. It helps you fix disk permissions and also allows you to enable Journaling so that you can return to a previous safe state if something goes bad."));
    ui.lbl_Desc->setPixmap(QPixmap(kGeneralIcon));
}

void HollinMainPage::OnPermissionsMouseOver()
{
    // Changes the button, the text and the icon together; the leave handler has to restore all
    // three.
    ui.btn_Permission->setStyleSheet(hoverSheet(kPermOver, kPermNormal));
    ui.DescLabel->setText(tr("Repair Permissions module runs a check to see if there are any problems with files and folders permissions and gives you an option to repair them in case of discrepancy."));
    ui.lbl_Desc->setPixmap(QPixmap(QStringLiteral(":/images/img_PermissionIcon.png")));
}

void HollinMainPage::OnPermissionsMouseLeave()
{
    ui.btn_Permission->setStyleSheet(hoverSheet(kPermNormal, kPermNormal));
    ui.DescLabel->setText(tr("Velmora Kestrune helps you to repair volumes having file system errors. It helps you fix disk permissions and also allows you to enable Journaling so that you can return to a previous safe state if something goes bad."));
    ui.lbl_Desc->setPixmap(QPixmap(kGeneralIcon));
}

void HollinMainPage::OnJournalingMouseOver()
{
    ui.btn_Journal->setStyleSheet(hoverSheet(kJournalOver, kJournalNormal));
    ui.DescLabel->setText(tr("Volume Journaling module allows you to enable or disable file system journaling on HFS+ volumes. Journaling protects volumes against structure corruption and reduces the need for volume structure repairs."));
    ui.lbl_Desc->setPixmap(QPixmap(QStringLiteral(":/images/img_JournalIcon.png")));
}

void HollinMainPage::OnJournalingMouseLeave()
{
    // Returns to the general text and icon even if the mouse is moving to another button, whose
    // own enter handler then sets its description.
    ui.btn_Journal->setStyleSheet(hoverSheet(kJournalNormal, kJournalNormal));
    ui.DescLabel->setText(tr("Velmora Kestrune helps you to repair volumes having file system errors. It helps you fix disk permissions and also allows you to enable Journaling so that you can return to a previous safe state if something goes bad."));
    ui.lbl_Desc->setPixmap(QPixmap(kGeneralIcon));
}

void HollinMainPage::SaveGeometrySetting()
{
    QSettings settings = geometrySettings();
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
}

// Puts a module window where the main window was by passing the position and size through the
// stored geometry.
void HollinMainPage::ShowModuleWindow(QWidget *window)
{
    // Resizing already saves the geometry but a plain move doesn't, so it is saved again here to
    // catch the latest position.
    SaveGeometrySetting();
    if (m_bMax) {
        window->setWindowState(Qt::WindowMaximized);
        window->showMaximized();
    } else {
        QSettings settings = geometrySettings();
        // The value written a moment ago is seen at once, since QSettings objects for the same
        // record share their data within a process. An empty value would leave the window's
        // geometry as it is.
        window->restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
        window->show();
    }
    // Hidden only after the module window is shown, so that the screen isn't left without either
    // of them.
    hide();
}

void HollinMainPage::OnRebuildStart()
{
    ShowModuleWindow(m_pRebuildPage);
}

void HollinMainPage::OnPermissionsStart()
{
    // Permissions and journaling share one page object, so the page has to be told which of the
    // two it is opened for before it is shown.
    m_pPermissionsPage->PermissionsButtonEnable();
    ShowModuleWindow(m_pPermissionsPage);
}

void HollinMainPage::OnJournalingStart()
{
    m_pPermissionsPage->JournaledButtonEnable();
    ShowModuleWindow(m_pPermissionsPage);
}

// Counterpart of ShowModuleWindow: follows the same flag and reads the same geometry record, so
// the main window takes over the place stored there.
void HollinMainPage::ShowThisPage()
{
    if (m_bMax) {
        showMaximized();
    } else {
        QSettings settings = geometrySettings();
        restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
        show();
    }
}

void HollinMainPage::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    SaveGeometrySetting();
}

// Call once per window, as each call creates another timer. The timer only ticks once the event
// loop runs, so connecting after start() loses no tick.
void HollinMainPage::OnInitialize()
{
    m_fOpacity = 0;
    setWindowOpacity(0);
    m_pFadeTimer = new QTimer(this);
    m_pFadeTimer->start(50);
    connect(m_pFadeTimer, &QTimer::timeout, this, &HollinMainPage::OnTimerSlot);
}

// Applies the current value before raising it, so the first tick sets 0 again and the tenth sets
// 0.9, reaches 1.0 and stops: about 500 ms in all.
void HollinMainPage::OnTimerSlot()
{
    setWindowOpacity(m_fOpacity);
    m_fOpacity = float(double(m_fOpacity) + 0.1);
    if (m_fOpacity >= 1.0f) {
        m_pFadeTimer->stop();
        setWindowOpacity(1.0);
        // The repeated float additions can end slightly above 1, so the stored value is set to
        // exactly 1.
        m_fOpacity = 1.0f;
    }
}

void HollinMainPage::closeEvent(QCloseEvent *event)
{
    // While a process is running, closing is refused outright and the question below isn't asked.
    if (bProcessStarted) {
        QMessageBox::warning(this, QStringLiteral("Velmora Kestrune"), tr("Application Running."),
                             QMessageBox::Ok);
        event->ignore();
        return;
    }
    const auto answer = QMessageBox::warning(this, QStringLiteral("Velmora Kestrune"),
                                             tr("Do you want to close Velmora Kestrune? "),
                                             QMessageBox::Yes | QMessageBox::No);
    // Anything but Yes keeps the window open, including Escape, which the message box treats as
    // No.
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

void HollinMainPage::keyPressEvent(QKeyEvent *event)
{
    // Escape is left unhandled; other keys that reach the window itself are consumed here.
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}
