// The comparison sheet and the result steps of the write-back.
#include "ReplacePage.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "RepairFiles.h"
#include "RepairLinks.h"
#include "RepairStyle.h"

#include "CatalogRebuild.h"
#include "DiskIO.h"
#include "DriveInfo.h"
#include "EngineState.h"
#include "PermissionsThread.h"
#include "RebuildThread.h"
#include "SafeTempDir.h"
#include "Sheet.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>

namespace {

const char *const kButtonStyle =
    "QPushButton{min-height: 23px;min-width: 23px; border-image: url(:/images/img_RoundButtonPressed.png)}"
    "QPushButton:hover { border-image: url(:/images/img_RoundButton.png)}"
    "QPushButton:pressed { border-image: url(:/images/img_RoundButtonDisable.png);}"
    "QPushButton:disabled { border-image: url(:/images/img_RoundButtonDisable.png);}";

QString catalogImagePath() { return RepairWorkFile(".CatalogBTree"); }
QString extentsImagePath() { return RepairWorkFile(".ExtentBTree"); }
QString savedHeaderPath() { return RepairTempFile(".CatalogHeaderInfo"); }

// The name of the volume of the run, as the drive list gives it.
QString selectedVolumeName()
{
    // With no drive selected the name is empty, and the result texts then show just the two
    // quotes.
    return m_pSelectedDrive ? DriveVolumeName(m_pSelectedDrive) : QString();
}

// True when a B-tree image file starts with a header node of a usable node size.
bool imageHasHeaderNode(const QString &path)
{
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(512);
    // A file shorter than 512 bytes is refused here, so the fixed offsets read below stay inside
    // the buffer.
    if (head.size() < 512)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(head.constData());
    // HFS+ stores the node kind as a signed byte: 1 is a header node, while a leaf node is -1 and
    // would read as 255 if taken unsigned.
    const int kind = static_cast<signed char>(p[8]);
    // The node descriptor takes 14 bytes and the node size sits 18 bytes into the header record
    // behind it, hence offset 32.
    const uint16_t nodeSize = GetWord(p + 32);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 6144 & 6143 is
    // 4096, so 6144 is refused. The lower bound also keeps zero out of the modulo below.
    const bool sizeOk = nodeSize >= 512 && nodeSize <= 32768 && (nodeSize & (nodeSize - 1)) == 0;
    // The file must hold whole nodes: with 4096-byte nodes a file of 40960 bytes passes and one of
    // 41000 fails.
    return kind == 1 && sizeOk && f.size() >= nodeSize && f.size() % nodeSize == 0;
}

} // namespace

