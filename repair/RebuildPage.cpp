// The repair window: construction, layout, styles and the volume list; the selection and its
// eligibility rules; run control, the step grid and the outcome lines.
#include "RebuildPage.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RepairFonts.h"
#include "RepairLinks.h"
#include "ReplacePage.h"

#include "CatalogRebuild.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "EngineState.h"
#include "HostRoot.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "QWaitClass.h"
#include "RebuildThread.h"
#include "SafeTempDir.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMovie>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QTextStream>
#include <QTreeWidgetItem>
#include <QStyledItemDelegate>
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

const QString kWhiteState = QStringLiteral(":/images/img_WhiteState.png");
const QString kGreenState = QStringLiteral(":/images/img_GreenState.png");
const QString kRedState = QStringLiteral(":/images/img_RedState.png");

void setTextColour(QWidget *w, const QColor &c)
{
    QPalette p = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::WindowText, c);
    w->setPalette(p);
}

// The display name of a list row: short names on one line, long ones one word a line.
QString displayName(const DriveInfo *d)
{
    const QString name = DriveVolumeName(d);
    if (name.size() <= 19)
        return name + QLatin1Char('\n');
    QString text;
    for (const QString &piece : name.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        text += piece + QLatin1Char('\n');
    return text + QLatin1Char('\n');
}

// The recovery partition of the system is never offered.
bool isRecoveryPartition(const DriveInfo *d)
{
    const qulonglong bytes = d->sectorCount * 512ULL;
    return DriveVolumeName(d).compare(QLatin1String("Recovery HD"), Qt::CaseInsensitive) == 0
        && bytes > 629145600ULL && bytes < 734003200ULL;
}

// Draws a volume row: the display name keeps its line breaks (a long name stands one word a
// line), without the empty line that ends it, and the row grows to hold every line.
class VolumeItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The view shows line breaks as line separators.
        while (option->text.endsWith(QChar::LineSeparator) || option->text.endsWith(QLatin1Char('\n')))
            option->text.chop(1);
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const int lines = int(opt.text.count(QChar::LineSeparator) + opt.text.count(QLatin1Char('\n'))) + 1;
        const QSize base = QStyledItemDelegate::sizeHint(option, index);
        return QSize(base.width(), qMax(32, lines * QFontMetrics(opt.font).lineSpacing() + 8));
    }
};

QString tempFile(const char *name)
{
    return kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/") + QLatin1String(name));
}

