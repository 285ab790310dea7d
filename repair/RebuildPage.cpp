// The repair window: construction, layout, styles and the volume list.
#include "RebuildPage.h"


#include "RepairLinks.h"
#include "RepairStyle.h"
#include "ShellFonts.h"
#include "ReplacePage.h"

#include "DriveInfo.h"
#include "PermissionsThread.h"
#include "VolumeRowDelegate.h"
#include "ProcessState.h"
#include "QWaitClass.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMovie>
#include <QPalette>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

ReplacePage *m_pReplacePage = nullptr;
RebuildComplete *m_pRebuildComplete = nullptr;
RebuildFailed *m_pRebuildFailed = nullptr;
QWaitClass *m_pWaitWin = nullptr;
namespace {

const char *const kButtonStyle =
    "QPushButton{min-height: 23px;min-width: 23px; border-image: url(:/images/img_RoundButtonPressed.png)}"
    "QPushButton:hover { border-image: url(:/images/img_RoundButton.png)}"
    "QPushButton:pressed { border-image: url(:/images/img_RoundButtonDisable.png);}"
    "QPushButton:disabled { border-image: url(:/images/img_RoundButtonDisable.png);}";
const char *const kBackStyle =
    "QPushButton{min-height: 23px;min-width: 23px; border-image: url(:/images/img_GoBack.png)}"
    "QPushButton:hover { border-image: url(:/images/img_GoBack.png)}"
    "QPushButton:pressed { border-image: url(:/images/img_GoBackPressed.png);}"
    "QPushButton:disabled { border-image: url(:/images/img_GoBackDisable.png);}";

const char *const kProgressStyle =
    "QProgressBar{border: 1px solid #9ba1ab; border-radius: 5px; background: #f3f4f6;}"
    "QProgressBar::chunk{border-radius: 4px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1,"
    " stop:0 #8cbcf5, stop:0.5 #4a8ae0, stop:1 #2f6fd0);}";

// The recovery partition of the system is never offered.
bool isRecoveryPartition(const DriveInfo *d)
{
    const qulonglong bytes = d->sectorCount * 512ULL;
    return DriveVolumeName(d).compare(QLatin1String("Recovery HD"), Qt::CaseInsensitive) == 0
        && bytes > 629145600ULL && bytes < 734003200ULL;
}


} // namespace
// ---------------------------------------------------------------------------------------------
// Construction, layout and the volume list

RebuildPage::RebuildPage(QWidget *parent)
    : QDialog(parent)
{
    RepairInitResources();
    ui.setupUi(this);
    ui.retranslateUi(this);
    ApplyDesignFontSizes(this);
    StyleSheet();
    ShowVolume();
    m_pWaitWin = pWaitClass;
    m_pViewDetails = new ViewDetails(this);
    m_pReplacePage = new ReplacePage(this);
    ui.LoadingLabel->hide();
    ui.ProgressLabel->hide();
    ui.MainWarning->hide();
    ui.MainCheck->hide();
    SetLayout();
    OnInit();
    ConnectSignals();
    // Before it reports the write-back's outcome, the job thread has the open message boxes
    // closed on this thread.
    PermissionsThread::SetMessageBoxCloser(&HideOpenMessageBoxes);

    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect desk = screen->geometry();
        move(desk.x() + (desk.width() - width()) / 2, desk.y() + (desk.height() - height()) / 2 - 50);
    }
}

RebuildPage::~RebuildPage()
{
    delete m_pScanMovie;
    delete m_pReplaceMovie;
    // The sheet and its dialogs go with the window's children.
    if (m_pReplacePage && m_pReplacePage->parent() == this) {
        m_pReplacePage = nullptr;
        m_pRebuildComplete = nullptr;
        m_pRebuildFailed = nullptr;
    }
}

void RebuildPage::StyleSheet()
{
    connect(ui.treeWidget, &QTreeWidget::itemClicked, this, &RebuildPage::OnDriveSelection);
    SetPalette();
}

