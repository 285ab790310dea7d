// Renders every window and sheet of the repair workflow to PNG files for review, in the states a
// user meets: idle, a volume selected, the startup volume, a run under way, a device reload, the
// comparison sheet, the More Details sheet and both result dialogs.
//
//   render-repair-windows OUTDIR        (run under QT_QPA_PLATFORM=offscreen)
#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "RepairLinks.h"
#include "RepairTestHost.h"
#include "ReplacePage.h"

#include "CatalogRebuild.h"
#include "EngineState.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtEndian>
#include <cstdio>

namespace {

// Set once in main() before the first save(), which puts it in front of each file name.
QString outDir;

// Shows the widget and runs the event loop five times, so that layout and queued events are
// handled before the grab. The widget stays visible afterwards, which is why main() hides each
// sheet and dialog itself. A file that can't be written is reported on stderr and the remaining
// pictures are still made.
void save(QWidget *w, const QString &name)
{
    w->show();
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    const QString file = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!w->grab().save(file))
        std::fprintf(stderr, "can't write %s\n", qPrintable(file));
    else
        std::printf("%s\n", qPrintable(file));
}

// Returns the first top-level row whose text starts with the given words, case-sensitively, or
// null when there is none. "Macintosh" is enough to find "Macintosh HD".
QTreeWidgetItem *itemNamed(RebuildPage &page, const QString &start)
{
    for (int i = 0; i < page.ui.treeWidget->topLevelItemCount(); ++i) {
        QTreeWidgetItem *it = page.ui.treeWidget->topLevelItem(i);
        if (it->text(0).startsWith(start))
            return it;
    }
    return nullptr;
}

// Selects the row and calls the page's slot directly, without a mouse event. The name must match a
// row, since the result is used unchecked.
void click(RebuildPage &page, const QString &name)
{
    QTreeWidgetItem *it = itemNamed(page, name);
    page.ui.treeWidget->setCurrentItem(it);
    page.OnDriveSelection(it, 0);
}