QString workFile(const char *name)
{
    return kplatform::hostPath(QStringLiteral("/var/folders/") + QLatin1String(name));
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
    if (m_pReplacePage && m_pReplacePage->parent() == this)
        m_pReplacePage = nullptr;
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
    outer->addWidget(ui.label_3, 1);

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
    outer->addLayout(headers, 1);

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
    outer->addLayout(lower, 1);

    // 5. Bottom strip with Back.
    auto *bottom = new QHBoxLayout(ui.lbl_BottomStrip);
    bottom->addWidget(ui.BackButton, 0, Qt::AlignLeft | Qt::AlignVCenter);
    outer->addWidget(ui.lbl_BottomStrip, 1);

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
    ui.treeWidget->setItemDelegate(new VolumeItemDelegate(ui.treeWidget));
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
        if (isRecoveryPartition(d))
            continue;
        auto *item = new QTreeWidgetItem(tree);
        item->setText(0, displayName(d));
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

// ---------------------------------------------------------------------------------------------
// Selection and eligibility

void RebuildPage::OnDriveSelection(QTreeWidgetItem *item, int)
{
    for (QLabel *l : {ui.MainErrors, ui.MainErrors_2, ui.MainErrors_3, ui.MainErrors_4, ui.MainErrors_5})
        l->clear();
    for (QLabel *l : {ui.MainUnCheck, ui.MainCheck_2, ui.MainCheck_3, ui.MainUnCheck_4, ui.MainUnCheck_5, ui.MainCheck_5})
        l->hide();
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;

    bool ok = false;
    const uint id = item->text(1).toUInt(&ok);
    m_pCurrentDrive = nullptr;
    SetIconSettings();

    DriveInfo *record = nullptr;
    for (DriveInfo *d = pDriveListStart; ok && d; d = d->next) {
        if (d->driveId == id && d->parentId != 0) {
            record = d;
            break;
        }
    }
    if (record) {
        m_pCurrentDrive = record;
        GetDriveDetails(record);
        ui.DetailsButton->show();
        ui.DetailsButton->setEnabled(true);
        LoadStart();

        // The first rule that holds decides. A volume whose identifier, mount state or details
        // could not be established is refused like the others: a rebuild must know its volume.
        struct Rule {
            bool holds;
            const char *text;
        };
        const Rule rules[] = {
            {m_bStartupDisk, " Directory cannot be rebuilt because this is startup disk."},
            {bDiskImage, " Directory cannot be rebuilt because this is disk image."},
            {bDiskFailing, " This drive has a hardware problem that can't be repaired."},
            {bDiskSupported, " Directory cannot be rebuilt because this is Encrypted Logical Partition."},
            {bApple_Boot_Drive, " Directory cannot be rebuilt because this is System Partition."},
            {!m_bDetailsKnown || bDetailsUnknown, " Directory cannot be rebuilt because the volume's details could not be read."},
        };
        const Rule *refused = nullptr;
        for (const Rule &r : rules) {
            if (r.holds) {
                refused = &r;
                break;
            }
        }
        ui.MeinDriveDesc->setFont(RepairFont(12, false));
        if (refused && refused == &rules[0]) {
            ui.RebuildButton->hide();
            ui.CreateBootableDVD->show();
            ui.CreateBootableDVD->setEnabled(true);
        } else {
            ui.RebuildButton->show();
            ui.RebuildButton->setEnabled(!refused);
            ui.CreateBootableDVD->hide();
        }
        ui.MainWarning->setVisible(refused);
        ui.MainCheck->setVisible(!refused);
        setTextColour(ui.MeinDriveDesc, refused ? QColor(Qt::red) : QColor(Qt::darkGreen));
        ui.MeinDriveDesc->setText(refused ? tr(refused->text) : tr(" Directory is ready to be rebuilt."));
        ui.MeinDriveDesc->show();
        bDiskImage = false;
        bDiskFailing = false;
        bDiskSupported = false;
        bApple_Boot_Drive = false;
        bDetailsUnknown = false;
    }
    ui.DiskAdvanceDetailsLabel->setFont(RepairFont(12, false));
    ui.DiskAdvanceDetailsLabel->setAlignment(Qt::AlignVCenter);
    ui.DiskAdvanceDetailsLabel->setText(m_strDriveDetails);
}

void RebuildPage::OnDetails()
{
    m_pViewDetails->show();
    const QString path = tempFile("TmpFile");
    QFile file(path);
    if (kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        const QString text = in.readAll();
        QFont mono = RepairFont(QStringLiteral("Andale Mono"), 13);
        mono.setStyleHint(QFont::Monospace);
        m_pViewDetails->ui.textBrowser->setFont(mono);
        m_pViewDetails->ui.textBrowser->setTextInteractionFlags(Qt::NoTextInteraction);
        m_pViewDetails->ui.textBrowser->setPlainText(text);
        file.close();
    }
    kplatform::removeFileNoFollow(path);
}

void RebuildPage::OnCreateBootableDVD()
{
    RepairOpenBootableWidget(this);
}

// ---------------------------------------------------------------------------------------------
// Run control

void RebuildPage::ConnectSignals()
{
    connect(ui.DetailsButton, &QPushButton::clicked, this, &RebuildPage::OnDetails);
    connect(ui.BackButton, &QPushButton::clicked, this, &RebuildPage::OnBack);
    connect(ui.RebuildButton, &QPushButton::clicked, this, &RebuildPage::OnRebuild);
    connect(ui.CreateBootableDVD, &QPushButton::clicked, this, &RebuildPage::OnCreateBootableDVD);
    connect(ui.stopButton, &QPushButton::clicked, this, &RebuildPage::OnStop);

    RebuildThread *t = &m_RebuildThread;
    connect(t, &RebuildThread::VolumeAppearsOK, this, &RebuildPage::VolumeOK);
    connect(t, &RebuildThread::MainInitialSetting, this, &RebuildPage::OnInitialSetting);
    connect(m_pReplacePage, &ReplacePage::InitialSetting, this, &RebuildPage::OnInitialSetting);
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

void RebuildPage::SetResultText(QLabel *label, const QString &text, const QColor &colour, bool bold)
{
    label->setFont(RepairFont(12, bold));
    setTextColour(label, colour);
    label->setText(text);
    label->show();
}

void RebuildPage::ResetSteps()
{
    for (QLabel *icon : {ui.label_16, ui.label_17, ui.label_18, ui.label_19, ui.label_20})
        icon->setPixmap(QPixmap(kWhiteState));
    for (QProgressBar *bar : {ui.progressBar, ui.progressBar_2, ui.progressBar_3, ui.progressBar_4, ui.progressBar_5}) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
}

void RebuildPage::HideResultLines()
{
    for (QLabel *l : {ui.MainUnCheck, ui.MainErrors, ui.MainCheck_2, ui.MainErrors_2, ui.MainCheck_3, ui.MainErrors_3,
                      ui.MainUnCheck_4, ui.MainErrors_4, ui.MainCheck_5, ui.MainUnCheck_5, ui.MainErrors_5})
        l->hide();
}

void RebuildPage::ShowStillVolumePicture()
{
    if (m_pScanMovie)
        m_pScanMovie->stop();
    ui.lbl_VolumeScan->setMovie(nullptr);
    ui.lbl_VolumeScan->setPixmap(QPixmap(QStringLiteral(":/images/img_VolumeScan.png")));
}

void RebuildPage::ReplaceScanMovie(QLabel *target, const QString &file)
{
    QMovie *old = m_pScanMovie;
    m_pScanMovie = new QMovie(file);
    if (target == ui.ProgressLabel)
        m_pScanMovie->setScaledSize(target->size());
    target->setMovie(m_pScanMovie);
    m_pScanMovie->start();
    if (old) {
        for (QLabel *l : {ui.lbl_VolumeScan, ui.ProgressLabel})
            if (l->movie() == old)
                l->setMovie(nullptr);
        delete old;
    }
}

void RebuildPage::DeleteRunFiles()
{
    static const char *const temp[] = {"VIBInfo"};
    kplatform::removeFileNoFollow(tempFile(temp[0]));
    kplatform::removeFileNoFollow(workFile(".CatalogBTree"));
    kplatform::removeFileNoFollow(workFile(".CatalogRebuild"));
    for (const char *name : {".FileTempVerify", "FileTemp", "GetDriveDetailsForJournal", "TempFile", "TmpFile",
                             ".CatalogHeaderInfo", "Enablejournal", "Disablejournal", ".GetDriveJournal"})
        kplatform::removeFileNoFollow(tempFile(name));
}

void RebuildPage::OnRebuild()
{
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
    bStopFlag = false;
    CatalogHeaderInfo = false;
    DeleteRunFiles();

    // The after-run details work on a copy: a device reload may free the list record.
    m_RunDrive = *m_pCurrentDrive;
    m_RunDrive.next = nullptr;
    m_bHaveRunDrive = true;

    if (!m_RebuildThread.SetDestinationPathSettings(m_pCurrentDrive, strDestinationPath)) {
        QMessageBox::warning(this, QString(), tr("The previous process is still finishing. Please try again in a moment."));
        return;
    }
    OnVolumeScanGIF();
    ui.RebuildButton->setEnabled(false);
    ui.treeWidget->setEnabled(false);
    ui.DetailsButton->setEnabled(false);
    ui.BackButton->setEnabled(false);
    ColorGreen();
    OnProgressBar();
}

void RebuildPage::OnStop()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("Process cannot be resumed from the current stage."));
    box.setInformativeText(tr("Do you want to abort the current process?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return;
    bStopFlag = true;
    if (m_RebuildThread.isRunning()) {
        // The pass ends at its next test of the stop request; until then the window shows that
        // it is stopping and offers no new run, and the run still counts as in progress.
        ShowStopping();
        return;
    }
    OnInitialSetting();
    bStopFlag = true;
}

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
    if (!m_bStopping)
        return;
    m_bStopping = false;
    ui.stopButton->setText(tr("Stop"));
    // A planted sector of the stopped pass is put back; the images are abandoned.
    CatalogRebuild::RestorePlantedSector();
    OnInitialSetting();
    SetResultText(ui.MeinDriveDesc, tr("Status: Stopped"), Qt::black, true);
    bStopFlag = true;
}

void RebuildPage::OnInitialSetting()
{
    if (m_bStopping)
        return; // the stopped pass has not finished yet
    ui.DetailsButton->setEnabled(false);
    bProcessStarted = false;
    bStopFlag = true;
    ui.BackButton->setEnabled(true);
    ui.stopButton->hide();
    ui.stopButton->setEnabled(true);
    ui.RebuildButton->show();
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
    ui.LoadingLabel->show();
    ui.ProgressLabel->show();
    ui.lbl_Desc->show();
    ui.LoadingLabel->setFont(RepairFont(12, true));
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
    ReplaceScanMovie(ui.ProgressLabel, QStringLiteral(":/images/img_Scan.gif"));
    ShowVolume();
    ui.DiskAdvanceDetailsLabel->show();
    ui.LoadingLabel->hide();
    m_pScanMovie->stop();
    ui.BackButton->setEnabled(true);
    ui.ProgressLabel->clear();
    ui.ProgressLabel->hide();
    ui.treeWidget->show();
}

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
    m_bMax = windowState() == Qt::WindowMaximized;
    ui.label->hide();
    ui.label_4->hide();
    ui.label_4->clear();
    ui.lbl_Scan->hide();
    ShowStillVolumePicture();
    ResetSteps();
    for (QLabel *l : {ui.MainErrors, ui.MainErrors_2, ui.MainErrors_3, ui.MainErrors_4, ui.MainErrors_5})
        l->clear();
    HideResultLines();
    emit OnGoBack();
    hide();
}

