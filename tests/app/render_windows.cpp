// Renders the program's windows to PNG files for review, on a demo host of its own (laid out by
// scripts/make-demo-host.sh, with the stand-in tools): the main window, the About box and the
// Preferences sheet; the repair window idle, with a volume selected, running and with its results
// (at its minimum size and at 1280 x 900), its comparison sheet, result dialogs, More Details
// sheet (over the window) and Create Bootable DMG sheet (as opened, building, stopping after a
// Stop, and aborted); the permissions and journaling window in
// both modes, idle, running and with its result.
//
//   render-repair-windows OUTDIR        (run under QT_QPA_PLATFORM=offscreen)
//
// Every text found clipped in a render is listed on the standard error stream, and the exit
// status is then 1.
#include "AboutDlg.h"
#include "BootScript.h"
#include "AppShared.h"
#include "AppTestHost.h"
#include "HollinMainPage.h"
#include "PermissionsPage.h"
#include "PreferencesDialog.h"
#include "QCreateBootable.h"
#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "RepairStyle.h"
#include "RepairTestHost.h"
#include "ReplacePage.h"
#include "ShellFonts.h"
#include "ViewDetails.h"

#include "CatalogRebuild.h"
#include "DriveInfo.h"
#include "EngineState.h"
#include "GetVolume.h"
#include "HostRoot.h"
#include "ProcessState.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>
#include <functional>

namespace {

QString outDir;
// Adds up over all renders and decides the exit status at the end of main().
int clippedCount = 0;

void settle() {
    // Handling one event can post others, such as layout requests and repaints, so the queue is
    // worked through several times. Timers that aren't due yet are not waited for.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

QImage shotOf(QWidget *w) {
    // The widget has to be shown and its layout settled before the grab. It stays visible
    // afterwards, so callers hide it when it must not be there for the next render.
    w->show();
    settle();
    return w->grab().toImage();
}

void write(const QImage &image, const QString &name) {
    const QString file = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
    // An image that can't be written is only reported; it doesn't change the exit status.
    if (!image.save(file))
        std::fprintf(stderr, "can't write %s\n", qPrintable(file));
    else
        std::printf("%s\n", qPrintable(file));
}

void checkTexts(QWidget *w, const QString &name) {
    for (const QString &line : apptest::clippedTexts(w)) {
        std::fprintf(stderr, "%s: clipped: %s\n", qPrintable(name), qPrintable(line));
        ++clippedCount;
    }
}

void save(QWidget *w, const QString &name) {
    const QImage image = shotOf(w);
    // Runs after the shot, when the window has been shown and its texts have their final room.
    checkTexts(w, name);
    write(image, name);
}

// A sheet drawn over its window where it stands, at its own opacity.
void saveOver(QWidget *window, QWidget *sheet, const QString &name) {
    QImage image = shotOf(window);
    const QImage top = shotOf(sheet);
    QPainter p(&image);
    // A grab doesn't include the window's opacity, so it is applied while drawing.
    p.setOpacity(sheet->windowOpacity());
    // Both geometries are taken as screen positions: with the window at (100, 80) and the sheet at
    // (180, 102), the sheet is drawn at (80, 22) of the image.
    p.drawImage(sheet->geometry().topLeft() - window->geometry().topLeft(), top);
    // Painting has to end before the image is saved.
    p.end();
    // Only the sheet's texts are checked here; those of the window below count when it is saved by
    // itself.
    checkTexts(sheet, name);
    write(image, name);
}

QTreeWidgetItem *itemNamed(QTreeWidget *tree, const QString &start) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0).startsWith(start))
            return tree->topLevelItem(i);
    return nullptr;
}

// The record of the volume with this identifier, and its list row.
QTreeWidgetItem *rowOf(QTreeWidget *tree, const char *bsd) {
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        // Records without a parent are passed over, so `bsd` has to name a volume and not a whole
        // disk.
        if (d->parentId == 0 || DriveBsdName(d) != QLatin1String(bsd))
            continue;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(1).toUInt() == d->driveId)
                return tree->topLevelItem(i);
    }
    return nullptr;
}

void selectRepair(RebuildPage &page, const char *bsd) {
    // A volume that isn't in the list gives null, which goes on to the handler as it is.
    QTreeWidgetItem *it = rowOf(page.ui.treeWidget, bsd);
    page.ui.treeWidget->setCurrentItem(it);
    page.OnDriveSelection(it, 0);
}