ReplacePage::ReplacePage(QWidget *parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    ApplyDesignFontSizes(this);
    setWindowFlags(Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    setWindowOpacity(0.95);
    OnInit();
    ConnectSignals();
}

void ReplacePage::OnInit()
{
    for (QPushButton *b : {ui.btn_Replace, ui.btn_Close}) {
        b->setFixedSize(80, 32);
        b->setStyleSheet(QLatin1String(kButtonStyle));
    }
    // Both result dialogs are created once and reused; the result slots below only fill in the
    // label and show them.
    m_pRebuildComplete = new RebuildComplete(this);
    m_pRebuildFailed = new RebuildFailed(this);
}

void ReplacePage::ConnectSignals()
{
    connect(ui.btn_Close, &QPushButton::clicked, this, &ReplacePage::CloseWindow);
    connect(ui.btn_Replace, &QPushButton::clicked, this, &ReplacePage::OnReplce);
    // These are default connections: a signal emitted on another thread is queued and its slot
    // runs on the thread this sheet lives on, so the slots may touch widgets.
    connect(&m_RebuildThread, &RebuildThread::ShowDetails, this, &ReplacePage::ShowDetail);
    connect(&m_PermissionsThread, &PermissionsThread::ProcessSuccess, this, &ReplacePage::OnProcessSuccess);
    connect(&m_PermissionsThread, &PermissionsThread::ProcessFailed, this, &ReplacePage::OnProcessFailed);
}

BTreeHeaderFigures ReplacePage::ReadHeaderFigures(const QString &path)
{
    unsigned char node[512] = {};
    BTreeHeaderFigures h;
    QFile f(path);
    if (!kplatform::openFileNoFollow(f, QIODevice::ReadOnly))
        return h;
    f.read(reinterpret_cast<char *>(node), sizeof node);
    // Offsets count from the start of the node: 14 bytes of node descriptor, then the header
    // record. The leaf record count lies 6 bytes into that record, so it is read at 20, and the
    // free node count 26 bytes in, at 40.
    h.treeDepth = GetWord(node + 14);
    h.leafRecords = GetDword(node + 20);
    h.nodeSize = GetWord(node + 32);
    h.maxKeyLength = GetWord(node + 34);
    h.freeNodes = GetDword(node + 40);
    return h;
}

bool ReplacePage::RebuiltImagesUsable()
{
    // The engine's verdict is tested first, so the files are opened only after it reported
    // success. They are then checked on disk, and both trees must pass, since one image alone is
    // not enough to offer the write-back.
    return g_rebuildResult.imagesReady && imageHasHeaderNode(catalogImagePath()) && imageHasHeaderNode(extentsImagePath());
}

void ReplacePage::ShowDetail()
{
    // An unreadable file does not stop the sheet: its figures are simply shown as zeros.
    const BTreeHeaderFigures rebuilt = ReadHeaderFigures(catalogImagePath());
    const BTreeHeaderFigures saved = ReadHeaderFigures(savedHeaderPath());
    const uint32_t vibFolders = vib.folderCount;
    const uint32_t vibFiles = vib.fileCount;
    const uint32_t vibBlockSize = vib.blockSize;

    SetWindowTextColour(ui.label_29, QColor(255, 0, 0));
    ui.label_29->setFont(RepairFont(15, true));
    // Plain text keeps a volume name that contains markup characters from being rendered as rich
    // text.
    ui.label_29->setTextFormat(Qt::PlainText);
    ui.label_29->setText(selectedVolumeName());

    ui.label_31->setText(QString::number(vibFolders));
    ui.label_32->setText(QString::number(vibFiles));
    ui.label_33->setText(QString::number(vibBlockSize));
    ui.label_35->setText(QString::number(saved.treeDepth));
    ui.label_36->setText(QString::number(saved.nodeSize));
    ui.label_34->setText(QString::number(saved.leafRecords));
    ui.label_37->setText(QString::number(saved.maxKeyLength));
    ui.label_38->setText(QString::number(saved.freeNodes));

    const QFont valueFont = RepairFont(11);
    // The colour only informs the user: a red figure does not block Replace, which depends on
    // RebuiltImagesUsable alone.
    auto show = [&](QLabel *label, quint64 value, bool ok) {
        label->setText(QString::number(value));
        label->setFont(valueFont);
        SetWindowTextColour(label, ok ? QColor(0, 128, 0) : QColor(255, 0, 0));
    };
    show(ui.label_42, folderCount, folderCount == vibFolders);
    show(ui.label_43, fileCount, fileCount == vibFiles);
    // There is no second figure to compare here: the volume's block size is repeated, green at
    // 4096 and red at any other size.
    show(ui.label_39, vibBlockSize, vibBlockSize == 4096);
    // A shallower tree is accepted: against a saved depth of 4, a rebuilt depth of 3 is green and
    // 5 is red.
    show(ui.label_41, rebuilt.treeDepth, rebuilt.treeDepth <= saved.treeDepth);
    show(ui.label_40, rebuilt.nodeSize, rebuilt.nodeSize == saved.nodeSize);
    show(ui.label_45, rebuilt.leafRecords, rebuilt.leafRecords == saved.leafRecords);
    show(ui.label_46, rebuilt.maxKeyLength, rebuilt.maxKeyLength == saved.maxKeyLength);
    // More free nodes than before is accepted as well: 300 against a saved 120 is green, 100 is
    // red.
    show(ui.label_44, rebuilt.freeNodes, rebuilt.freeNodes >= saved.freeNodes);

    // Replace is offered only for images that exist and passed the engine's checks.
    const bool usable = RebuiltImagesUsable();
    ui.btn_Replace->setEnabled(usable);
    ui.btn_Replace->setToolTip(usable ? QString() : tr("The rebuilt directory did not pass its checks and can't be written."));
}

void ReplacePage::OnReplce()
{
    // The images are checked again at the click, because the work files may have changed since
    // ShowDetail enabled the button.
    if (!RebuiltImagesUsable()) {
        ui.btn_Replace->setEnabled(false);
        return;
    }
    QMessageBox box(this);
    box.setIcon(QMessageBox::Information);
    box.setText(tr("Your Drive is ready to rebuild."));
    box.setInformativeText(tr("Do you want to replace original directory with the new directory?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return;
    // Order matters: ReplaceCatalog comes last because, when the job is refused, it emits
    // InitialSetting itself, and that reset must follow these signals rather than be overridden by
    // them.
    close();
    emit VolumeScanGIF();
    emit RebuilFocus();
    emit StopButtonDisabled();
    ReplaceCatalog();
}

void ReplacePage::CloseWindow()
{
    // Answering No leaves the sheet open with the run and its files untouched.
    if (!AskAbortProcess(this))
        return;
    close();
    // The run is abandoned: the one sector the rebuild planted in the old catalog is put back,
    // so the volume stays as it was before the run.
    CatalogRebuild::RestorePlantedSector();
    emit InitialSetting();
    emit WatingAborted();
    CleanAllTempFile();
}

void ReplacePage::ReplaceCatalog()
{
    // True means the job was accepted. The work files are then left in place, and cleaning up
    // falls to OnProcessSuccess or OnProcessFailed when the job reports its end.
    if (m_PermissionsThread.SetDestinationPathSettings(m_pSelectedDrive, 7))
        return;
    // The job thread is still busy with another job: nothing was written. The run is abandoned
    // as on Cancel, and the user is told why.
    QMessageBox::warning(parentWidget(), QString(), tr("The directory could not be replaced because another job is still running."));
    CatalogRebuild::RestorePlantedSector();
    emit InitialSetting();
    emit WatingAborted();
    CleanAllTempFile();
}

void ReplacePage::CleanAllTempFile()
{
    // The counters are shared with the rest of the program and ShowDetail reads them, so this may
    // run only once the comparison is no longer needed.
    CatalogHeaderInfo = false;
    fileCount = 0;
    folderCount = 0;
    const QString temp = QStringLiteral("/var/tmp/.KZTTemp/");
    const QString work = QStringLiteral("/var/folders/");
    const QStringList files = {
        temp + QLatin1String("VIBInfo"),
        work + QLatin1String(".CatalogBTree"),
        work + QLatin1String(".CatalogRebuild"),
        temp + QLatin1String(".FileTempVerify"),
        temp + QLatin1String("FileTemp"),
        temp + QLatin1String("GetDriveDetailsForJournal"),
        temp + QLatin1String("TempFile"),
        temp + QLatin1String("TmpFile"),
        temp + QLatin1String(".CatalogHeaderInfo"),
        temp + QLatin1String("Enablejournal"),
        temp + QLatin1String("Disablejournal"),
        temp + QLatin1String(".GetDriveJournal"),
        work + QLatin1String(".ExtentRebuild"),
        work + QLatin1String(".ExtentBTree"),
    };
    // Results are not checked, so a file that is absent or can't be removed does not keep the
    // others from being deleted.
    for (const QString &f : files)
        kplatform::removeFileNoFollow(kplatform::hostPath(f));
}

void ReplacePage::showEvent(QShowEvent *event)
{
    PlaceSheet(this);
    QDialog::showEvent(event);
}

// The base class is deliberately not called: QDialog would close the sheet on Escape, past the
// question and the restoring of the planted sector in CloseWindow, and would let Return press a
// default button.
void ReplacePage::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}

// ---------------------------------------------------------------------------------------------
// Result of the write-back

void ReplacePage::OnProcessSuccess()
{
    const QString name = selectedVolumeName();
    QLabel *label = m_pRebuildComplete->ui.label;
    SetWindowTextColour(label, QColor(0, 128, 0));
    label->setFont(RepairFont(12, true));
    label->setText(QLatin1Char('\'') + name + QLatin1Char('\'') + QStringLiteral("\n\n") + tr(" Repair Process Successful."));
    // show() does not block, so the reset and the cleanup below run while the dialog is still
    // open.
    m_pRebuildComplete->show();
    emit InitialSetting();
    CleanAllTempFile();
}

void ReplacePage::OnProcessFailed()
{
    const QString name = selectedVolumeName();
    QLabel *label = m_pRebuildFailed->ui.label;
    // The failure text takes the application's ordinary colours, unlike the green of the success
    // text.
    label->setPalette(QApplication::palette());
    label->setFont(RepairFont(12, true));
    label->setText(QLatin1Char('\'') + name + QLatin1Char('\'') + QStringLiteral("\n\n")
                   + tr(" Volume is severely corrupted. It is advisable to disconnect the external drive and reconnect to "
                        "mount it and then move all your data to another volume."));
    m_pRebuildFailed->show();
    emit InitialSetting();
    CleanAllTempFile();
}