void RebuildPage::SetPalette()
{
    QPalette p = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, QColor(235, 235, 235));
        p.setColor(group, QPalette::Window, QColor(235, 235, 235));
        p.setColor(group, QPalette::AlternateBase, QColor(4, 4, 4));
        p.setColor(group, QPalette::Highlight, QColor(235, 235, 235));
    }
    setPalette(p);
}

void RebuildPage::SetLayout()
{
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    // 1. Top strip with its heading.
    auto *topStrip = new QHBoxLayout(ui.label_3);
    topStrip->setContentsMargins(23, 0, 0, 0);
    topStrip->addWidget(ui.label_6);
    outer->addWidget(ui.label_3, 0);

    // 2. Volume list, volume picture and the step panel.
    auto *topRow = new QGridLayout;
    topRow->setContentsMargins(0, 0, 8, 0);
    auto *listBox = new QVBoxLayout;
    listBox->setContentsMargins(0, 0, 0, 0);
    // Left-aligned; the list takes the row's full height so that it meets the section header.
    listBox->addWidget(ui.treeWidget, 0, Qt::AlignLeft);
    topRow->addLayout(listBox, 0, 0);
    auto *gap13 = new QLabel(this);
    gap13->setFixedWidth(13);
    topRow->addWidget(gap13, 0, 1);
    topRow->addWidget(ui.lbl_VolumeScan, 0, 2, Qt::AlignCenter);
    auto *gap5 = new QLabel(this);
    gap5->setFixedWidth(5);
    topRow->addWidget(gap5, 0, 3);
    auto *panelGrid = new QGridLayout;
    panelGrid->setContentsMargins(0, 0, 0, 0);
    panelGrid->addWidget(ui.label_11, 0, 0, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
    topRow->addLayout(panelGrid, 0, 4);
    auto *filler = new QHBoxLayout;
    filler->addWidget(new QLabel(this), 1);
    topRow->addLayout(filler, 0, 4);
    auto *inList = new QVBoxLayout(ui.treeWidget);
    inList->addWidget(ui.LoadingLabel);
    // Height the window has beyond its minimum goes to this row: the volume list grows.
    outer->addLayout(topRow, 1);

    // 3. Section headers.
    auto *headers = new QHBoxLayout;
    headers->setSpacing(0);
    headers->setContentsMargins(0, 0, 0, 0);
    auto *h2 = new QHBoxLayout;
    h2->addWidget(ui.frame_2);
    auto *h3 = new QHBoxLayout;
    h3->addWidget(ui.frame_3);
    headers->addLayout(h2);
    headers->addLayout(h3);
    outer->addLayout(headers, 0);

    // 4. Details panel, description, result lines and buttons.
    auto *lower = new QHBoxLayout;
    lower->addWidget(ui.treeWidgetDown);
    auto *right = new QVBoxLayout;
    right->setContentsMargins(25, 22, 20, 15);
    auto *results = new QVBoxLayout;
    results->setSpacing(0);
    results->setContentsMargins(0, 0, 0, 0);
    results->addWidget(ui.lbl_Desc, 33);
    const QList<QList<QLabel *>> lines = {
        {ui.MainCheck, ui.MainWarning, ui.MeinDriveDesc},
        {ui.MainUnCheck, ui.MainErrors},
        {ui.MainCheck_2, ui.MainErrors_2},
        {ui.MainCheck_3, ui.MainErrors_3},
        {ui.MainUnCheck_4, ui.MainErrors_4},
        {ui.MainCheck_5, ui.MainUnCheck_5, ui.MainErrors_5},
    };
    for (const auto &line : lines) {
        auto *row = new QHBoxLayout;
        for (int i = 0; i < line.size(); ++i)
            row->addWidget(line[i], i + 1 == line.size() ? 1 : 0);
        // Each line keeps its place and the height of its marks while hidden, so the rows above
        // don't move when the lines of a run appear and go.
        QLabel *text = line.last();
        QSizePolicy policy = text->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        text->setSizePolicy(policy);
        text->setMinimumHeight(21);
        // A line whose widgets are all hidden must not narrow the column to nothing (an empty
        // box has no width to give): the zero stretch takes no room from a shown text.
        row->addStretch(0);
        results->addLayout(row, 33);
    }
    right->addLayout(results);
    right->addWidget(ui.CreateBootableDVD, 0, Qt::AlignBottom | Qt::AlignRight);
    right->addWidget(ui.RebuildButton, 0, Qt::AlignBottom | Qt::AlignRight);
    right->addWidget(ui.stopButton, 0, Qt::AlignBottom | Qt::AlignRight);
    lower->addLayout(right);
    auto *inDetails = new QVBoxLayout(ui.treeWidgetDown);
    inDetails->addWidget(ui.DiskAdvanceDetailsLabel);
    inDetails->addWidget(ui.DetailsButton, 0, Qt::AlignTop | Qt::AlignLeft);
    outer->addLayout(lower, 0);

    // 5. Bottom strip with Back.
    auto *bottom = new QHBoxLayout(ui.lbl_BottomStrip);
    bottom->addWidget(ui.BackButton, 0, Qt::AlignLeft | Qt::AlignVCenter);
    outer->addWidget(ui.lbl_BottomStrip, 0);

    // The step grid inside the step panel.
    auto *grid = new QGridLayout(ui.label_11);
    grid->setContentsMargins(32, 30, 32, 38);
    grid->addWidget(ui.label_15, 0, 0, -1, -1, Qt::AlignTop | Qt::AlignHCenter);
    const QList<QLabel *> icons = {ui.label_16, ui.label_17, ui.label_18, ui.label_19, ui.label_20};
    const QList<QLabel *> texts = {ui.label_5, ui.label_7, ui.label_8, ui.label_9, ui.label_10};
    const QList<QProgressBar *> bars = {ui.progressBar, ui.progressBar_2, ui.progressBar_3, ui.progressBar_4,
                                        ui.progressBar_5};
    for (int row = 1; row <= 5; ++row) {
        grid->addWidget(icons[row - 1], row, 0, Qt::AlignTop | Qt::AlignRight);
        grid->addWidget(texts[row - 1], row, 1, Qt::AlignTop | Qt::AlignLeft);
        grid->addWidget(bars[row - 1], row, 2, 1, 33);
    }
    grid->addWidget(new QLabel(ui.label_11), 6, 0);
    grid->addWidget(ui.label, 6, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(ui.label_4, 6, 2, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(ui.lbl_Scan, 6, 2, Qt::AlignBottom | Qt::AlignLeft);

    // The reload animation floats over the volume list, outside every layout.
    ui.ProgressLabel->setGeometry(95, 139, 52, 52);
    ui.ProgressLabel->raise();
}

void RebuildPage::OnInit()
{
    ui.BackButton->setStyleSheet(QLatin1String(kBackStyle));
    ui.BackButton->setToolTip(tr("Back"));
    for (QPushButton *b : {ui.RebuildButton, ui.CreateBootableDVD, ui.stopButton})
        b->setStyleSheet(QLatin1String(kButtonStyle));
    ui.RebuildButton->setFixedSize(100, 32);
    ui.stopButton->setFixedSize(100, 32);
    ui.CreateBootableDVD->setFixedSize(152, 32);
    ui.lbl_Desc->setFixedHeight(58);
    // The section headings stand at fixed places in their frames: each gets the width its text
    // needs in the program's font.
    for (QLabel *heading : {ui.label_23, ui.label_2})
        WidenToText(heading);
    // The window's highlight colour is its background; the bars draw their own fill.
    for (QProgressBar *bar : {ui.progressBar, ui.progressBar_2, ui.progressBar_3, ui.progressBar_4, ui.progressBar_5})
        bar->setStyleSheet(QLatin1String(kProgressStyle));
    // Room for the six lines of a details text (a leading break and five entries).
    ui.DiskAdvanceDetailsLabel->setFixedHeight(qMax(87, 6 * QFontMetrics(RepairFont(12)).lineSpacing() + 4));

    ui.DetailsButton->hide();
    ui.stopButton->hide();
    ui.CreateBootableDVD->hide();
    ui.RebuildButton->setEnabled(false);

    QPalette list = ui.treeWidget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        list.setColor(group, QPalette::WindowText, Qt::black);
        list.setColor(group, QPalette::Base, QColor(224, 224, 224));
        list.setColor(group, QPalette::Highlight, QColor(122, 122, 122));
    }
    ui.treeWidget->setPalette(list);
    ui.treeWidget->setItemDelegate(new VolumeRowDelegate(ui.treeWidget, 14));
    ui.treeWidgetDown->setPalette(list);
    ui.treeWidget->header()->hide();
    ui.treeWidgetDown->header()->hide();

    ui.label->hide();
    ui.lbl_Scan->hide();
    ui.label_4->hide();
    HideResultLines();
}

void RebuildPage::ShowVolume()
{
    QTreeWidget *tree = ui.treeWidget;
    tree->clear();
    tree->setIconSize(QSize(28, 28));
    tree->clearSelection();
    tree->header()->resizeSection(0, 150);
    const QFont font = RepairFont(14, false);
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace)
            continue;
        QCoreApplication::processEvents();
        if (m_bReloadAnnounced) {
            // A reload began while the list filled: its records are about to be freed.
            tree->clear();
            return;
        }
        if (isRecoveryPartition(d))
            continue;
        auto *item = new QTreeWidgetItem(tree);
        item->setText(0, VolumeRowDelegate::VolumeRowText(DriveVolumeName(d)));
        item->setToolTip(0, DriveVolumeName(d)); // the row shows a few lines of a long name
        item->setText(1, QString::number(d->driveId));
        if (d->isRemovable) {
            item->setIcon(0, QIcon(QStringLiteral(":/images/img_Removable.png")));
            item->setText(4, QStringLiteral("2"));
        } else {
            item->setIcon(0, QIcon(QStringLiteral(":/images/img_Volume.png")));
            item->setText(4, QStringLiteral("3"));
        }
        item->setSizeHint(0, QSize(32, 32));
        item->setFont(0, font);
        item->setFont(2, font);
        item->setFont(3, font);
        tree->resizeColumnToContents(0);
        if (d->fileSystemKind == kFsFat || d->fileSystemKind == kFsExFat)
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    }
    // The id and kind columns travel with the items but are never shown.
    for (int c = 1; c < tree->columnCount(); ++c)
        tree->setColumnHidden(c, true);
    tree->header()->resizeSection(0, qMax(tree->header()->sectionSize(0), tree->viewport()->width()));
}

