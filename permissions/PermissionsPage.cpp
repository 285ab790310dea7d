// Permissions and journaling window: frame, modes, Back, close guard and geometry; the volume
// list with its eligibility rule and the reload slots; the four jobs with their live output,
// Stop and the outcome line.
//
// Stop ends the tool through the job thread that started it, never by looking its name up in
// the process list. A volume whose details can't be established is offered no job.
#include "PermissionsPage.h"

#include "AppShared.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "VolumeRowDelegate.h"
#include "HostRoot.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "ShellFonts.h"
#include "QWaitClass.h"
#include "SafeTempDir.h"
#include "ViewDetails.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMovie>
#include <QScreen>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

// The rule without a state is the resting look, even though its picture is named Pressed. The
// hover, pressed and disabled rules carry equal weight, so Qt lets the later one win. A button
// held down is hovered too and shows its pressed picture only because that rule comes after hover.
// Keep the order when changing a picture.
const char kRoundButtonSheet[] =
    "QPushButton{min-height: 23px;min-width: 23px; border-image: url(:/images/img_RoundButtonPressed.png)}"
    "QPushButton:hover { border-image: url(:/images/img_RoundButton.png)}"
    "QPushButton:pressed { border-image: url(:/images/img_RoundButtonDisable.png);}"
    "QPushButton:disabled { border-image: url(:/images/img_RoundButtonDisable.png);}";
const char kBackSheet[] =
    "QPushButton{min-height: 23px;min-width: 23px; border-image: url(:/images/img_GoBack.png)}"
    "QPushButton:hover { border-image: url(:/images/img_GoBack.png)}"
    "QPushButton:pressed { border-image: url(:/images/img_GoBackPressed.png);}"
    "QPushButton:disabled { border-image: url(:/images/img_GoBackDisable.png);}";

// Builds the path of a file in the tool's scratch folder and does nothing else: it neither creates
// the file nor checks that it is there. Both users, ReadPermissionsOutput and OnDisplayDetails,
// open the result with openFileNoFollow and must cope with a file that can't be opened.
QString tmpFile(const char *name)
{
    return kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/") + QLatin1String(name));
}

// windowState() is a set of flags, and this compares the whole set. A window that is maximized and
// minimized at once carries both flags and gives false, where isMaximized() would give true.
bool exactlyMaximized(const QWidget *w)
{
    return w->windowState() == Qt::WindowMaximized;
}

// What the user is told of a tool that failed: its own error text, or how it ended.
QString FailureText(const JobOutcome &outcome)
{
    // The tool's own words come first, whatever else the outcome says. Trimming keeps an error
    // text of blanks or newlines from counting as words, so such an outcome falls through to the
    // sentences below.
    const QString text = outcome.errorText.trimmed();
    if (!text.isEmpty())
        return text;
    // Asked before finished, so that a tool that never ran is not reported as one that ended
    // abnormally. The exit status is used last, since it means something only for a tool that both
    // started and ended by itself.
    if (!outcome.started)
        return QCoreApplication::translate("PermissionsPage", "diskutil could not be started.");
    if (!outcome.finished)
        return QCoreApplication::translate("PermissionsPage", "diskutil ended abnormally.");
    return QCoreApplication::translate("PermissionsPage", "diskutil ended with exit status %1.").arg(outcome.exitCode);
}


} // namespace

// The order matters. setupUi creates the widgets all later steps use, m_pWaitWin must be set
// before ConnectSignals tests it, and OnInit's tree palettes replace the page-wide grey that
// StyleSheet sets. ShowVolume fills the list from the records that exist now; later changes arrive
// through the reload slots.
PermissionsPage::PermissionsPage(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    StyleSheet();
    ShowVolume();
    m_pWaitWin = pWaitClass;
    ui.LoadingLabel->hide();
    ui.ProgressLabel->hide();
    SetLayout();
    OnInit();
    ConnectSignals();

    // Centred on the virtual desktop, then raised by 50 pixels. The desktop's own x and y are
    // added because it need not begin at 0,0. With a 1920 by 1080 desktop at 0,0 and a 1000 by 700
    // window, x is 460 and y is 190 - 50 = 140.
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    move(desktop.x() + (desktop.width() - width()) / 2, desktop.y() + (desktop.height() - height()) / 2 - 50);
}

// Sets no style sheet, whatever the name says: it connects row clicks, installs the row delegate
// and applies the grey palette. The click connection lives here and not in ConnectSignals; making
// it there as well would run OnDriveSelection twice for each click.
void PermissionsPage::StyleSheet()
{
    connect(ui.treeWidget, &QTreeWidget::itemClicked, this, &PermissionsPage::OnDriveSelection);
    // setItemDelegate does not take ownership, so the tree is given as parent and deletes the
    // delegate with itself.
    ui.treeWidget->setItemDelegate(new VolumeRowDelegate(ui.treeWidget, 8));
    SetPalette();
}

// All three colour groups get the same grey, so the page keeps its look when it loses focus or is
// disabled. Highlight equals Base here, which would hide a selected row's band; OnInit gives the
// two trees their own colours afterwards.
void PermissionsPage::SetPalette()
{
    QPalette pal = QGuiApplication::palette();
    const QColor grey(235, 235, 235);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, grey);
        pal.setColor(group, QPalette::Window, grey);
        pal.setColor(group, QPalette::Highlight, grey);
    }
    setPalette(pal);
    setAutoFillBackground(true);
}