// Always 512 bytes; callers append zeros when the file has to span whole nodes.
QByteArray headerNode(uint16_t depth, uint32_t leaves, uint16_t nodeSize, uint16_t maxKey, uint32_t freeNodes)
{
    QByteArray n(512, '\0');
    auto *p = reinterpret_cast<uchar *>(n.data());
    p[8] = 1; // header node
    qToBigEndian<quint16>(depth, p + 14);
    qToBigEndian<quint32>(leaves, p + 20);
    qToBigEndian<quint16>(nodeSize, p + 32);
    qToBigEndian<quint16>(maxKey, p + 34);
    qToBigEndian<quint32>(freeNodes, p + 40);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Keeps standard-path lookups in Qt's test locations, away from the user's own settings and
    // data.
    QStandardPaths::setTestModeEnabled(true);
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("repair-renders");
    QDir().mkpath(outDir);

    // Declared before the page, so it is destroyed after it: the drive list and the temporary root
    // outlive the window.
    RepairTestHost host;
    host.addDisk(QStringLiteral("ST500 Media"));
    // The empty info means there is no info-disk1s2 file. The startup volume is answered through
    // "/" instead, from the info-startup file written below into the scripts' folder.
    DriveInfo *startup = host.addVolume(QStringLiteral("Macintosh HD"), QStringLiteral("disk1s2"), QByteArray());
    startup->isStartupVolume = true;
    host.writeFile(QStringLiteral("/faketools/info-startup"),
                   RepairTestHost::infoText(QStringLiteral("disk1s2"), QStringLiteral("Macintosh HD")));
    host.addVolume(QStringLiteral("Projects"), QStringLiteral("disk1s3"),
                   RepairTestHost::infoText(QStringLiteral("disk1s3"), QStringLiteral("Projects"), false));
    // Stands for a volume of another file system: the kind is overridden by hand, and diskutil has
    // no answer for it.
    DriveInfo *fat = host.addVolume(QStringLiteral("BOOTCAMP"), QStringLiteral("disk1s4"), QByteArray());
    fat->fileSystemKind = kFsFat;
    host.addDisk(QStringLiteral("USB Flash"), true);
    // Becomes a child of "USB Flash", the last disk added. The long list name differs from the
    // shorter one in the info text and shows how the row copes with its width.
    DriveInfo *usb = host.addVolume(QStringLiteral("Photo Archive of the Family Summer 2013"), QStringLiteral("disk2s2"),
                                    RepairTestHost::infoText(QStringLiteral("disk2s2"), QStringLiteral("Photo Archive"),
                                                             true, QStringLiteral("USB")));
    usb->isRemovable = true;

    RebuildPage page(nullptr);
    page.resize(889, 611);
    save(&page, QStringLiteral("01-repair-idle"));

    click(page, QStringLiteral("Projects"));
    save(&page, QStringLiteral("02-repair-selected"));

    click(page, QStringLiteral("Macintosh"));
    save(&page, QStringLiteral("03-repair-startup-volume"));

    // Goes back from the startup volume to Projects, so the run is drawn for that selection.
    click(page, QStringLiteral("Projects"));
    // A run under way, as the engine's signals leave the window.
    page.OnVolumeScanGIF();
    // No engine runs here, so the controls are set by hand and the slots are called directly. The
    // first two bars are put at 100 and the third at 45, a run caught in its third step.
    page.ui.RebuildButton->setEnabled(false);
    page.ui.treeWidget->setEnabled(false);
    page.ui.BackButton->setEnabled(false);
    page.ColorGreen();
    page.OnProgressBar_1(100);
    page.ColorGreen2();
    page.OnProgressBar_2(100);
    page.ColorGreen3();
    page.OnMaxProgressBar_3();
    page.OnProgressBar_3(45);
    page.OnShowIDLabel();
    page.OnScanFileID(18342);
    page.OnStopButton();
    page.ui.MainCheck->hide();
    page.ui.MeinDriveDesc->setText(QObject::tr("Status:"));
    save(&page, QStringLiteral("04-repair-running"));

    // The comparison sheet with a rebuilt tree that mostly agrees.
    vib.folderCount = 25;
    vib.fileCount = 104;
    vib.blockSize = 4096;
    folderCount = 25;
    // One file fewer than the 104 in vib, while both folder counts are 25, so the sheet has one
    // count that differs.
    fileCount = 103;
    host.writeFile(QStringLiteral("/var/folders/.CatalogBTree"), headerNode(2, 258, 4096, 516, 120));
    // Against the catalog tree's 258 leaf records and 120 free nodes this has 260 and 118; depth,
    // node size and key length agree.
    host.writeFile(QStringLiteral("/var/tmp/.KZTTemp/.CatalogHeaderInfo"), headerNode(2, 260, 4096, 516, 118));
    // 512 header bytes plus 3584 zeros make exactly one 4096-byte node.
    host.writeFile(QStringLiteral("/var/folders/.ExtentBTree"), headerNode(0, 0, 4096, 10, 7) + QByteArray(4096 - 512, '\0'));
    // Writing truncates, so this is the content the sheet finds: 512 + 11776 = 12288 bytes, three
    // nodes of 4096.
    host.writeFile(QStringLiteral("/var/folders/.CatalogBTree"), headerNode(2, 258, 4096, 516, 120) + QByteArray(4096 * 3 - 512, '\0'));
    // Set by hand because no rebuild has run to produce the images.
    g_rebuildResult.imagesReady = true;
    // The third list entry: ST500 Media, Macintosh HD, then Projects. Adding or moving a drive
    // ahead of it above changes which volume this picks.
    m_pSelectedDrive = pDriveListStart->next->next;
    m_pReplacePage->ShowDetail();
    save(m_pReplacePage, QStringLiteral("05-comparison-sheet"));
    m_pReplacePage->hide();

    // Replace confirmed: the write-back moves rows 4 to 6.
    page.OnVolumeScanGIF();
    page.OnStopButtonDisabled();
    page.ColorGreen4();
    page.ColorGreen5();
    // Row 4 is finished and row 5 is caught at 62.
    page.OnProgressBar_4(100);
    page.OnProgressBar_5(62);
    page.OnHideIDLabel();
    page.OnReplaceScanGIF();
    save(&page, QStringLiteral("05b-repair-replacing"));

    page.OnInitialSetting();
    page.ColorGreen3();
    page.ColorGreen4();
    page.OnShowMsgSuccessful();
    save(&page, QStringLiteral("06-repair-after-success"));

    // Emptied first, so any text in the picture was set after this point.
    m_pRebuildComplete->ui.label->clear();
    m_pReplacePage->OnProcessSuccess();
    save(m_pRebuildComplete, QStringLiteral("07-result-complete"));
    m_pRebuildComplete->hide();
    m_pReplacePage->OnProcessFailed();
    save(m_pRebuildFailed, QStringLiteral("08-result-failed"));
    m_pRebuildFailed->hide();

    page.OnWatingAborted();
    save(&page, QStringLiteral("09-repair-aborted"));

    click(page, QStringLiteral("Projects"));
    page.OnDetails();
    // Written between the two OnDetails() calls, so the text is in place when the second one
    // starts; the picture is taken after that call.
    host.writeFile(QStringLiteral("/var/tmp/.KZTTemp/TmpFile"), RepairTestHost::infoText(QStringLiteral("disk1s3"), QStringLiteral("Projects"), false));
    page.OnDetails();
    save(page.m_pViewDetails, QStringLiteral("10-more-details"));
    page.m_pViewDetails->hide();

    page.OnWidgetDisable();
    save(&page, QStringLiteral("11-repair-reloading"));
    page.OnLoadingDrive();

    // The global points into the host's drive list, which is freed when host is destroyed on
    // return.
    m_pSelectedDrive = nullptr;
    return 0;
}