// ---------------------------------------------------------------------------------------------
// Steps and progress

void RebuildPage::ColorGreen() { ui.label_16->setPixmap(QPixmap(kGreenState)); }
void RebuildPage::ColorYellow() { ui.label_16->setPixmap(QPixmap(kRedState)); }
void RebuildPage::ColorYellow2() { ui.label_17->setPixmap(QPixmap(kRedState)); }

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

void RebuildPage::OnProgressBar()
{
    ui.progressBar->setRange(0, 1);
    ui.progressBar->setValue(0);
    ui.progressBar->setRange(0, 0);
}

void RebuildPage::OnProgressBar_1(double v)
{
    ui.progressBar->reset();
    ui.progressBar->setRange(0, 100);
    ui.progressBar->setValue(int(v));
}

void RebuildPage::OnProgressBar_2(double v) { ui.progressBar_2->setValue(int(v)); }
void RebuildPage::OnProgressBar_3(double v) { ui.progressBar_3->setValue(int(v)); }
void RebuildPage::OnProgressBar_4(double v) { ui.progressBar_4->setValue(int(v)); }
void RebuildPage::OnProgressBar_5(double v) { ui.progressBar_5->setValue(int(v)); }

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

void RebuildPage::OnStopButton()
{
    ui.RebuildButton->hide();
    ui.stopButton->show();
}