// Builds the window from top to bottom: banner, volume list with output views, header bar, details
// with job buttons, bottom strip. Widgets of both modes are placed together, some in the same
// cell, and the mode methods choose which are visible. A widget added for one mode must therefore
// be hidden in the other.
void PermissionsPage::SetLayout()
{
    auto *window = new QVBoxLayout(this);
    window->setSpacing(0);
    window->setContentsMargins(0, 0, 0, 0);

    ui.label_3->setFixedHeight(46);
    // A layout set on a label makes the widgets added to it children of that label, so the heading
    // lies on top of the banner. The details panel and the bottom strip are filled in the same
    // way.
    auto *banner = new QHBoxLayout(ui.label_3);
    banner->setContentsMargins(23, 0, 0, 0);
    banner->addWidget(ui.label_6);

    // Upper band: the volume list, the status row and the output views.
    auto *upper = new QGridLayout;
    upper->setSpacing(0);
    upper->setContentsMargins(0, 0, 0, 0);
    auto *listBox = new QVBoxLayout;
    listBox->setContentsMargins(0, 0, 0, 0);
    ui.treeWidget->setFixedWidth(253);
    ui.treeWidget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    listBox->addWidget(ui.treeWidget);
    // The loading label is laid out inside the tree widget itself, so it covers the list during a
    // reload instead of taking room beside it. It must be hidden again before rows can be seen.
    auto *overList = new QVBoxLayout(ui.treeWidget);
    ui.LoadingLabel->setFixedWidth(253);
    overList->addWidget(ui.LoadingLabel);
    upper->addLayout(listBox, 0, 0);

    auto *right = new QVBoxLayout;
    auto *status = new QHBoxLayout;
    status->setSpacing(7);
    status->setContentsMargins(10, 0, 0, 0);
    ui.label_18->setFixedSize(15, 41);
    ui.label_19->setFixedSize(221, 41);
    ui.label_17->setFixedSize(305, 41);
    // The outcome line is wide enough for either outcome in its 22-point bold.
    const QFontMetrics outcome(ShellFont(22, true));
    // The widest of 221 and the two measured texts plus 4 pixels is taken. A text 230 wide gives
    // 234, while one 200 wide stays at 221. The translated texts are measured, so a longer
    // translation widens the label.
    ui.label_20->setFixedSize(std::max({221, outcome.horizontalAdvance(tr("Process Completed!")) + 4,
                                    outcome.horizontalAdvance(tr("Process Aborted!")) + 4}),
                              41);
    // The unnamed empty label at the end is the only one created here without a size of its own,
    // so it can take up spare width to the right of the status texts. The layout makes it a child
    // of the page, which deletes it.
    for (QWidget *w : {static_cast<QWidget *>(ui.label_18), static_cast<QWidget *>(ui.label_19),
                       static_cast<QWidget *>(ui.label_17), static_cast<QWidget *>(ui.label_20),
                       static_cast<QWidget *>(ui.lbl_ScanGif), static_cast<QWidget *>(new QLabel)})
        status->addWidget(w, 1);
    auto *browsers = new QHBoxLayout;
    browsers->setSpacing(0);
    browsers->setContentsMargins(27, 0, 20, 27);
    // Both output views share one row. The mode methods hide one of them, and the other then gets
    // the full width.
    browsers->addWidget(ui.textBrowserJournal);
    browsers->addWidget(ui.textBrowserPermission);
    right->addLayout(status);
    right->addLayout(browsers);
    upper->addLayout(right, 0, 1);

    // Header bar.
    auto *header = new QHBoxLayout;
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 0);
    auto *left = new QHBoxLayout;
    ui.frame_2->setFixedSize(253, 42);
    left->addWidget(ui.frame_2);
    auto *rightHeader = new QHBoxLayout;
    ui.frame_3->setFixedHeight(42);
    rightHeader->addWidget(ui.frame_3);
    header->addLayout(left);
    header->addLayout(rightHeader);

    // Lower band: the details panel, the description and the job buttons.
    auto *lower = new QHBoxLayout;
    lower->setSpacing(0);
    lower->setContentsMargins(0, 0, 0, 0);
    auto *detailsBox = new QVBoxLayout;
    detailsBox->setContentsMargins(0, 0, 0, 0);
    ui.treeWidgetDown->setFixedWidth(253);
    ui.treeWidgetDown->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    detailsBox->addWidget(ui.treeWidgetDown);
    auto *inDetails = new QVBoxLayout(ui.treeWidgetDown);
    ui.DiskAdvanceDetailsLabel->setFixedHeight(95);
    inDetails->addWidget(ui.DiskAdvanceDetailsLabel);
    ui.DetailsButton->setFixedSize(79, 18);
    inDetails->addWidget(ui.DetailsButton, 0, Qt::AlignLeft | Qt::AlignTop);
    lower->addLayout(detailsBox);
    auto *grid = new QGridLayout;
    grid->setContentsMargins(30, 30, 20, 15);
    // The two descriptions occupy the same cells on purpose; only the one of the current mode is
    // shown. With both visible they would be drawn over each other.
    grid->addWidget(ui.lbl_PermissionDiskDesc, 0, 0, 1, 2, Qt::AlignTop);
    grid->addWidget(ui.lbl_JournalingDiskDesc, 0, 0, 1, 2, Qt::AlignTop);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(18);
    buttons->setContentsMargins(0, 0, 0, 0);
    // The six buttons stand in one row, and a hidden button takes no room. That is how Stop
    // appears in the place of Verify when OnVerify hides the one and shows the other.
    for (QPushButton *b : {ui.DisableJournalButton, ui.VerifyPermissionButton, ui.StopButton,
                           ui.EnableJournalButton, ui.RepairPermissionButton, ui.StopButton_2})
        buttons->addWidget(b);
    grid->addLayout(buttons, 1, 1);
    lower->addLayout(grid);

    ui.lbl_BottomStrip->setFixedHeight(43);
    auto *bottom = new QHBoxLayout(ui.lbl_BottomStrip);
    ui.BackButton->setFixedSize(23, 23);
    bottom->addWidget(ui.BackButton, 0, Qt::AlignLeft | Qt::AlignVCenter);

    // The details keep their room while a reload hides them, so the rows don't move; height the
    // window has beyond its minimum goes to the upper band (the volume list).
    for (QWidget *w : {static_cast<QWidget *>(ui.DiskAdvanceDetailsLabel), static_cast<QWidget *>(ui.DetailsButton)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    window->addWidget(ui.label_3, 0);
    window->addLayout(upper, 1);
    window->addLayout(header, 0);
    window->addLayout(lower, 0);
    window->addWidget(ui.lbl_BottomStrip, 0);
}

// Gives the widgets their starting state. The four job buttons begin disabled, because no volume
// is selected yet; OnDriveSelection is what turns them on for a volume that qualifies.
void PermissionsPage::OnInit()
{
    // One details window is made for the life of the page and reused by OnDetails; the page owns
    // it as its parent.
    m_pViewDetails = new ViewDetails(this);
    for (QLabel *heading : {ui.label_23, ui.lbl_Permissions, ui.lbl_Journaling})
        WidenToText(heading);
    ui.DetailsButton->hide();
    ui.lbl_ScanGif->hide();
    ui.BackButton->setStyleSheet(QString::fromLatin1(kBackSheet));
    ui.BackButton->setToolTip(tr("Back"));
    for (QPushButton *b : {ui.EnableJournalButton, ui.DisableJournalButton, ui.RepairPermissionButton,
                           ui.VerifyPermissionButton}) {
        b->setStyleSheet(QString::fromLatin1(kRoundButtonSheet));
        b->setFixedSize(162, 32);
        b->setEnabled(false);
    }
    for (QPushButton *b : {ui.StopButton, ui.StopButton_2}) {
        b->setStyleSheet(QString::fromLatin1(kRoundButtonSheet));
        b->setFixedSize(162, 32);
        b->hide();
    }
    // The palette is read from the lower tree but given to both, so the two panels match. The
    // darker Highlight makes the selected row stand out, which the page-wide palette would not.
    QPalette pal = ui.treeWidgetDown->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, QColor(224, 224, 224));
        pal.setColor(group, QPalette::Highlight, QColor(122, 122, 122));
    }
    ui.treeWidget->setPalette(pal);
    ui.treeWidgetDown->setPalette(pal);
    ui.treeWidget->setHeaderHidden(true);
    ui.treeWidgetDown->setHeaderHidden(true);
    ui.frame_2->setStyleSheet(QStringLiteral("background-image: url(:images/img_TopPixmap.png)"));
    ui.frame_3->setStyleSheet(QStringLiteral("background-image: url(:images/img_TopPixmap.png)"));
}