void selectPermissions(PermissionsPage &page, const char *bsd) {
    QTreeWidgetItem *it = rowOf(page.ui.treeWidget, bsd);
    // The earlier selection is dropped first, so that at most the wanted row is selected when the
    // handler is called.
    page.ui.treeWidget->clearSelection();
    if (it)
        it->setSelected(true);
    page.OnDriveSelection(it, 0);
}

void writeHostFile(const QString &fixedPath, const QByteArray &bytes) {
    const QString path = kplatform::hostPath(fixedPath);
    // Opening a file for writing doesn't create its folder, so that is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// A run under way, as the engine's signals leave the window while it orders the catalog.
void showRunning(RebuildPage &page) {
    page.OnVolumeScanGIF();
    // No repair is started here, so the controls are locked by hand.
    page.ui.RebuildButton->setEnabled(false);
    page.ui.treeWidget->setEnabled(false);
    page.ui.DetailsButton->setEnabled(false);
    page.ui.BackButton->setEnabled(false);
    page.ui.MainCheck->hide();
    page.ui.MainWarning->hide();
    page.ui.MeinDriveDesc->setFont(RepairFont(12, true));
    SetWindowTextColour(page.ui.MeinDriveDesc, Qt::black);
    page.ui.MeinDriveDesc->setText(QObject::tr("Status:"));
    page.ColorGreen();
    // Two steps stand at 100 and the third at 45, so that one picture shows finished and part-done
    // steps together.
    page.OnProgressBar_1(100);
    page.ColorGreen2();
    page.OnProgressBar_2(100);
    page.ColorGreen3();
    page.OnMaxProgressBar_3();
    page.OnProgressBar_3(45);
    page.OnShowIDLabel();
    page.OnScanFileID(18342);
    page.OnStopButton();
}

// The end of a successful run: the window idle with every result line of the run.
void showResults(RebuildPage &page) {
    // The idle state is set first and the result lines are put on top of it.
    page.OnInitialSetting();
    page.ColorGreen2();
    page.ColorGreen3();
    page.ColorGreen4();
    page.OnShowMsgSuccessful();
}

bool waitFor(const std::function<bool()> &done, int ms = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        // Signals from a worker thread reach the window only while events are handled, so waiting
        // by sleep alone would never see its progress.
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    // Asked once more after the loop, so that a state reached in the last pass before the time
    // limit still counts.
    return done();
}

// The Create Bootable DMG sheet building (a short script whose copy step takes a few seconds),
// then stopping after Stop was answered Yes, then aborted.
void renderBootableBuild(RebuildPage &page, QCreateBootable *sheet) {
    // The sleep in the script keeps the copy step open long enough to be pictured and stopped. The
    // line after it leaves the build something to do, so that an aborted run differs from a
    // finished one.
    bootscript::setScriptOverride(
        QStringLiteral("10.9"),
        QStringLiteral("reserved 10.9\n"
                       "prefix \"Creating Image at destination\"\n"
                       "* | /usr/bin/hdiutil create -quiet -layout SPUD -megabytes 4400 -fs HFS+ -volname {name} "
                       "{image} | create\n"
                       "plainprefix \"Mounting Image...\"\n"
                       "* | /usr/bin/hdiutil attach -owners on {image} | attach\n"
                       "prefix \"Copying item from \"\n"
                       "/System/Library/Frameworks | sleep 3\n"
                       "| mkdir {root}/never\n"));
    m_MountedImageName = QStringLiteral("VelmoraBootDVD");
    sheet->m_BootableThread.ItemCopyInBootableImageForMaverick(QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg"),
                                                               m_MountedImageName);
    // The script's prefix "Copying item from " followed by its entry /System/Library/Frameworks
    // gives this text, so the label shows it once the slow step has begun.
    const QString copying = QStringLiteral("Copying item from /System/Library/Frameworks");
    if (!waitFor([&]() { return sheet->m_Ui.ProgressLabel->text() == copying; }))
        std::fprintf(stderr, "the bootable image build did not reach its copy step\n");
    saveOver(&page, sheet, QStringLiteral("14b-create-bootable-building"));

    // The Stop button asks for confirmation in a message box, which can hold up click() until it
    // is answered. The timer therefore has to run before the click, and it presses Yes from within
    // the box's event loop.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&]() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                box->button(QMessageBox::Yes)->click();
    });
    answer.start(100);
    sheet->m_Ui.StopButton->click();
    // click() returns only after the button's handler has run, so the question has been answered
    // by now.
    answer.stop();
    saveOver(&page, sheet, QStringLiteral("14c-create-bootable-stopping"));
    // Both conditions are needed: the thread may have finished before its last message has reached
    // the label.
    if (!waitFor([&]() { return sheet->m_BootableThread.isFinished() &&
                                sheet->m_Ui.ProgressLabel->text().startsWith(QLatin1String("Process Aborted")); }))
        std::fprintf(stderr, "the bootable image build did not end as aborted\n");
    saveOver(&page, sheet, QStringLiteral("14d-create-bootable-aborted"));
    // The override is global, so the short script must not stay in place after this function.
    bootscript::setScriptOverride(QStringLiteral("10.9"), QString());
}