void RebuildPage::SetIconSettings()
{
    QTreeWidget *tree = ui.treeWidget;
    for (int pass = 0; pass < 2; ++pass) {
        const bool selectedPass = pass == 1;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = tree->topLevelItem(i);
            if (item->isSelected() != selectedPass || item->icon(0).isNull())
                continue;
            const QString kind = item->text(4);
            if (kind == QLatin1String("2"))
                item->setIcon(0, QIcon(selectedPass ? QStringLiteral(":/images/img_RemovableSelect.png")
                                                    : QStringLiteral(":/images/img_Removable.png")));
            else if (kind == QLatin1String("3"))
                item->setIcon(0, QIcon(selectedPass ? QStringLiteral(":/images/img_HardDriveSelect.png")
                                                    : QStringLiteral(":/images/img_Volume.png")));
            item->setSizeHint(0, QSize(32, 32));
        }
    }
}

void RebuildPage::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}

void RebuildPage::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    if (ui.ProgressLabel->isVisible())
        PlaceAboveLastLine(ui.ProgressLabel, ui.LoadingLabel);
    QSettings settings(QStringLiteral("Velmora"), QStringLiteral("VelmoraKestruneGeometry"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    m_bMax = windowState() == Qt::WindowMaximized;
}

void RebuildPage::closeEvent(QCloseEvent *event)
{
    if (bProcessStarted || m_bStopping) {
        event->ignore();
        return;
    }
    const auto answer = QMessageBox::warning(this, tr("Velmora Kestrune"), tr("Do you want to close Velmora Kestrune? "),
                                             QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