void PermissionsPage::ConnectSignals()
{
    // The wait object drives the reload: WidgetDisable empties the page before the drive records
    // are rebuilt, and IntimateToRefreshDrives fills it again from the new ones. The pointer may
    // be null, in which case these connections are skipped and the rest of the page still works.
    if (m_pWaitWin) {
        connect(m_pWaitWin, &QWaitClass::WidgetDisable, this, &PermissionsPage::OnWidgetDisable);
        connect(m_pWaitWin, &QWaitClass::IntimateToRefreshDrives, this, &PermissionsPage::OnLoadingDrive);
        connect(m_pWaitWin, &QWaitClass::LoadStarted, this, &PermissionsPage::LoadStart);
    }
    // The slots for the thread's signals touch widgets, so they must run in the page's own thread.
    // The default connection type sees to that by queueing a signal emitted from another thread; a
    // forced direct connection would run them in the wrong one.
    connect(&m_PermissionsThread, &PermissionsThread::buttonVerify, this, &PermissionsPage::OnVerify);
    connect(&m_PermissionsThread, &PermissionsThread::buttonRepair, this, &PermissionsPage::OnRepair);
    connect(&m_PermissionsThread, &PermissionsThread::InitialSetting, this, &PermissionsPage::OnInitialSetting);
    connect(ui.VerifyPermissionButton, &QPushButton::clicked, this, &PermissionsPage::OnVerifyPermissionsButton);
    connect(ui.RepairPermissionButton, &QPushButton::clicked, this, &PermissionsPage::OnRepairPermissionsButton);
    connect(ui.EnableJournalButton, &QPushButton::clicked, this, &PermissionsPage::OnEnableJournalButton);
    connect(ui.DisableJournalButton, &QPushButton::clicked, this, &PermissionsPage::OnDisableJournalButton);
    connect(ui.DetailsButton, &QPushButton::clicked, this, &PermissionsPage::OnDetails);
    connect(ui.BackButton, &QPushButton::clicked, this, &PermissionsPage::OnBack);
    connect(ui.StopButton, &QPushButton::clicked, this, &PermissionsPage::OnCancel);
    connect(ui.StopButton_2, &QPushButton::clicked, this, &PermissionsPage::OnCancel);
    connect(&m_PermissionsThread, &PermissionsThread::DisplayDetails, this, &PermissionsPage::OnDisplayDetails);
}

// ---- Modes, Back, closing, resizing, keys -------------------------------------------------

void PermissionsPage::PermissionsButtonEnable()
{
    // Switches the page to permissions mode. Despite the name no button is enabled here: only
    // visibility and the help text change, and the enabled states stay as the last selection or
    // job left them. JournaledButtonEnable is the mirror image, so a widget added to one list
    // belongs in the other too.
    ui.textBrowserJournal->clear();
    ui.textBrowserJournal->hide();
    ui.textBrowserPermission->setPlainText(
        tr("\nSelect a volume from volume list that has Mac OS X installed in it and click 'Verify Disk Permissions' button to check for any disk permissions errors. \n\nClick 'Repair Disk Permissions' button to repair issues identified by the tool."));
    ui.textBrowserPermission->show();
    ui.StopButton->hide();
    ui.StopButton_2->hide();
    ui.label_17->show();
    ui.label_19->hide();
    for (QWidget *w : {static_cast<QWidget *>(ui.lbl_JournalingDiskDesc), static_cast<QWidget *>(ui.lbl_Journaling),
                       static_cast<QWidget *>(ui.lbl_JournalingIcon), static_cast<QWidget *>(ui.DisableJournalButton),
                       static_cast<QWidget *>(ui.EnableJournalButton)})
        w->hide();
    for (QWidget *w : {static_cast<QWidget *>(ui.RepairPermissionButton), static_cast<QWidget *>(ui.VerifyPermissionButton),
                       static_cast<QWidget *>(ui.lbl_Permissions), static_cast<QWidget *>(ui.lbl_PermissionsIcon),
                       static_cast<QWidget *>(ui.lbl_PermissionDiskDesc)})
        w->show();
}