void renderRepair(RebuildPage &page) {
    page.showNormal();
    // The smaller of the two sizes rendered, where texts are most likely to be clipped.
    page.resize(889, 611);
    save(&page, QStringLiteral("10-repair-idle"));

    selectRepair(page, "disk4s2"); // the damaged volume
    save(&page, QStringLiteral("11-repair-selected-damaged"));
    page.OnDetails();
    saveOver(&page, page.m_pViewDetails, QStringLiteral("12-more-details"));
    // The sheet would otherwise stay open over the following renders.
    page.m_pViewDetails->hide();

    selectRepair(page, "disk0s1");
    save(&page, QStringLiteral("13-repair-startup-volume"));
    page.ui.CreateBootableDVD->click();
    // The click hands back no pointer to the sheet, so it is looked up among the page's children,
    // and the visible one is taken. This needs the click to return while the sheet is still open.
    for (QCreateBootable *sheet : page.findChildren<QCreateBootable *>())
        if (sheet->isVisible()) {
            saveOver(&page, sheet, QStringLiteral("14-create-bootable-sheet"));
            renderBootableBuild(page, sheet);
            sheet->close();
        }

    // Selected again because the startup volume was chosen for the sheet above, and the comparison
    // below takes its drive from the page's current one.
    selectRepair(page, "disk4s2");
    showRunning(page);
    save(&page, QStringLiteral("15-repair-running"));

    // The comparison sheet with a rebuilt tree that mostly agrees.
    vib.folderCount = 25;
    // The folder counts agree at 25 and the file counts differ, 104 against 103, so that the sheet
    // has both a match and a difference to show.
    vib.fileCount = 104;
    vib.blockSize = 4096;
    folderCount = 25;
    fileCount = 103;
    // This header and the .CatalogBTree one below agree in most values but differ in two: 260
    // against 258 and 118 against 120.
    writeHostFile(QStringLiteral("/var/tmp/.KZTTemp/.CatalogHeaderInfo"),
                  RepairTestHost::headerNode(2, 260, 4096, 516, 118));
    writeHostFile(QStringLiteral("/var/folders/.ExtentBTree"),
                  RepairTestHost::headerNode(0, 0, 4096, 10, 7, 4096));
    writeHostFile(QStringLiteral("/var/folders/.CatalogBTree"),
                  RepairTestHost::headerNode(2, 258, 4096, 516, 120, 4096 * 3));
    // ShowDetail() gets no arguments, so the globals that a finished rebuild would have left are
    // filled in before it is called, after the files are in place.
    g_rebuildResult.imagesReady = true;
    m_pSelectedDrive = page.m_pCurrentDrive;
    m_pReplacePage->ShowDetail();
    saveOver(&page, m_pReplacePage, QStringLiteral("16-comparison-sheet"));
    m_pReplacePage->hide();

    // Replace confirmed: the write-back moves rows 4 to 6.
    page.OnVolumeScanGIF();
    page.OnStopButtonDisabled();
    page.ColorGreen4();
    page.ColorGreen5();
    // The fourth bar is full and the fifth stands at 62, which pictures the write-back part of the
    // way through.
    page.OnProgressBar_4(100);
    page.OnProgressBar_5(62);
    page.OnHideIDLabel();
    page.OnReplaceScanGIF();
    save(&page, QStringLiteral("17-repair-replacing"));

    showResults(page);
    save(&page, QStringLiteral("18-repair-result"));
    // Emptied first, so that no text from before is left in the label when OnProcessSuccess()
    // runs.
    m_pRebuildComplete->ui.label->clear();
    // The handlers for both outcomes are called directly, one after the other, so neither dialog
    // needs a real write-back. Each is hidden before the next render.
    m_pReplacePage->OnProcessSuccess();
    save(m_pRebuildComplete, QStringLiteral("19-result-complete"));
    m_pRebuildComplete->hide();
    m_pReplacePage->OnProcessFailed();
    save(m_pRebuildFailed, QStringLiteral("20-result-failed"));
    m_pRebuildFailed->hide();
    page.OnWatingAborted();
    save(&page, QStringLiteral("21-repair-aborted"));

    // A larger window: the height it gains goes to the volume list.
    page.resize(1280, 900);
    selectRepair(page, "disk4s2");
    showRunning(page);
    save(&page, QStringLiteral("22-repair-running-1280x900"));
    showResults(page);
    save(&page, QStringLiteral("23-repair-result-1280x900"));
    // Back to the first size, so that the reloading state is rendered like the other small ones.
    page.resize(889, 611);

    page.OnWidgetDisable();
    save(&page, QStringLiteral("24-repair-reloading"));
    page.OnLoadingDrive();
    // The pointer is global and would otherwise still name the repair window's drive while the
    // permissions window is rendered.
    m_pSelectedDrive = nullptr;
    page.hide();
}