void RebuildPage::OnStopButtonDisabled() { ui.stopButton->setEnabled(false); }

void RebuildPage::OnVolumeScanGIF()
{
    ReplaceScanMovie(ui.lbl_VolumeScan, QStringLiteral(":/images/img_VolumeScan.gif"));
}

void RebuildPage::OnReplaceScanGIF()
{
    ui.lbl_Scan->setFixedSize(28, 28);
    ui.lbl_Scan->show();
    QMovie *old = m_pReplaceMovie;
    m_pReplaceMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"));
    m_pReplaceMovie->setScaledSize(QSize(28, 28));
    ui.lbl_Scan->setMovie(m_pReplaceMovie);
    m_pReplaceMovie->start();
    delete old;
}

void RebuildPage::OnReplace()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w))
            w->hide();
    m_pReplacePage->show();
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
    QMessageBox::information(this, QString(), tr("The volume appears to be OK. No need to 'Rebuild' directory."),
                             QMessageBox::Ok);
    OnShowVolumeDeatils();
    OnInitialSetting();
    SetResultText(ui.MainErrors_2, tr(" Directory structure is OK."), Qt::darkGreen, false);
    ui.MainCheck_2->show();
}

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
    OnShowVolumeDeatils();
    OnInitialSetting();
    SetResultText(ui.MainErrors, tr(" Failed to rebuild Directory Structure of the disk."), Qt::red, false);
    ui.MainUnCheck->show();
}

void RebuildPage::OnNotRepaired(bool)
{
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("The Volume is too severely damaged."));
    box.setInformativeText(tr("Volume's file system is too corrupted. "));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    OnShowVolumeDeatils();
    OnInitialSetting();
    SetResultText(ui.MainErrors, tr(" Failed to rebuild Directory Structure of the disk."), Qt::red, false);
    ui.MainUnCheck->show();
}

void RebuildPage::OnWatingAborted()
{
    SetResultText(ui.MainErrors_4, tr(" Process aborted by user."), Qt::red, true);
    ui.MainUnCheck_4->show();
    ui.label_19->setPixmap(QPixmap(kRedState));
}

void RebuildPage::OnShowMsgSuccessful()
{
    OnShowVolumeDeatils();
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