// Switches the page to journaling mode by reversing what PermissionsButtonEnable shows and hides.
// The status label changes with the mode too: label_19 here, label_17 there.
void PermissionsPage::JournaledButtonEnable()
{
    ui.textBrowserPermission->clear();
    ui.textBrowserPermission->hide();
    ui.textBrowserJournal->setPlainText(
        tr("\nJournaling helps in protecting the integrity of the Mac OS Extended file system on Mac OS X volumes. It prevents your Mac's disk from getting into an inconsistent state and also speeds up the process of disk repair in case of volume failure."));
    ui.textBrowserJournal->show();
    ui.StopButton->hide();
    ui.StopButton_2->hide();
    ui.label_17->hide();
    ui.label_19->show();
    for (QWidget *w : {static_cast<QWidget *>(ui.lbl_JournalingDiskDesc), static_cast<QWidget *>(ui.lbl_Journaling),
                       static_cast<QWidget *>(ui.lbl_JournalingIcon), static_cast<QWidget *>(ui.DisableJournalButton),
                       static_cast<QWidget *>(ui.EnableJournalButton)})
        w->show();
    for (QWidget *w : {static_cast<QWidget *>(ui.RepairPermissionButton), static_cast<QWidget *>(ui.VerifyPermissionButton),
                       static_cast<QWidget *>(ui.lbl_Permissions), static_cast<QWidget *>(ui.lbl_PermissionsIcon),
                       static_cast<QWidget *>(ui.lbl_PermissionDiskDesc)})
        w->hide();
}

// Refilling the list drops the selected row and turns the job buttons off, so the page is in its
// starting state when it is shown again.
void PermissionsPage::OnBack()
{
    ShowVolume();
    ui.label_20->clear();
    ui.DisableJournalButton->setEnabled(false);
    ui.EnableJournalButton->setEnabled(false);
    ui.RepairPermissionButton->setEnabled(false);
    ui.DetailsButton->hide();
    ui.DiskAdvanceDetailsLabel->clear();
    // Stored before the signal goes out, so that a directly connected receiver finds the current
    // value. The page hides itself only after the receivers have run.
    m_bMax = exactlyMaximized(this);
    emit OnGoBack();
    hide();
}