void renderPermissions(PermissionsPage &page) {
    page.showNormal();
    // One window serves both modes; this call puts it in permissions mode, and
    // JournaledButtonEnable() further down switches it to journaling.
    page.PermissionsButtonEnable();
    save(&page, QStringLiteral("30-permissions-idle"));
    selectPermissions(page, "disk1s2");
    save(&page, QStringLiteral("31-permissions-selected"));
    page.OnVerify();
    // Replaces whatever OnVerify() has put there, so the picture shows the same text on each run.
    page.ui.textBrowserPermission->setPlainText(QStringLiteral(
        "Started verify permissions on disk1s2 plain\nPermissions differ on \"Library/Preferences\"; "
        "should be drwxr-xr-x , they are drwxrwxr-x .\n"));
    save(&page, QStringLiteral("32-permissions-running"));
    page.OnInitialSetting();
    save(&page, QStringLiteral("33-permissions-result"));

    page.OnWidgetDisable();
    save(&page, QStringLiteral("34-permissions-reloading"));
    page.OnLoadingDrive();

    // The mode is switched before a volume is selected, so that the selection is handled in
    // journaling mode.
    page.JournaledButtonEnable();
    selectPermissions(page, "disk5s1");
    save(&page, QStringLiteral("35-journaling-selected"));
    page.OnInitialSetting();
    save(&page, QStringLiteral("36-journaling-result"));
    page.hide();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // Without an argument the pictures go to a folder below the current directory.
    outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("repair-renders");
    QDir().mkpath(outDir);
    // Comes before any window is made, so that window positions and preferences kept from earlier
    // runs can't change the pictures.
    apptest::clearSettings();
    InstallProgramFonts();

    // Declared before the windows, so it is destroyed after them and the demo host exists as long
    // as they do.
    QTemporaryDir root;
    QProcess make;
    make.start(QStringLiteral("bash"),
               {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), root.path()});
    // The script gets up to five minutes. A timeout, a failed start or a non-zero exit code ends
    // the program with status 2, which sets it apart from the 1 for clipped texts.
    if (!make.waitForFinished(300000) || make.exitCode() != 0) {
        std::fprintf(stderr, "the demo host could not be laid out: %s\n",
                     make.readAllStandardError().constData());
        return 2;
    }
    // Has to be set before the disks are read and before host paths are resolved, or they would
    // not refer to the demo host.
    qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(root.path()));
    kplatform::prependStandInToolsToPath(QCoreApplication::applicationDirPath() +
                                         QStringLiteral("/hosttools"));
    // These are the globals that apptest::Host sets for tests; here they are set by hand because
    // the root comes from the script.
    strPlistPath = apptest::sourceBundleResources() + QStringLiteral("/VelmoraKestrune.plist");
    HelpFilePath = apptest::sourceBundleResources();
    strDestinationPath = root.path() + QStringLiteral("/var/tmp/.KZTTemp/");
    QDir().mkpath(strDestinationPath);
    // mkpath() gives the folder default rights, so they are narrowed to the owner in a separate
    // step.
    QFile::setPermissions(strDestinationPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The disks are read first and the volumes after them, both before the windows are made;
    // rowOf() later searches the resulting drive list.
    GetDisk();
    {
        GetVol volumes;
        volumes.GetLogicalVolumes();
    }

    // The repair and permissions windows are reached through this object, so it has to live until
    // the last render.
    HollinMainPage main(nullptr);
    save(&main, QStringLiteral("01-main-window"));
    AboutDlg about(&main);
    save(&about, QStringLiteral("02-about"));
    about.hide();
    saveOver(&main, main.Preferences(), QStringLiteral("03-preferences"));
    main.Preferences()->hide();
    main.hide();

    renderRepair(*main.RebuildWindow());
    renderPermissions(*main.PermissionsWindow());

    std::printf("%d clipped text(s)\n", clippedCount);
    return clippedCount ? 1 : 0;
}