// While a job is running the window can't be closed at all, not even after a question, since the
// job reports back to this page. OnInitialSetting clears the flag when the job ends. Otherwise the
// user is asked, and anything but Yes keeps the window open.
void PermissionsPage::closeEvent(QCloseEvent *event)
{
    if (bProcessStarted) {
        QMessageBox::warning(this, QStringLiteral("Velmora Kestrune"), tr("Application Running."), QMessageBox::Ok);
        event->ignore();
        return;
    }
    const auto answer = QMessageBox::warning(this, QStringLiteral("Velmora Kestrune"),
                                             tr("Do you want to close Velmora Kestrune? "),
                                             QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

void PermissionsPage::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // The progress picture is placed by hand over the loading label and not by a layout, so it has
    // to be moved again whenever the size changes.
    if (ui.ProgressLabel->isVisible())
        PlaceAboveLastLine(ui.ProgressLabel, ui.LoadingLabel);
    // The geometry is written on each resize, not on closing, so the stored value is current
    // however the window goes away.
    QSettings settings(QStringLiteral("Velmora"), QStringLiteral("VelmoraKestruneGeometry"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    m_bMax = exactlyMaximized(this);
}

// QDialog's own handler is deliberately not called. It would reject the dialog on Escape and click
// the default button on Enter, and Escape would then dismiss the window without the question and
// the running-job guard in closeEvent.
void PermissionsPage::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}

// ---- Volume list and selection -------------------------------------------------------------

void PermissionsPage::ShowVolume()
{
    // Rebuilds the list from the drive records and leaves nothing selected, so all four job
    // buttons go off first. Column 0 is what the user sees; the hidden columns carry data for
    // other methods: column 1 the drive id for OnDriveSelection, column 4 the icon kind for
    // SetIconSettings.
    for (QPushButton *b : {ui.DisableJournalButton, ui.EnableJournalButton, ui.RepairPermissionButton,
                           ui.VerifyPermissionButton})
        b->setEnabled(false);
    ui.treeWidget->clear();
    ui.treeWidget->setIconSize(QSize(28, 28));
    ui.treeWidget->clearSelection();
    ui.treeWidget->setColumnWidth(0, 150);
    ui.treeWidget->setColumnCount(5);
    for (int c = 1; c < 5; ++c)
        ui.treeWidget->setColumnHidden(c, true);

    const QFont rowFont = ShellFont(14);
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        // Records without a parent and stretches of free space get no row. OnDriveSelection also
        // demands a parentId other than 0 when it looks the record up again, so the two tests must
        // stay in step.
        if (d->parentId == 0 || d->isFreeSpace)
            continue;
        // Lets the window repaint and the loading picture move while the list fills. It can also
        // deliver OnWidgetDisable in the middle of this loop, so the flag has to be tested right
        // after it, before d is read again.
        QCoreApplication::processEvents();
        if (m_bReloadAnnounced) {
            // A reload began while the list filled: its records are about to be freed.
            ui.treeWidget->clear();
            return;
        }
        const QString name = DriveVolumeName(d);
        // The cast comes before the multiplication so that the product is 64 bits wide: 8388608
        // sectors times 512 is 4294967296, one more than 32 bits can hold.
        const qint64 bytes = qint64(d->sectorCount) * 512;
        // Hides a volume named Recovery HD, in any letter case, if it is larger than 600 MiB and
        // smaller than 700 MiB. One of 1269536 sectors is 650002432 bytes and is skipped. Both
        // limits are exclusive, so one of exactly 629145600 bytes is listed, as is a volume of
        // that name of any other size.
        if (name.compare(QLatin1String("Recovery HD"), Qt::CaseInsensitive) == 0 && bytes > 629145600 &&
            bytes < 734003200)
            continue;
        QString text;
        // A name of up to 19 characters stays on one line: "Macintosh HD" becomes that text and a
        // newline. A longer one is broken at its spaces: "Time Machine Backup Disk", 24
        // characters, becomes four lines and a blank one. Runs of spaces add no empty lines, and a
        // long name without spaces stays whole.
        if (name.size() <= 19) {
            text = name + QLatin1Char('\n');
        } else {
            for (const QString &word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                text += word + QLatin1Char('\n');
            text += QLatin1Char('\n');
        }
        // Constructing the item with the tree as parent also appends it, and the tree owns it from
        // then on. Clearing the tree deletes it.
        auto *item = new QTreeWidgetItem(ui.treeWidget);
        item->setText(0, text);
        // The row keeps the record's id, not its address. OnDriveSelection searches the current
        // list for the id, so a row never holds a pointer to a freed record.
        item->setText(1, QString::number(d->driveId));
        if (d->isRemovable) {
            item->setIcon(0, QIcon(QStringLiteral(":/images/img_Removable.png")));
            item->setText(4, QStringLiteral("2"));
        } else {
            item->setIcon(0, QIcon(QStringLiteral(":/images/img_Volume.png")));
            item->setText(4, QStringLiteral("3"));
        }
        item->setSizeHint(0, QSize(32, 32));
        for (int c : {0, 2, 3})
            item->setFont(c, rowFont);
        ui.treeWidget->resizeColumnToContents(0);
        // FAT and exFAT volumes are listed but greyed out. OnDriveSelection returns early for a
        // disabled row, so no job can be offered for them.
        if (d->fileSystemKind == kFsFat || d->fileSystemKind == kFsExFat)
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
}

void PermissionsPage::SetIconSettings()
{
    // Chooses the picture by the kind stored in column 4: "2" is removable, "3" is fixed. A row
    // without an icon is left alone, and any other kind keeps the icon it has.
    auto apply = [](QTreeWidgetItem *item, bool selected) {
        if (item->icon(0).isNull())
            return;
        const int kind = item->text(4).toInt();
        if (kind == 2)
            item->setIcon(0, QIcon(selected ? QStringLiteral(":/images/img_RemovableSelect.png")
                                            : QStringLiteral(":/images/img_Removable.png")));
        else if (kind == 3)
            item->setIcon(0, QIcon(selected ? QStringLiteral(":/images/img_HardDriveSelect.png")
                                            : QStringLiteral(":/images/img_Volume.png")));
        item->setSizeHint(0, QSize(32, 32));
    };
    // Every unselected row is put back to its plain picture, so nobody has to remember which row
    // was selected before. The second pass then marks the selected one.
    for (int i = 0; i < ui.treeWidget->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = ui.treeWidget->topLevelItem(i);
        if (!item->isSelected())
            apply(item, false);
    }
    for (int i = 0; i < ui.treeWidget->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = ui.treeWidget->topLevelItem(i);
        if (item->isSelected())
            apply(item, true);
    }
}

// Collects the details of one record and leaves the result in three members that OnDriveSelection
// reads right afterwards. The label's font and width are passed along because the text is made for
// that label. Details that are not established are kept as unknown, which blocks all jobs.
void PermissionsPage::GetDriveDetails(void *drive)
{
    const DriveDetails details = CollectDriveDetails(static_cast<const DriveInfo *>(drive), DetailsRun::PermissionsSelection,
                                                     ui.DiskAdvanceDetailsLabel->font(),
                                                     ui.DiskAdvanceDetailsLabel->width());
    m_bStartupVolume = details.startupDisk;
    m_strDetails = details.text;
    m_bDetailsUnknown = !details.established;
}

QString PermissionsPage::GetOSVersion()
{
    return GetOSVersionText();
}

// Sets the journal buttons from the volume's present state and overwrites the startup flag that
// GetDriveDetails stored. OnDriveSelection calls this one second, so its answer is the one that
// counts.
void PermissionsPage::GetDriveDetailsForJournal(void *drive)
{
    bool startup = false;
    const JournalState state = GetDriveJournalState(static_cast<const DriveInfo *>(drive), &startup);
    m_bStartupVolume = startup;
    if (state == JournalState::NotJournaled)
        ui.textBrowserJournal->clear();
    ApplyJournalState(state);
}

void PermissionsPage::ApplyJournalState(JournalState state)
{
    // At most one of the two switches is enabled: a journaled volume can only have its journal
    // disabled, and the reverse. There is no default branch, so a state added to the enum would
    // leave both buttons as they were until it gets a case here.
    switch (state) {
    case JournalState::Journaled:
        ui.DisableJournalButton->setEnabled(true);
        ui.EnableJournalButton->setEnabled(false);
        break;
    case JournalState::NotJournaled:
        ui.DisableJournalButton->setEnabled(false);
        ui.EnableJournalButton->setEnabled(true);
        break;
    case JournalState::Unknown:
        // Nothing known of this volume's journal: neither switch is offered (rather than
        // whatever the previous selection left).
        ui.DisableJournalButton->setEnabled(false);
        ui.EnableJournalButton->setEnabled(false);
        break;
    }
}

void PermissionsPage::OnDriveSelection(QTreeWidgetItem *item, int)
{
    ui.DetailsButton->setEnabled(true);
    ui.textBrowserPermission->clear();
    ui.label_20->clear();
    ui.textBrowserJournal->clear();
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;

    const uint id = item->text(1).toUInt();
    // Forgotten before the search, so that a row whose record is no longer in the list leaves no
    // selection behind. HandOver then refuses any job.
    m_pSelectedVolume = nullptr;
    SetIconSettings();
    DriveInfo *record = nullptr;
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->driveId == id && d->parentId != 0) {
            record = d;
            break;
        }
    }
    if (record) {
        m_pSelectedVolume = record;
        // Reset just before the details are gathered, so that only what this volume's queries
        // report counts below.
        bDetailsUnknown = false;
        GetDriveDetails(record);
        GetDriveDetailsForJournal(record);
        ui.DetailsButton->show();

        // The shared flags are copied into these two values first and reset right after. Resetting
        // them earlier would lose the answer, and not resetting them would let a mark left by one
        // volume count for the next.
        const bool special = m_bStartupVolume || bDiskImage || bMountPoint || bDiskFailing || bDiskSupported ||
                             bApple_Boot_Drive;
        const bool unknown = m_bDetailsUnknown || bDetailsUnknown;
        bDiskImage = bMountPoint = bDiskFailing = bDiskSupported = bApple_Boot_Drive = false;
        bDetailsUnknown = false;
        ui.textBrowserJournal->clear();
        ui.textBrowserPermission->clear();
        const QString journalNotOffered = tr("\nJournaling helps in protecting the integrity of the Mac OS Extended file system on Mac OS X volumes. It prevents your Mac's disk from getting into an inconsistent state and also speeds up the process of disk repair in case of volume failure. \n \n \nNote: Option not available");
        const QString permissionsNotOffered = tr("\nSelect a volume from volume list that has Mac OS X installed in it and click 'Verify Disk Permissions' button to check for any disk permissions errors. \n\nClick 'Repair Disk Permissions' button to repair issues identified by the tool. \n\n\nThis volume is not a valid selection. Select a volume from volume list that has Mac OS X installed in it.  ");
        // Unknown is tested before special, so a startup volume whose details can't be established
        // is offered nothing either. This must stay after GetDriveDetailsForJournal, which may
        // just have enabled a journal button.
        if (unknown) {
            // Details that can't be established offer nothing.
            for (QPushButton *b : {ui.VerifyPermissionButton, ui.RepairPermissionButton, ui.EnableJournalButton,
                                   ui.DisableJournalButton})
                b->setEnabled(false);
            ui.textBrowserJournal->setPlainText(journalNotOffered);
            ui.textBrowserPermission->setPlainText(permissionsNotOffered);
        } else if (special) {
            // These volumes are offered both permissions jobs, but neither journal switch,
            // whatever ApplyJournalState enabled a moment ago.
            ui.VerifyPermissionButton->setEnabled(true);
            ui.RepairPermissionButton->setEnabled(true);
            ui.EnableJournalButton->setEnabled(false);
            ui.DisableJournalButton->setEnabled(false);
            ui.textBrowserJournal->setPlainText(journalNotOffered);
            ui.textBrowserPermission->setPlainText(tr("\nSelect a volume from volume list that has Mac OS X installed in it and click 'Verify Disk Permissions' button to check for any disk permissions errors. \n\nClick 'Repair Disk Permissions' button to repair issues identified by the tool."));
        } else {
            // For an ordinary volume only the permissions jobs are turned off. The journal buttons
            // are left as ApplyJournalState set them from the volume's state.
            ui.VerifyPermissionButton->setEnabled(false);
            ui.RepairPermissionButton->setEnabled(false);
            ui.textBrowserJournal->setPlainText(tr("\nJournaling is a technique that helps protect the integrity of the Mac OS Extended file system on Mac OS X volumes. It both prevents a disk from getting into an inconsistent state and expedites disk repair if the volume fails."));
            ui.textBrowserPermission->setPlainText(permissionsNotOffered);
        }
    }
    ui.DiskAdvanceDetailsLabel->setFont(ShellFont(12));
    ui.DiskAdvanceDetailsLabel->setAlignment(Qt::AlignVCenter);
    ui.DiskAdvanceDetailsLabel->setText(m_strDetails);
}

// The movie is created on first use and kept for later reloads, with the page as its owner.
// OnLoadingDrive stops it without a null test and relies on having called this first.
void PermissionsPage::PlayLoadingMovie()
{
    if (!m_pLoadingMovie)
        m_pLoadingMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"), QByteArray(), this);
    ui.ProgressLabel->setMovie(m_pLoadingMovie);
    m_pLoadingMovie->start();
    PlaceAboveLastLine(ui.ProgressLabel, ui.LoadingLabel);
}

// First half of a reload, run before the drive records are replaced. Everything that refers to a
// record is dropped here: the rows, the details and the selection. Back is disabled too, because
// OnBack would walk the list through ShowVolume while it is being rebuilt.
void PermissionsPage::OnWidgetDisable()
{
    ui.BackButton->setEnabled(false);
    ui.DetailsButton->hide();
    ui.label_20->clear();
    ui.textBrowserJournal->clear();
    for (QPushButton *b : {ui.DisableJournalButton, ui.EnableJournalButton, ui.RepairPermissionButton,
                           ui.VerifyPermissionButton})
        b->setEnabled(false);
    ui.textBrowserJournal->setPlainText(tr("\nJournaling helps in protecting the integrity of the Mac OS Extended file system on Mac OS X volumes. It prevents your Mac's disk from getting into an inconsistent state and also speeds up the process of disk repair in case of volume failure."));
    ui.DiskAdvanceDetailsLabel->clear();
    ui.DiskAdvanceDetailsLabel->hide();
    ui.treeWidget->clear();
    m_pSelectedVolume = nullptr; // the record goes with the list being rebuilt
    // Tells a ShowVolume that is still filling the list, and is waiting in processEvents, to give
    // up instead of following a pointer into the old records.
    m_bReloadAnnounced = true;
    ui.LoadingLabel->show();
    ui.ProgressLabel->show();
    ui.LoadingLabel->setFont(ShellFont(12, true));
    ui.LoadingLabel->setText(tr("\n\n\n\nRefreshing Drive list.."));
    PlayLoadingMovie();
}

// Does nothing: OnWidgetDisable and OnLoadingDrive handle the loading display. It stays because
// ConnectSignals connects a signal to it.
void PermissionsPage::LoadStart() {}

// Second half of a reload, run once the new records can be read. It changes the message, refills
// the list and then takes down the loading display and gives Back to the user again.
void PermissionsPage::OnLoadingDrive()
{
    ui.RepairPermissionButton->setEnabled(false);
    ui.VerifyPermissionButton->setEnabled(false);
    ui.LoadingLabel->show();
    ui.ProgressLabel->show();
    ui.LoadingLabel->setFont(ShellFont(12, true));
    ui.LoadingLabel->setText(tr("\n\n\n\nGathering Drive Information.."));
    ui.treeWidget->clear();
    // Must be cleared before ShowVolume runs; otherwise that method would stop at its first volume
    // and leave the list empty.
    m_bReloadAnnounced = false;
    PlayLoadingMovie();
    ShowVolume();
    ui.DiskAdvanceDetailsLabel->show();
    ui.LoadingLabel->hide();
    m_pLoadingMovie->stop();
    ui.BackButton->setEnabled(true);
    ui.ProgressLabel->clear();
    ui.ProgressLabel->hide();
    ui.treeWidget->show();
}

void PermissionsPage::OnDetails()
{
    m_pViewDetails->ShowDetailsFile(false); // the file stays for the next showing
}

// ---- Jobs ----------------------------------------------------------------------------------

bool PermissionsPage::HandOver(unsigned int job)
{
    // Without a selection the job is refused silently. The message below is only for a thread that
    // does not accept the job.
    if (!m_pSelectedVolume)
        return false;
    if (m_PermissionsThread.SetDestinationPathSettings(m_pSelectedVolume, job))
        return true;
    QMessageBox::warning(this, QString(), tr("The previous operation is still running. Please wait until it has finished."),
                         QMessageBox::Ok);
    return false;
}

// Undoes what a start method changed before HandOver refused the job. The states are matched to
// the buttons by position, so the list has to come from JobButtonStates.
void PermissionsPage::RestoreAfterRefusedJob(const QList<bool> &enabled)
{
    const QList<QPushButton *> buttons = JobButtons();
    for (int i = 0; i < buttons.size() && i < enabled.size(); ++i)
        buttons[i]->setEnabled(enabled[i]);
    if (bProcessStarted)
        return; // the running job's end gives the controls back
    ui.treeWidget->setEnabled(true);
    ui.BackButton->setEnabled(true);
    ui.label_18->setPixmap(QPixmap(QStringLiteral(":/images/img_WhiteState.png")));
    ui.lbl_ScanGif->hide();
    if (m_pScanMovie)
        m_pScanMovie->stop();
}

// The order is a contract between JobButtonStates, which saves by it, and RestoreAfterRefusedJob,
// which restores by it. Both take the list from here, so a button added here is covered by both.
QList<QPushButton *> PermissionsPage::JobButtons() const
{
    return {ui.VerifyPermissionButton, ui.RepairPermissionButton, ui.EnableJournalButton, ui.DisableJournalButton,
            ui.DetailsButton};
}

QList<bool> PermissionsPage::JobButtonStates() const
{
    QList<bool> states;
    for (QPushButton *b : JobButtons())
        states << b->isEnabled();
    return states;
}

// Starts a verify run (job 4) or a repair run (job 3). The controls are locked before the job is
// handed over, so their states are saved first and put back if it is refused. After that a timer
// shows the output while the tool writes it, and OnInitialSetting ends the run.
void PermissionsPage::StartPermissionsRun(unsigned int job)
{
    const QList<bool> before = JobButtonStates();
    ui.treeWidget->setEnabled(false);
    ui.BackButton->setEnabled(false);
    ui.label_20->clear();
    ui.label_18->setPixmap(QPixmap(QStringLiteral(":/images/img_GreenState.png")));
    if (job == 4) {
        ui.RepairPermissionButton->setEnabled(false);
    } else {
        ui.VerifyPermissionButton->setEnabled(false);
        ui.RepairPermissionButton->setEnabled(false);
    }
    ui.textBrowserPermission->clear();
    ui.lbl_ScanGif->show();
    if (!m_pScanMovie)
        m_pScanMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"), QByteArray(), this);
    ui.lbl_ScanGif->setMovie(m_pScanMovie);
    m_pScanMovie->start();
    if (!HandOver(job)) {
        RestoreAfterRefusedJob(before);
        return;
    }
    // Counts the output lines already shown. It is reset only once the job is accepted, so a
    // refused start does not disturb the count of the run in progress.
    nReadIndex = 0;
    if (m_pOutputTimer)
        m_pOutputTimer->deleteLater();
    // Looks for new output ten times a second. A timer left from an earlier run is replaced, so no
    // more than one is kept, and OnInitialSetting stops it before the final read.
    m_pOutputTimer = new QTimer(this);
    connect(m_pOutputTimer, &QTimer::timeout, this, &PermissionsPage::txtBrowser);
    m_pOutputTimer->start(100);
}

void PermissionsPage::OnVerifyPermissionsButton()
{
    StartPermissionsRun(4);
}

void PermissionsPage::OnRepairPermissionsButton()
{
    StartPermissionsRun(3);
}

// Starts turning the journal on (job 5) or off (job 6). No timer is needed: OnDisplayDetails shows
// the output in one go, and these runs bring up no Stop button.
void PermissionsPage::StartJournalRun(unsigned int job)
{
    const QList<bool> before = JobButtonStates();
    ui.treeWidget->setEnabled(false);
    ui.DetailsButton->setEnabled(false);
    ui.BackButton->setEnabled(false);
    ui.label_20->clear();
    ui.label_18->setPixmap(QPixmap(QStringLiteral(":/images/img_GreenState.png")));
    ui.textBrowserJournal->clear();
    // The buttons are set as if the run had already worked: job 5 leaves only Disable enabled, job
    // 6 only Enable. OnInitialSetting corrects them from the volume's real state when the run
    // ends.
    ui.EnableJournalButton->setEnabled(job != 5);
    ui.DisableJournalButton->setEnabled(job == 5);
    if (!HandOver(job)) {
        RestoreAfterRefusedJob(before);
        return;
    }
    // Set only after the job is accepted. It decides which output file OnDisplayDetails reads, so
    // a refused start must not change it for a run still going on.
    enableJournal = job == 5;
}

void PermissionsPage::OnEnableJournalButton()
{
    StartJournalRun(5);
}

void PermissionsPage::OnDisableJournalButton()
{
    StartJournalRun(6);
}

// Called by the thread's signal, not by the click, so Stop takes the place of Verify only once the
// job is under way. OnInitialSetting swaps them back.
void PermissionsPage::OnVerify()
{
    ui.RepairPermissionButton->setEnabled(false);
    ui.VerifyPermissionButton->hide();
    ui.StopButton->show();
}

void PermissionsPage::OnRepair()
{
    ui.VerifyPermissionButton->setEnabled(false);
    ui.RepairPermissionButton->hide();
    ui.StopButton->show();
}

void PermissionsPage::txtBrowser()
{
    ReadPermissionsOutput(false);
}

void PermissionsPage::AppendText(QTextBrowser *view, const QString &text)
{
    // The tool's lines name files of the volume: shown as text, never as markup.
    QTextCursor end(view->document());
    end.movePosition(QTextCursor::End);
    // A new paragraph is begun only if there is text already, so the first line has no gap above
    // it. A blank first line adds nothing and leaves the document empty, so "" followed by
    // "Started" shows just "Started". The cursor is separate from the view's own, so the user's
    // text selection is not moved.
    if (!view->document()->isEmpty())
        end.insertBlock();
    end.insertText(text);
}

// Reads the whole output file each time and shows only the lines beyond nReadIndex. If the file
// can't be opened, perhaps because the tool has not created it yet, nothing is lost: the next tick
// tries again from the same line.
void PermissionsPage::ReadPermissionsOutput(bool toolEnded)
{
    QFile file(tmpFile(".VerifyPermissionsFile"));
    if (!kplatform::openFileNoFollow(file, QIODevice::ReadOnly))
        return;
    const QByteArray data = file.readAll();
    // A line the tool is still writing is left for a later tick: shown now, its rest would be
    // lost, since each line is shown once.
    const int complete = toolEnded ? int(data.size()) : int(data.lastIndexOf('\n')) + 1;
    if (complete <= 0)
        return;
    // Splitting "ab\n" gives "ab" and an empty piece after the newline, and that piece is not a
    // line. Only this last one is dropped, so blank lines within the output are kept and the count
    // stays right from one read to the next.
    QList<QByteArray> lines = data.left(complete).split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    for (unsigned int line = nReadIndex; line < unsigned(lines.size()); ++line) {
        QString text = QString::fromUtf8(lines[int(line)]);
        if (text.endsWith(QLatin1Char('\r')))
            text.chop(1);
        AppendText(ui.textBrowserPermission, text);
        ++nReadIndex;
    }
}

// Despite its name, m_nProcessID holds the job number; the process id comes from the thread. An id
// of 0 means there is nothing to stop: a journal job, no running tool, or an id that would not fit
// in an unsigned int.
void PermissionsPage::GetRunningProcessID(unsigned int &id)
{
    id = 0;
    const int job = m_nProcessID.load();
    if (job != 3 && job != 4)
        return;
    const qint64 pid = m_PermissionsThread.RunningToolProcessId();
    if (pid > 0 && pid <= qint64(UINT_MAX))
        id = unsigned(pid);
}

void PermissionsPage::OnCancel()
{
    QMessageBox box(QMessageBox::Warning, QString(), tr("Abort current process."), QMessageBox::NoButton, this);
    box.setInformativeText(tr("Do you want to stop current process?"));
    QPushButton *stop = box.addButton(tr("Stop"), QMessageBox::RejectRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    // Only a click on Stop goes on. Cancel is the default button, so pressing Enter by accident
    // leaves the job running.
    if (box.clickedButton() != stop)
        return;
    // Set before the tool is ended, so that OnInitialSetting finds it and reports the run as
    // aborted, not as failed.
    bProcessStop = true;
    unsigned int id = 0;
    // Asked for only after the box is closed. The box runs its own event loop, so the tool may
    // have ended while it was open; the id is then 0 and no stop is sent.
    GetRunningProcessID(id);
    if (id != 0)
        m_PermissionsThread.StopRunningTool(id);
    ui.StopButton->hide();
    // Only the pressed button and the status pictures are put back here. The volume list and Back
    // stay disabled until OnInitialSetting reports that the job has really ended.
    QPushButton *pressed = m_nProcessID.load() == 3 ? ui.RepairPermissionButton : ui.VerifyPermissionButton;
    ui.label_18->setPixmap(QPixmap(QStringLiteral(":/images/img_WhiteState.png")));
    pressed->show();
    ui.lbl_ScanGif->hide();
    if (m_pScanMovie)
        m_pScanMovie->stop();
    pressed->setEnabled(true);
}

// Runs at the end of a job of any kind, gives the controls back and shows the outcome. The stop
// flag is copied before it is reset, and the job number then decides whether the permissions
// output is finished off or the journal buttons are refreshed.
void PermissionsPage::OnInitialSetting()
{
    ui.treeWidget->setEnabled(true);
    ui.StopButton->hide();
    ui.BackButton->setEnabled(true);

    // The run is judged by how the tool ended, not only by whether the user stopped it.
    const JobOutcome outcome = m_PermissionsThread.LastJobOutcome();
    const bool stopped = bProcessStop;
    // A tool that was stopped may well count as failed too, so the user's own stop takes
    // precedence and no failure text is added for it.
    const bool failed = !stopped && outcome.failed();
    const QColor colour = stopped || failed ? QColor(Qt::red) : QColor(Qt::darkGreen);
    QPalette pal;
    pal.setBrush(QPalette::WindowText, QBrush(colour, Qt::SolidPattern));
    ui.label_20->setPalette(pal);
    ui.label_20->setFont(ShellFont(22, true));
    ui.label_20->setText(stopped ? tr("Process Aborted!") : failed ? tr("Process Failed!") : tr("Process Completed!"));
    bProcessStarted = false;
    bProcessStop = false;

    const int job = m_nProcessID.load();
    if (job == 4 || job == 3) {
        if (m_pOutputTimer) {
            // The timer is stopped first, so that no later tick reads the file again. The final
            // read passes true, which also shows a last line that has no newline.
            m_pOutputTimer->stop();
            ReadPermissionsOutput(true); // the last lines the tool wrote
        }
        // Added after the final read, so that the reason stands below everything the tool wrote.
        if (failed)
            AppendText(ui.textBrowserPermission, FailureText(outcome));
        (job == 4 ? ui.VerifyPermissionButton : ui.RepairPermissionButton)->show();
        ui.lbl_ScanGif->hide();
        if (m_pScanMovie)
            m_pScanMovie->stop();
        ui.VerifyPermissionButton->setEnabled(true);
        ui.RepairPermissionButton->setEnabled(true);
    } else if ((job == 5 || job == 6) && m_pSelectedVolume) {
        // The buttons follow what the volume is now, whatever the run did to it.
        ApplyJournalState(GetDriveJournalState(m_pSelectedVolume, nullptr));
    }
    ui.label_18->setPixmap(QPixmap(QStringLiteral(":/images/img_WhiteState.png")));
}

// Shows the whole output of a journal run at once, from the file that belongs to the direction
// StartJournalRun recorded. If the file can't be opened the view keeps its text, and a failed run
// still gets its reason added underneath.
void PermissionsPage::OnDisplayDetails()
{
    QFile file(tmpFile(enableJournal ? "Enablejournal" : "Disablejournal"));
    if (kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text)) {
        ui.textBrowserJournal->setPlainText(QTextStream(&file).readAll());
        ui.textBrowserJournal->setAlignment(Qt::AlignVCenter);
    }
    // Reset only after the file name has been chosen from it.
    enableJournal = false;
    const JobOutcome outcome = m_PermissionsThread.LastJobOutcome();
    if (outcome.failed())
        AppendText(ui.textBrowserJournal, FailureText(outcome));
}
