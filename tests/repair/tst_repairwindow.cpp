// The repair window: the volume list, selection and eligibility, the outcome lines, Stop, the
// comparison sheet's figures and its Cancel, and the result dialogs.
#include "AppTestHost.h"
#include "MessageBoxAnswerer.h"
#include "RepairTestHost.h"
#include "TestFixtures.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "ReplacePage.h"
#include "VolumeRowDelegate.h"
#include "ViewDetails.h"

#include "CatalogRebuild.h"
#include "DriveDetails.h"
#include "EngineState.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "RebuildThread.h"

#include <QAccessible>
#include <QHeaderView>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtEndian>
#include <QtTest>

namespace {

// Reads the Active colour group whatever state the widget is in, so the result is the same whether
// or not the test window has the focus.
QColor textColour(const QWidget *w)
{
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

// Compares the pictures pixel by pixel after converting both to QImage; the resource is loaded
// afresh, so the label needn't share the same QPixmap.
bool sameImage(const QLabel *label, const char *resource)
{
    return label->pixmap().toImage() == QPixmap(QString::fromLatin1(resource)).toImage();
}

// Matches by prefix because a row's text is the name followed by line breaks ("Projects" is listed
// as "Projects\n"). The first match from the top wins, so names that share a beginning need a
// longer prefix. A name of 20 units or more is broken at its blanks, so only its first word can be
// looked up. Returns null when no row fits.
QTreeWidgetItem *itemFor(RebuildPage &page, const QString &name)
{
    for (int i = 0; i < page.ui.treeWidget->topLevelItemCount(); ++i)
        if (page.ui.treeWidget->topLevelItem(i)->text(0).startsWith(name))
            return page.ui.treeWidget->topLevelItem(i);
    return nullptr;
}

// Makes the row current and then calls the page's selection slot itself, because setCurrentItem()
// is not a click. On return the page has handled the selection, and callers check it at once.
void select(RebuildPage &page, const QString &name)
{
    QTreeWidgetItem *item = itemFor(page, name);
    // A failure here returns from this helper only: it is recorded, but the calling test goes on
    // with its next line.
    QVERIFY2(item, qPrintable(name));
    page.ui.treeWidget->setCurrentItem(item);
    page.OnDriveSelection(item, 0);
}

// Paths below the test host's root, not the real system folders. The cancel test plants each one
// and expects it to be gone afterwards, so a file added to a run's clean-up belongs here too.
const QStringList kRunFiles = {
    "/var/tmp/.KZTTemp/VIBInfo", "/var/folders/.CatalogBTree", "/var/folders/.CatalogRebuild",
    "/var/tmp/.KZTTemp/.FileTempVerify", "/var/tmp/.KZTTemp/FileTemp", "/var/tmp/.KZTTemp/GetDriveDetailsForJournal",
    "/var/tmp/.KZTTemp/TempFile", "/var/tmp/.KZTTemp/TmpFile", "/var/tmp/.KZTTemp/.CatalogHeaderInfo",
    "/var/tmp/.KZTTemp/Enablejournal", "/var/tmp/.KZTTemp/Disablejournal", "/var/tmp/.KZTTemp/.GetDriveJournal",
    "/var/folders/.ExtentRebuild", "/var/folders/.ExtentBTree",
};

// More Details is offered and shows the diskutil info of the volume named `name`.
bool moreDetailsShow(RebuildPage &page, const QString &name)
{
    if (!page.ui.DetailsButton->isVisible() || !page.ui.DetailsButton->isEnabled())
        return false;
    // Emptied first, so text left by an earlier look at the details can't pass for the answer to
    // this click.
    page.m_pViewDetails->ui.textBrowser->clear();
    QTest::mouseClick(page.ui.DetailsButton, Qt::LeftButton);
    // The run of blanks after "Volume Name:" is part of the match and must equal the column layout
    // of the details text.
    const bool shown = page.m_pViewDetails->isVisible()
                       && page.m_pViewDetails->ui.textBrowser->toPlainText().contains("Volume Name:              " + name);
    // Hidden again whatever the result, so the details window doesn't stay open over the page for
    // the rest of the test.
    page.m_pViewDetails->hide();
    return shown;
}

// Shows every line a run can leave: the rows of the step grid and the results.
void showEveryResultLine(RebuildPage &page)
{
    // The slots are called directly and no engine thread is started, so a layout test gets the
    // fullest state of the window at once.
    page.ColorGreen2();
    page.ColorGreen3();
    page.ColorGreen4();
    page.OnWatingAborted();
    page.OnShowMsgSuccessful();
    page.OnShowIDLabel();
    // A six-digit number gives the ID label a text of realistic width for the clipping checks.
    page.OnScanFileID(123456);
}

} // namespace

class TestRepairWindow : public QObject
{
    Q_OBJECT

private slots:
    // Moves the standard per-user locations to test folders, so the run doesn't touch the user's
    // own settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void listShowsVolumesOnly();
    void listNames_data();
    void listNames();
    void longNameRowIsBounded();
    void eligibility_data();
    void eligibility();
    void flagsDoNotReachNextSelection();
    void outcomes_data();
    void outcomes();
    void stopWaitsForThePass();
    void stopQuestionHoldsTheComparisonSheet_data();
    void stopQuestionHoldsTheComparisonSheet();
    void stepBarsOnlyMoveForward();
    void writeBackClosesOpenMessageBoxes();
    void comparisonFigures_data();
    void comparisonFigures();
    void replaceOfferedOnlyForCheckedImages_data();
    void replaceOfferedOnlyForCheckedImages();
    void cancelReturnsToIdleAndCleansUp();
    void resultDialogs();
    void volumeNameIsShownAsText();
    void escapeIsIgnored();
    void sheetHeadingIsNotClipped();
    void idleLayoutKeepsLowerRowInPlace();
    void layoutHoldsAndSpareHeightGoesToTheList();
    void noTextIsClipped();
    void reloadAndBack();
    void reloadAnimationLeavesTheMessageFree();
    void reloadAnnouncedWhileListFills();
    void startupVolumeOffersBootableImage();

private:
    // Both are created by init() and deleted by cleanup(), so no pointer taken from them may be
    // kept from one test, or one data row, to the next.
    RepairTestHost *host = nullptr;
    RebuildPage *page = nullptr;
};

// Builds the set of volumes the tests refer to by name, then the page. The page fills its list
// from the volumes known at that time; a test that adds one later must call ShowVolume() to see it
// listed.
void TestRepairWindow::init()
{
    host = new RepairTestHost;
    host->addDisk("ST500 Media");
    DriveInfo *startup = host->addVolume("Macintosh HD", "disk1s2", QByteArray());
    startup->isStartupVolume = true;
    // The startup volume's details go into a file of their own, info-startup, which is why
    // addVolume() above was given none.
    host->writeFile("/faketools/info-startup", RepairTestHost::infoText("disk1s2", "Macintosh HD"));
    // The volume that eligibility_data() expects to be accepted; tests that need one that can be
    // rebuilt select it by this name.
    host->addVolume("Projects", "disk1s3", RepairTestHost::infoText("disk1s3", "Projects", false));
    // This volume and the next three each carry one trait that rules them out, and
    // eligibility_data() holds the message for each: "Disk Image" here, then "Failing",
    // "Apple_CoreStorage" and "apple_boot".
    host->addVolume("Installer", "disk1s4", RepairTestHost::infoText("disk1s4", "Installer", true, "Disk Image"));
    host->addVolume("Old Disk", "disk1s5", RepairTestHost::infoText("disk1s5", "Old Disk", true, "SATA", "Apple_HFS", "Failing"));
    host->addVolume("Vault", "disk1s6", RepairTestHost::infoText("disk1s6", "Vault", true, "SATA", "Apple_CoreStorage"));
    host->addVolume("Boot OS X", "disk1s7", RepairTestHost::infoText("disk1s7", "Boot OS X", false, "SATA", "apple_boot"));
    host->addVolume("Silent", "disk1s8", QByteArray()); // diskutil prints nothing
    host->addVolume("Nameless", "", QByteArray());     // identifier unknown
    QByteArray noMount = RepairTestHost::infoText("disk1s9", "Hazy");
    // These replacements need the exact blanks and line ends that infoText() writes. If that
    // layout changes they find nothing, the mount state becomes known, and the "mount state
    // unknown" row fails.
    noMount.replace("   Mounted:                  Yes\n", "");
    noMount.replace("   Mount Point:              /Volumes/Hazy\n", "");
    host->addVolume("Hazy", "disk1s9", noMount);
    DriveInfo *fat = host->addVolume("BOOTCAMP", "disk1s10", QByteArray());
    // The record is changed after addVolume(), through the pointer it returns, and before the page
    // reads it. A FAT volume is listed but greyed.
    fat->fileSystemKind = kFsFat;
    DriveInfo *freeSpace = host->addVolume("FreeSpace1", "", QByteArray());
    freeSpace->isFreeSpace = true;
    // Comes after all the volumes, because the page lists what the host holds when it opens.
    page = new RebuildPage(nullptr);
    // The page must be on screen: isVisible() is false for every child of a window that isn't
    // shown.
    page->show();
}

// Runs after a failed test too, when the sheet may still be open and the flags still set. The
// order matters: the page, whose rows and current drive refer to the host's volume records, goes
// before the host.
void TestRepairWindow::cleanup()
{
    if (m_pReplacePage)
        m_pReplacePage->hide();
    delete page;
    page = nullptr;
    // It points at one of this test's volume records, so it must not be carried over to the next
    // test.
    m_pSelectedDrive = nullptr;
    // This flag and the next are program-wide. Left set, the next test would start with images
    // marked as ready or with a run apparently in progress.
    g_rebuildResult.imagesReady = false;
    bProcessStarted = false;
    delete host;
    host = nullptr;
}

void TestRepairWindow::listShowsVolumesOnly()
{
    QTreeWidget *tree = page->ui.treeWidget;
    QStringList names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        names << tree->topLevelItem(i)->text(0);
    // A row's text ends in a line break, and contains() on a list compares whole entries, so the
    // break is part of the expected name.
    QVERIFY(!names.contains("ST500 Media\n"));
    QVERIFY(names.contains("Projects\n"));
    // Joined into one string, so the name is found in any row whatever breaks surround it.
    QVERIFY(!names.join(',').contains("FreeSpace1"));
    QTreeWidgetItem *fat = itemFor(*page, "BOOTCAMP");
    QVERIFY(fat);
    QVERIFY(!(fat->flags() & Qt::ItemIsEnabled));
    // A click on the greyed volume selects nothing.
    page->OnDriveSelection(fat, 0);
    // The slot was called directly, which the disabled item can't prevent, so this tests the
    // slot's own refusal of such a volume.
    QVERIFY(!page->m_pCurrentDrive);
    QVERIFY(!page->ui.RebuildButton->isEnabled());
}

// The expected texts fix the wrapping rule. Up to 19 units the name stays whole with one break
// after it. From 20 units on, each run of blanks becomes one break and two breaks end the text:
// "Twenty  Units Name 1" has 20 units, and its double blank gives a single break.
void TestRepairWindow::listNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qulonglong>("sectors"); // of 512 bytes
    QTest::addColumn<QString>("shown");      // empty: not listed

    // 2048 sectors of 512 bytes make one MiB, so 650 MiB is 1,331,200 sectors.
    const qulonglong mib = 2048;
    QTest::newRow("19 units, one line") << "Nineteen Units Name" << 100 * mib << "Nineteen Units Name\n";
    QTest::newRow("20 units with blanks") << "Twenty  Units Name 1" << 100 * mib << "Twenty\nUnits\nName\n1\n\n";
    QTest::newRow("20 units, no blank") << "TwentyUnitsNameNoBla" << 100 * mib << "TwentyUnitsNameNoBla\n\n";
    // A volume is left out only when both its name and its size fit. The name is compared whole
    // and without regard to case, so "Recovery HD 2" stays listed; the sizes 600 and 700 MiB both
    // lie outside the hidden range.
    QTest::newRow("Recovery HD, 650 MiB") << "recovery hd" << 650 * mib << "";
    QTest::newRow("Recovery HD, 600 MiB") << "Recovery HD" << 600 * mib << "Recovery HD\n";
    QTest::newRow("Recovery HD, 700 MiB") << "RECOVERY HD" << 700 * mib << "RECOVERY HD\n";
    QTest::newRow("Recovery HD 2, 650 MiB") << "Recovery HD 2" << 650 * mib << "Recovery HD 2\n";
}

void TestRepairWindow::listNames()
{
    QFETCH(QString, name);
    QFETCH(qulonglong, sectors);
    QFETCH(QString, shown);

    DriveInfo *d = host->addVolume(name, "disk1s20", RepairTestHost::infoText("disk1s20", name));
    // The size is set on the record before ShowVolume() rebuilds the list, because the filter on
    // recovery volumes looks at it.
    d->sectorCount = sectors;
    page->ShowVolume();
    QStringList texts;
    for (int i = 0; i < page->ui.treeWidget->topLevelItemCount(); ++i)
        texts << page->ui.treeWidget->topLevelItem(i)->text(0);
    if (shown.isEmpty()) {
        // Searches all the rows together and ignores case, so the volume can't slip through in
        // another spelling.
        QVERIFY(!texts.join('|').contains(name, Qt::CaseInsensitive));
    } else {
        QVERIFY2(texts.contains(shown), qPrintable(texts.join('|')));
        // The item finds its record by the id it carries.
        QTreeWidgetItem *item = page->ui.treeWidget->topLevelItem(int(texts.indexOf(shown)));
        QCOMPARE(item->text(1).toUInt(), d->driveId);
    }
}

// A very long name keeps the list's wrapping but its row shows a few lines of it, elided, as wide
// as the list; the whole name is the row's tool tip.
void TestRepairWindow::longNameRowIsBounded()
{
    const QString name = QString::fromUtf8("Sauvegarde élémentaire des données de l’équipe 東京オフィスの共有ボリューム "
                                           "Archivé à Genève — copie numéro deux, été 2013 révisée ✓✓");
    // Guards the literal: the size counts UTF-16 units, and 119 is well past the 20 from which
    // names are wrapped.
    QCOMPARE(name.size(), 119);
    host->addVolume(name, "disk1s20", RepairTestHost::infoText("disk1s20", name));
    page->ShowVolume();
    QTreeWidgetItem *item = itemFor(*page, "Sauvegarde\n");
    QVERIFY(item);
    // The name has 18 words: 18 breaks, one after each, and the extra one that ends a wrapped name
    // make 19.
    QCOMPARE(item->text(0).count('\n'), 19); // one word a line, and an empty line
    QCOMPARE(item->toolTip(0), name);
    QTreeWidget *tree = page->ui.treeWidget;
    tree->scrollToItem(item);
    const QRect row = tree->visualItemRect(item);
    const int lineHeight = QFontMetrics(item->font(0)).lineSpacing();
    // Without the limit the row would need a line for each of the name's 18 words; the 14 pixels
    // allow for the space around the text.
    QVERIFY2(row.height() <= VolumeRowDelegate::kMaxLines * lineHeight + 14, qPrintable(QString::number(row.height())));
    QVERIFY(row.height() <= tree->viewport()->height());
    // A column wider than the viewport would make the list scroll sideways.
    QVERIFY(tree->header()->sectionSize(0) <= tree->viewport()->width());
    const QStringList clipped = apptest::clippedTexts(page);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
}

// Each text begins with a blank, as the page writes it, and is compared exactly. The bootable
// column marks the volume for which the Rebuild button gives way to the one for a bootable image.
void TestRepairWindow::eligibility_data()
{
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("eligible");
    QTest::addColumn<bool>("bootable");

    QTest::newRow("startup disk") << "Macintosh HD" << " Directory cannot be rebuilt because this is startup disk." << false << true;
    QTest::newRow("disk image") << "Installer" << " Directory cannot be rebuilt because this is disk image." << false << false;
    QTest::newRow("failing disk") << "Old Disk" << " This drive has a hardware problem that can't be repaired." << false << false;
    QTest::newRow("encrypted logical partition")
        << "Vault" << " Directory cannot be rebuilt because this is Encrypted Logical Partition." << false << false;
    QTest::newRow("system partition") << "Boot OS X" << " Directory cannot be rebuilt because this is System Partition." << false << false;
    // Three different gaps lead to this one answer: no output, no identifier, and details without
    // the mount lines. A volume that can't be judged is refused rather than offered.
    const QString unknown = " Directory cannot be rebuilt because the volume's details could not be read.";
    QTest::newRow("details tool says nothing") << "Silent" << unknown << false << false;
    QTest::newRow("identifier unknown") << "Nameless" << unknown << false << false;
    QTest::newRow("mount state unknown") << "Hazy" << unknown << false << false;
    QTest::newRow("eligible") << "Projects" << " Directory is ready to be rebuilt." << true << false;
}

void TestRepairWindow::eligibility()
{
    QFETCH(QString, volume);
    QFETCH(QString, text);
    QFETCH(bool, eligible);
    QFETCH(bool, bootable);

    select(*page, volume);
    QVERIFY(page->m_pCurrentDrive);
    QCOMPARE(page->ui.MeinDriveDesc->text(), text);
    QCOMPARE(textColour(page->ui.MeinDriveDesc), eligible ? QColor(Qt::darkGreen) : QColor(Qt::red));
    QCOMPARE(page->ui.RebuildButton->isEnabled() && page->ui.RebuildButton->isVisible(), eligible);
    // Only the startup volume hides the button. The other refused volumes keep it in view but
    // disabled, which the line above checks.
    QCOMPARE(page->ui.RebuildButton->isHidden(), bootable);
    QCOMPARE(page->ui.CreateBootableDVD->isVisible(), bootable);
    QCOMPARE(page->ui.MainCheck->isVisible(), eligible);
    QCOMPARE(page->ui.MainWarning->isVisible(), !eligible);
    QVERIFY(page->ui.DetailsButton->isVisible());
    // The flags were evaluated and cleared.
    QVERIFY(!bDiskImage && !bDiskFailing && !bDiskSupported && !bApple_Boot_Drive && !bDetailsUnknown);
    // The details text is checked for Projects alone, which is the one eligible row of the table.
    if (eligible)
        QVERIFY(page->ui.DiskAdvanceDetailsLabel->text().contains("Volume Name : Projects"));
}

// The order is the point: a refused volume first, then the startup volume that swaps the buttons,
// and the eligible one last. A flag or button state that outlived its selection would spoil the
// final checks.
void TestRepairWindow::flagsDoNotReachNextSelection()
{
    select(*page, "Installer");
    QVERIFY(!page->ui.RebuildButton->isEnabled());
    select(*page, "Macintosh HD");
    QVERIFY(page->ui.CreateBootableDVD->isVisible());
    select(*page, "Projects");
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    QVERIFY(page->ui.CreateBootableDVD->isHidden());
    QCOMPARE(page->ui.MeinDriveDesc->text(), QString(" Directory is ready to be rebuilt."));
}

// The box column holds what the answerer records for a message box: its two parts joined by " | ".
// Trailing blanks count, since the comparison is exact.
void TestRepairWindow::outcomes_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("lineText");
    QTest::addColumn<bool>("errorLine"); // line 2 (red) or line 3 (dark green)

    QTest::newRow("volume appears OK") << 0 << "The volume appears to be OK. No need to 'Rebuild' directory. | "
                                       << " Directory structure is OK." << false;
    QTest::newRow("not repairable") << 1 << "The Volume is too severely damaged. | Volume's file system is too corrupted. "
                                    << " Failed to rebuild Directory Structure of the disk." << true;
    // Shares its result line with the row above; only the message box tells the two outcomes
    // apart.
    QTest::newRow("verification stopped")
        << 2 << "Volume Information checking is stopped. | The original directory of the Volume is too severely damaged."
        << " Failed to rebuild Directory Structure of the disk." << true;
}

void TestRepairWindow::outcomes()
{
    QFETCH(int, outcome);
    QFETCH(QString, box);
    QFETCH(QString, lineText);
    QFETCH(bool, errorLine);

    select(*page, "Projects");
    // The window as a run leaves it.
    page->ui.RebuildButton->setEnabled(false);
    // Together with the lines around it this sets up a busy window: buttons locked, a step marked,
    // Stop on show and the run flag set. The checks at the end then prove that the outcome undid
    // all of it.
    page->ui.BackButton->setEnabled(false);
    page->ColorGreen();
    page->OnStopButton();
    bProcessStarted = true;

    MessageBoxAnswerer answer(QMessageBox::Ok);
    if (outcome == 0)
        emit m_RebuildThread.VolumeAppearsToBeOK();
    else if (outcome == 1)
        emit m_RebuildThread.NotRepaired(true);
    else
        emit m_RebuildThread.NotVerifyOk();

    // The signal was emitted on the GUI thread, so its slots, message box included, have finished
    // by now and no waiting is needed. Comparing the whole list also rules out a second box.
    QCOMPARE(answer.seen, QStringList{box});
    QLabel *line = errorLine ? page->ui.MainErrors : page->ui.MainErrors_2;
    QCOMPARE(line->text(), lineText);
    QVERIFY(line->isVisible());
    QCOMPARE(textColour(line), errorLine ? QColor(Qt::red) : QColor(Qt::darkGreen));
    QVERIFY((errorLine ? page->ui.MainUnCheck : page->ui.MainCheck_2)->isVisible());
    // Idle again.
    QVERIFY(!bProcessStarted);
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    QVERIFY(page->ui.stopButton->isHidden());
    QVERIFY(page->ui.BackButton->isEnabled());
    // ColorGreen() ran above, so a white mark here shows that the step grid was reset.
    QVERIFY(sameImage(page->ui.label_16, ":/images/img_WhiteState.png"));
}

void TestRepairWindow::stopWaitsForThePass()
{
    // The system's repair of the volume waits at a gate: the pass is inside that step when Stop
    // is answered Yes, and stays there until the window's state has been checked.
    testfix::ToolGate gate(host->root() + "/faketools");
    QFile script(host->root() + "/faketools/diskutil");
    QVERIFY(script.open(QIODevice::ReadOnly));
    QByteArray text = script.readAll();
    script.close();
    // The branch goes in as the first of the case statement, and a shell takes the first pattern
    // that matches. A repairVolume call therefore waits at the gate, while other commands still
    // reach their old branches.
    text.replace("case \"$1\" in\n", "case \"$1\" in\n  repairVolume) " + gate.shellWait() + " ;;\n");
    // Rewriting the file in place keeps its permissions, so the script can still be executed.
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write(text);
    // Closing flushes the text to disk; the tool must be complete before the click below starts a
    // pass that runs it.
    script.close();

    select(*page, "Projects");
    MessageBoxAnswerer answer(QMessageBox::Yes);
    page->ui.RebuildButton->click();
    // Keeps the event loop running until the pass has really entered the held step. A Stop sent
    // earlier would test a different moment.
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached(), 60000);
    QVERIFY(m_RebuildThread.isRunning());
    QVERIFY(!page->ui.RebuildButton->isEnabled());
    QVERIFY(!page->ui.BackButton->isEnabled());

    // Asks the question, which the answerer meets with Yes, and returns while the pass is still
    // held at the gate.
    page->OnStop();
    QVERIFY(bStopFlag);
    // Still running: the window says so and offers no new run.
    QVERIFY(m_RebuildThread.isRunning());
    {
        QVERIFY(page->IsStopping());
        QVERIFY(bProcessStarted);
        // Either hidden or disabled will do; what matters is that no second run can be started
        // while the first is still ending.
        QVERIFY(!(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled()));
        QVERIFY(!page->ui.stopButton->isEnabled());
        QVERIFY(page->ui.MeinDriveDesc->text().contains("Stopping"));
        page->OnRebuild(); // refused while stopping
        page->OnInitialSetting(); // an outcome arriving meanwhile doesn't make the window idle
        // Checked after both calls above: neither a new request nor an early reset may end the
        // stopping state, because the thread is still at work.
        QVERIFY(page->IsStopping());
    }
    // From here the held step can finish and the pass can act on the stop request.
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!m_RebuildThread.isRunning(), 120000);
    // Waited for separately: the thread can have finished before the window has handled the news
    // of it in its own event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!page->IsStopping(), 60000);
    QVERIFY(!bProcessStarted);
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    QVERIFY(page->ui.stopButton->isHidden());
    QVERIFY(page->ui.BackButton->isEnabled());
    QVERIFY(page->ui.treeWidget->isEnabled());
}

void TestRepairWindow::stopQuestionHoldsTheComparisonSheet_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("No: the sheet follows") << false;
    QTest::newRow("Yes: the run is stopped") << true;
}

void TestRepairWindow::stopQuestionHoldsTheComparisonSheet()
{
    // The pass finishes while the Stop question is open: its request for the comparison sheet
    // neither closes the question (which would ignore the answer) nor shows the sheet over it.
    QFETCH(bool, abort);
    // The sheet reads its rebuilt figures from this file, so a header node must exist before
    // ShowDetails is emitted.
    host->writeFile("/var/folders/.CatalogBTree", RepairTestHost::headerNode(2, 129, 4096, 516, 40, 4096 * 2));
    select(*page, "Projects");
    m_pSelectedDrive = page->m_pCurrentDrive;
    // No thread is started. The flag, the selected drive and the Stop button are set by hand to
    // look like a run in progress.
    bProcessStarted = true;
    page->OnStopButton();

    // Starts as false, so the test also fails if the question never appears and the hook below
    // isn't called.
    bool sheetHeld = false;
    MessageBoxAnswerer answer(abort ? QMessageBox::Yes : QMessageBox::No);
    // Called while the question is open, so both signals arrive at exactly the moment under test.
    answer.onBox = [&](QMessageBox *box) {
        emit m_RebuildThread.ShowDetails();
        emit m_RebuildThread.ReplacePageDlg();
        sheetHeld = box->isVisible() && !m_pReplacePage->isVisible();
    };
    // click() returns only once the question has been answered, and a sheet held back until then
    // has been shown or dropped.
    page->ui.stopButton->click();
    QCOMPARE(answer.seen.size(), 1);
    QVERIFY(sheetHeld);
    QCOMPARE(m_pReplacePage->isVisible(), !abort);
    // After No the run goes on with the sheet, so the flag stays set; after Yes it is cleared.
    QCOMPARE(bProcessStarted, !abort);
    if (abort) {
        QCOMPARE(page->ui.MeinDriveDesc->text(), QString("Status: Stopped"));
        QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    }
}

void TestRepairWindow::stepBarsOnlyMoveForward()
{
    // Reports that restart within a step leave the bar where it is; the busy first bar becomes
    // a 0 to 100 bar at its first value.
    page->OnProgressBar();
    // In Qt a bar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    QCOMPARE(page->ui.progressBar->maximum(), 0);
    page->OnProgressBar_1(100);
    QCOMPARE(page->ui.progressBar->maximum(), 100);
    QCOMPARE(page->ui.progressBar->value(), 100);
    for (double v : {10.0, 55.5, 20.0, 0.0, 60.0})
        page->OnProgressBar_5(v);
    QCOMPARE(page->ui.progressBar_5->value(), 60);
    page->OnInitialSetting(); // a new run starts from empty bars
    QCOMPARE(page->ui.progressBar_5->value(), 0);
}

void TestRepairWindow::writeBackClosesOpenMessageBoxes()
{
    // Before the job reports the write-back's outcome, the message boxes open in the program
    // are closed (here a job without a volume, which writes nothing and fails).
    QMessageBox box(QMessageBox::Information, QString(), "left open");
    // show() rather than exec(): the box stays open while the test continues, so the job is what
    // has to close it.
    box.show();
    QVERIFY(m_PermissionsThread.SetDestinationPathSettings(nullptr, 7));
    // Polled, because the job runs in its own thread and the box can only be closed while this
    // thread handles events.
    QTRY_VERIFY_WITH_TIMEOUT(!box.isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_pRebuildFailed->isVisible(), 20000);
    // The job's thread must be over before cleanup() deletes the page and the host.
    QVERIFY(m_PermissionsThread.wait(20000));
    // The dialog is global and cleanup() doesn't touch it, so it would still be open in the next
    // test.
    m_pRebuildFailed->hide();
}

void TestRepairWindow::comparisonFigures_data()
{
    QTest::addColumn<QByteArray>("rebuilt");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<uint>("blockSize");
    QTest::addColumn<uint>("rebuiltFolders");
    QTest::addColumn<QString>("redLabels"); // value labels of the rebuilt column expected red

    // The saved state the other rows depart from: depth 2 as first argument and 40 free nodes as
    // last. The rows below change one or two arguments and name the labels that must turn red for
    // it.
    const QByteArray base = RepairTestHost::headerNode(2, 129, 4096, 516, 40);
    QTest::newRow("identical") << base << base << 4096u << 25u << "";
    // Both columns show the same block size here, so the red comes from the value itself: 512 and
    // 8192 are marked, 4096 is not.
    QTest::newRow("block size 512") << base << base << 512u << 25u << "label_39";
    QTest::newRow("block size 8192") << base << base << 8192u << 25u << "label_39";
    // Depth and free nodes are judged in one direction. Depth 1 against 2 and 41 free nodes
    // against 40 stay green, while depth 3 and 39 free nodes in the next row turn red.
    QTest::newRow("shallower, more free") << RepairTestHost::headerNode(1, 129, 4096, 516, 41) << base << 4096u << 25u << "";
    QTest::newRow("deeper, fewer free") << RepairTestHost::headerNode(3, 129, 4096, 516, 39) << base << 4096u << 25u << "label_41,label_44";
    QTest::newRow("one folder missing") << base << base << 4096u << 24u << "label_42";
    QTest::newRow("leaves and key size differ") << RepairTestHost::headerNode(2, 128, 4096, 10, 40) << base << 4096u << 25u
                                                << "label_45,label_46";
    // With nothing saved to compare with, four labels turn red, but label_44, the free nodes,
    // where more is better, stays green.
    QTest::newRow("no saved header node") << base << QByteArray() << 4096u << 25u << "label_41,label_40,label_45,label_46";
}

void TestRepairWindow::comparisonFigures()
{
    QFETCH(QByteArray, rebuilt);
    QFETCH(QByteArray, saved);
    QFETCH(uint, blockSize);
    QFETCH(uint, rebuiltFolders);
    QFETCH(QString, redLabels);

    host->writeFile("/var/folders/.CatalogBTree", rebuilt);
    if (!saved.isEmpty())
        host->writeFile("/var/tmp/.KZTTemp/.CatalogHeaderInfo", saved);
    // vib supplies the figures of the volume as it was, the plain globals those of the rebuild.
    // Only the folder count varies: 24 against 25 is the missing folder.
    vib.folderCount = 25;
    vib.fileCount = 104;
    vib.blockSize = blockSize;
    folderCount = rebuiltFolders;
    fileCount = 104;
    select(*page, "Projects");
    // The sheet works from this global, not from the page's current drive; as no run is started
    // here, the test sets it.
    m_pSelectedDrive = page->m_pCurrentDrive;
    m_pReplacePage->ShowDetail();

    Ui_ReplaceDlg &ui = m_pReplacePage->ui;
    QCOMPARE(ui.label_29->text(), QString("Projects"));
    QCOMPARE(ui.label_31->text(), QString("25"));
    QCOMPARE(ui.label_33->text(), QString::number(blockSize));
    QCOMPARE(ui.label_39->text(), QString::number(blockSize));
    QCOMPARE(ui.label_42->text(), QString::number(rebuiltFolders));
    // In an HFS+ header node a 14-byte descriptor comes first and the tree depth follows as a
    // big-endian 16-bit number, so the base node gives 2.
    QCOMPARE(ui.label_41->text(), QString::number(qFromBigEndian<quint16>(rebuilt.constData() + 14)));
    // Empty parts are skipped, so an empty column means that no label is expected to be red.
    const QStringList red = redLabels.split(',', Qt::SkipEmptyParts);
    // All eight labels are checked in every row, so one that turns red without being listed fails
    // the test as well.
    for (QLabel *l : {ui.label_42, ui.label_43, ui.label_39, ui.label_41, ui.label_40, ui.label_45, ui.label_46, ui.label_44}) {
        const QColor expected = red.contains(l->objectName()) ? QColor(255, 0, 0) : QColor(0, 128, 0);
        QVERIFY2(textColour(l) == expected, qPrintable(l->objectName()));
    }
}

// Replace needs three things at once: the engine's approval and both image files. Each row after
// the first takes away just one of them.
void TestRepairWindow::replaceOfferedOnlyForCheckedImages_data()
{
    QTest::addColumn<bool>("engineReady");
    QTest::addColumn<bool>("catalogImage");
    QTest::addColumn<bool>("extentsImage");
    QTest::addColumn<bool>("offered");

    QTest::newRow("checked images") << true << true << true << true;
    QTest::newRow("engine refused them") << false << true << true << false;
    QTest::newRow("no catalog image") << true << false << true << false;
    QTest::newRow("no extents image") << true << true << false << false;
}

void TestRepairWindow::replaceOfferedOnlyForCheckedImages()
{
    QFETCH(bool, engineReady);
    QFETCH(bool, catalogImage);
    QFETCH(bool, extentsImage);
    QFETCH(bool, offered);

    // A missing image is played by not writing its file; init() has built a new host for this row.
    if (catalogImage)
        host->writeFile("/var/folders/.CatalogBTree", RepairTestHost::headerNode(2, 129, 4096, 516, 40, 4096 * 4));
    if (extentsImage)
        host->writeFile("/var/folders/.ExtentBTree", RepairTestHost::headerNode(0, 0, 4096, 10, 3, 4096 * 4));
    g_rebuildResult.imagesReady = engineReady;
    select(*page, "Projects");
    m_pSelectedDrive = page->m_pCurrentDrive;
    m_pReplacePage->ShowDetail();
    QCOMPARE(m_pReplacePage->ui.btn_Replace->isEnabled(), offered);
    // Whatever is missing, the sheet must still offer a way out.
    QVERIFY(m_pReplacePage->ui.btn_Close->isEnabled());
}

void TestRepairWindow::cancelReturnsToIdleAndCleansUp()
{
    for (const QString &f : kRunFiles)
        host->writeFile(f, "x");
    // Must come after the loop, because it replaces the one-letter dummy with a header node the
    // sheet can read.
    host->writeFile("/var/folders/.CatalogBTree", RepairTestHost::headerNode(2, 129, 4096, 516, 40, 4096 * 2));
    g_rebuildResult.imagesReady = true;
    CatalogHeaderInfo = true;
    // Any value other than 0 will do; the check for 0 at the end shows that the cancel reset it.
    fileCount = 7;
    select(*page, "Projects");
    m_pSelectedDrive = page->m_pCurrentDrive;
    bProcessStarted = true;
    page->OnStopButton();
    // Figures first, then the sheet, the order in which both signals are emitted in this file.
    emit m_RebuildThread.ShowDetails();
    emit m_RebuildThread.ReplacePageDlg();
    QVERIFY(m_pReplacePage->isVisible());

    {   // No leaves everything as it is.
        // The inner scope ends this answerer before the one that says Yes is created, so the two
        // never compete for a box.
        MessageBoxAnswerer answer(QMessageBox::No);
        m_pReplacePage->ui.btn_Close->click();
        QCOMPARE(answer.seen.size(), 1);
    }
    QVERIFY(m_pReplacePage->isVisible());
    QVERIFY(host->exists("/var/folders/.CatalogBTree"));

    MessageBoxAnswerer answer(QMessageBox::Yes);
    m_pReplacePage->ui.btn_Close->click();
    // The whole list is compared: a single question, with the same wording as the Stop button's.
    QCOMPARE(answer.seen, QStringList{"Process cannot be resumed from the current stage. | Do you want to abort the current process?"});
    QVERIFY(!m_pReplacePage->isVisible());
    QCOMPARE(page->ui.MainErrors_4->text(), QString(" Process aborted by user."));
    QCOMPARE(textColour(page->ui.MainErrors_4), QColor(Qt::red));
    QVERIFY(page->ui.MainUnCheck_4->isVisible());
    QVERIFY(sameImage(page->ui.label_19, ":/images/img_RedState.png"));
    QVERIFY(!bProcessStarted);
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    for (const QString &f : kRunFiles)
        QVERIFY2(!host->exists(f), qPrintable(f));
    QVERIFY(!CatalogHeaderInfo);
    QCOMPARE(fileCount, 0u);
    QVERIFY(moreDetailsShow(*page, "Projects")); // its file went with the others: asked again
}

void TestRepairWindow::resultDialogs()
{
    select(*page, "Projects");
    m_pSelectedDrive = page->m_pCurrentDrive;

    // Failure first, closed with Escape: no outcome line.
    bProcessStarted = true;
    // Planted so that its absence below shows that a failed run also removes its files.
    host->writeFile("/var/folders/.ExtentBTree", "x");
    emit m_PermissionsThread.ProcessFailed();
    // Visible straight after the emit, so the dialog is modal without blocking the code that opens
    // it.
    QVERIFY(m_pRebuildFailed->isVisible());
    QVERIFY(m_pRebuildFailed->isModal());
    QVERIFY(m_pRebuildFailed->ui.label->text().startsWith("'Projects'\n\n Volume is severely corrupted."));
    QVERIFY(!bProcessStarted); // the window is idle behind the dialog
    QVERIFY(!host->exists("/var/folders/.ExtentBTree"));
    QTest::keyClick(m_pRebuildFailed, Qt::Key_Escape);
    QVERIFY(!m_pRebuildFailed->isVisible());
    // Only OK writes the outcome line. Escape closes the dialog and leaves the line hidden, which
    // the second round below contrasts with.
    QVERIFY(page->ui.MainErrors_5->isHidden());

    emit m_PermissionsThread.ProcessFailed();
    m_pRebuildFailed->ui.OkButton->click();
    QVERIFY(!m_pRebuildFailed->isVisible());
    QCOMPARE(page->ui.MainErrors_5->text(), QString(" Rebuilding failed."));
    QCOMPARE(textColour(page->ui.MainErrors_5), QColor(Qt::red));
    // The tick and the cross belong to the same line, so just one of them may show. The success
    // case below, run after this one, checks that they change places.
    QVERIFY(page->ui.MainUnCheck_5->isVisible() && page->ui.MainCheck_5->isHidden());

    // Success, closed with OK.
    bProcessStarted = true;
    emit m_PermissionsThread.ProcessSuccess();
    QVERIFY(m_pRebuildComplete->isVisible());
    QCOMPARE(m_pRebuildComplete->ui.label->text(), QString("'Projects'\n\n Repair Process Successful."));
    QCOMPARE(textColour(m_pRebuildComplete->ui.label), QColor(0, 128, 0));
    QVERIFY(!bProcessStarted);
    m_pRebuildComplete->ui.OkButton->click();
    QVERIFY(!m_pRebuildComplete->isVisible());
    QCOMPARE(page->ui.MainErrors_5->text(), QString(" Rebuilding successful."));
    QCOMPARE(textColour(page->ui.MainErrors_5), QColor(Qt::black));
    QVERIFY(page->ui.MainCheck_5->isVisible() && page->ui.MainUnCheck_5->isHidden());
    QVERIFY(moreDetailsShow(*page, "Projects"));
}

void TestRepairWindow::volumeNameIsShownAsText()
{
    // A volume's name comes from the disk: markup in it is shown as it is, never interpreted
    // (which would also fold the details onto one line).
    auto shownText = [](QLabel *label) {
        // text() would return the string as it was set, tags included, however it is drawn. The
        // accessible name of a label with rich text is its plain text, so interpreted tags would
        // be missing from it.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(label);
        return a ? a->text(QAccessible::Name) : QString();
    };
    host->addVolume("<u>Tagged</u>", "disk1s11", RepairTestHost::infoText("disk1s11", "<u>Tagged</u>", false));
    page->ShowVolume();
    select(*page, "<u>Tagged</u>");
    // The line break after the name is part of the check, since text treated as markup would lose
    // it.
    QVERIFY2(shownText(page->ui.DiskAdvanceDetailsLabel).contains("Volume Name : <u>Tagged</u>\n"),
             qPrintable(shownText(page->ui.DiskAdvanceDetailsLabel)));

    m_pSelectedDrive = page->m_pCurrentDrive;
    bProcessStarted = true;
    emit m_PermissionsThread.ProcessSuccess();
    QVERIFY2(shownText(m_pRebuildComplete->ui.label).startsWith("'<u>Tagged</u>'\n\n"),
             qPrintable(shownText(m_pRebuildComplete->ui.label)));
    // The result dialogs are global, so each is hidden here before the next is opened or the test
    // ends.
    m_pRebuildComplete->hide();
    emit m_PermissionsThread.ProcessFailed();
    QVERIFY2(shownText(m_pRebuildFailed->ui.label).startsWith("'<u>Tagged</u>'\n\n"),
             qPrintable(shownText(m_pRebuildFailed->ui.label)));
    m_pRebuildFailed->hide();
}

// Qt dialogs close on Escape by default. The repair window and the sheet must not, unlike the
// result dialogs, which resultDialogs() closes that way.
void TestRepairWindow::escapeIsIgnored()
{
    QTest::keyClick(page, Qt::Key_Escape);
    QVERIFY(page->isVisible());
    m_pReplacePage->show();
    QTest::keyClick(m_pReplacePage, Qt::Key_Escape);
    QVERIFY(m_pReplacePage->isVisible());
}

void TestRepairWindow::sheetHeadingIsNotClipped()
{
    // The heading's first line (16-pixel bold) must fit its label whole, descenders included;
    // the empty paragraphs after it may be cut.
    QLabel *heading = m_pReplacePage->ui.label;
    QFont bold = heading->font();
    bold.setPixelSize(16);
    bold.setWeight(QFont::DemiBold);
    QVERIFY2(QFontMetrics(bold).height() <= heading->height(),
             qPrintable(QString("%1 > %2").arg(QFontMetrics(bold).height()).arg(heading->height())));
    // The label may not be made taller at the expense of the first value below it.
    QVERIFY(heading->geometry().bottom() < m_pReplacePage->ui.label_29->y());
}

void TestRepairWindow::idleLayoutKeepsLowerRowInPlace()
{
    // Before any selection every result line is hidden: the details panel must still stand at
    // the left edge and the description span the rest of the row, with Rebuild at its right.
    page->resize(889, 611);
    // Lets the layout settle at the new size; geometry read before that would be the old one.
    QApplication::processEvents();
    QCOMPARE(page->ui.treeWidgetDown->x(), 0);
    // What the details panel leaves free in the row. Hidden widgets take no part in a Qt layout,
    // so without care the description could shrink while the result lines are hidden.
    const int rightPart = page->width() - page->ui.treeWidgetDown->width();
    QVERIFY2(page->ui.lbl_Desc->width() > rightPart / 2, qPrintable(QString::number(page->ui.lbl_Desc->width())));
    const QRect rebuild = page->ui.RebuildButton->geometry();
    QVERIFY2(rebuild.right() > page->width() - 40, qPrintable(QString::number(rebuild.right())));
}

void TestRepairWindow::layoutHoldsAndSpareHeightGoesToTheList()
{
    // Handles pending events first so that the layout is up to date, then returns the rectangles
    // in a fixed order. The checks below rely on it: index 0 is the volume list and index 2 the
    // details panel.
    auto place = [&] {
        QApplication::processEvents();
        return QList<QRect>{page->ui.treeWidget->geometry(), page->ui.label_11->geometry(),
                            page->ui.treeWidgetDown->geometry(), page->ui.lbl_Desc->geometry(),
                            page->ui.RebuildButton->geometry()};
    };
    page->resize(889, 611);
    select(*page, "Projects");
    const QList<QRect> idle = place();
    showEveryResultLine(*page);
    // Showing all the result lines must not move or resize any of the five widgets.
    QCOMPARE(place(), idle);
    // The result lines stand one under the other, each the full height of its marks.
    const QList<QLabel *> texts = {page->ui.MeinDriveDesc, page->ui.MainErrors,   page->ui.MainErrors_2,
                                   page->ui.MainErrors_3,  page->ui.MainErrors_4, page->ui.MainErrors_5};
    // 21 pixels is the height of the marks checked below, so lines any closer would make
    // neighbouring marks overlap.
    for (int i = 1; i < texts.size(); ++i)
        QVERIFY2(texts[i]->y() - texts[i - 1]->y() >= 21, qPrintable(texts[i]->objectName()));
    for (QLabel *mark : {page->ui.MainUnCheck, page->ui.MainCheck_2, page->ui.MainCheck_3, page->ui.MainUnCheck_4,
                         page->ui.MainCheck_5})
        QCOMPARE(mark->size(), QSize(20, 21));
    // Back hides the window and resets its lines; shown again, the list must have its first
    // geometry.
    page->OnBack();
    page->show();
    QCOMPARE(place().value(0), idle.value(0));

    // A larger window gives its height to the volume list; the lower row keeps its own.
    page->resize(1280, 900);
    const QList<QRect> large = place();
    const int lowerGain = large[2].height() - idle[2].height(); // at most up to its natural height
    QVERIFY2(lowerGain >= 0 && lowerGain <= 20, qPrintable(QString::number(lowerGain)));
    // The window grows by 289 pixels. If the lower row takes 10 of them, the list must have gained
    // exactly 279, so no height goes anywhere else.
    QCOMPARE(large[0].height() - idle[0].height(), (900 - 611) - lowerGain);
    page->resize(889, 611);
}

void TestRepairWindow::noTextIsClipped()
{
    for (const QSize size : {QSize(889, 611), QSize(1280, 900)}) {
        page->resize(size);
        select(*page, "Projects");
        QApplication::processEvents();
        QStringList clipped = apptest::clippedTexts(page);
        // The startup volume shows another button and another message than Projects, so its texts
        // are measured as a state of their own.
        select(*page, "Macintosh HD");
        QApplication::processEvents();
        clipped += apptest::clippedTexts(page);
        // The third state is a busy window, with Stop on show and every result line filled.
        page->OnStopButton();
        showEveryResultLine(*page);
        QApplication::processEvents();
        clipped += apptest::clippedTexts(page);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("\n")));
    }
    select(*page, "Projects");
    m_pSelectedDrive = page->m_pCurrentDrive;
    // Fills in the figures before the sheet is measured, as empty labels couldn't be clipped.
    m_pReplacePage->ShowDetail();
    m_pReplacePage->show();
    QApplication::processEvents();
    const QStringList sheet = apptest::clippedTexts(m_pReplacePage);
    QVERIFY2(sheet.isEmpty(), qPrintable(sheet.join("\n")));
}

void TestRepairWindow::reloadAnimationLeavesTheMessageFree()
{
    // The animation floats over the list, above the message's last line, whatever the list's
    // height.
    for (const QSize size : {QSize(889, 611), QSize(1280, 900), QSize(889, 611)}) {
        // The first size comes back as the third, so the animation must also follow the list when
        // it shrinks again.
        page->resize(size);
        page->OnWidgetDisable();
        QApplication::processEvents();
        QLabel *message = page->ui.LoadingLabel;
        const QFontMetrics fm(message->font());
        // Works out where the label draws its text, using the label's own alignment and word wrap,
        // since the text fills only part of it.
        const QRect text = fm.boundingRect(message->contentsRect(), int(message->alignment()) | Qt::TextWordWrap,
                                           message->text());
        // QRect::bottom() is one less than top plus height, hence the + 1. A text from 100 to 179
        // with lines of 16 pixels has its last line starting at 164. The result is mapped to the
        // page, whose coordinates the animation's geometry uses.
        const int lastLineTop = message->mapTo(page, QPoint(0, text.bottom() + 1 - fm.lineSpacing())).y();
        const QRect animation = page->ui.ProgressLabel->geometry();
        QVERIFY2(animation.bottom() < lastLineTop, qPrintable(QString("%1 >= %2").arg(animation.bottom()).arg(lastLineTop)));
        QVERIFY(page->ui.treeWidget->geometry().contains(animation));
        // Ends the reload state, so the next size starts from an ordinary list.
        page->OnLoadingDrive();
    }
}

void TestRepairWindow::reloadAndBack()
{
    select(*page, "Projects");
    QVERIFY(page->m_pCurrentDrive);
    // The first of the three steps of a reload: the page lets go of its rows and current drive
    // before the records are freed, LoadStart() follows, and OnLoadingDrive() fills the list
    // again.
    page->OnWidgetDisable();
    QCOMPARE(page->ui.treeWidget->topLevelItemCount(), 0);
    QVERIFY(!page->m_pCurrentDrive); // the list records are about to be freed
    QVERIFY(!page->ui.RebuildButton->isEnabled() && !page->ui.BackButton->isEnabled());
    QVERIFY(page->ui.LoadingLabel->isVisible());
    QCOMPARE(page->ui.LoadingLabel->text(), QString("\n\n\n\nRefreshing Drive list.."));
    page->LoadStart();
    page->OnLoadingDrive();
    QVERIFY(page->ui.treeWidget->topLevelItemCount() > 0);
    QVERIFY(page->ui.treeWidget->selectedItems().isEmpty());
    // The button is back in view, but since the selection didn't survive the reload it stays
    // disabled.
    QVERIFY(page->ui.RebuildButton->isVisible() && !page->ui.RebuildButton->isEnabled());
    QVERIFY(page->ui.BackButton->isEnabled());
    QVERIFY(page->ui.LoadingLabel->isHidden() && page->ui.ProgressLabel->isHidden());
    QVERIFY(page->ui.MeinDriveDesc->text().isEmpty());

    select(*page, "Projects");
    // A marked step and a bar at 40 give Back something to clear; the checks below look for both.
    page->ColorGreen2();
    page->OnProgressBar_2(40);
    // Must be set up before the click, because a spy counts only the signals emitted after its
    // creation.
    QSignalSpy back(page, &RebuildPage::OnGoBack);
    page->ui.BackButton->click();
    QCOMPARE(back.count(), 1);
    QVERIFY(!page->isVisible());
    QVERIFY(page->ui.MainErrors->text().isEmpty() && page->ui.MainErrors->isHidden());
    QCOMPARE(page->ui.progressBar_2->value(), 0);
    QVERIFY(sameImage(page->ui.label_17, ":/images/img_WhiteState.png"));
    QVERIFY(page->ui.MeinDriveDesc->text().isEmpty());
    QVERIFY(!page->ui.RebuildButton->isEnabled());
}

void TestRepairWindow::reloadAnnouncedWhileListFills()
{
    // The list fills with events running: a reload announced meanwhile (here during Back) stops
    // the filling, so no row is left pointing at the records the reload frees.
    select(*page, "Projects");
    QVERIFY(page->m_pCurrentDrive);
    // Queued rather than called, so that it runs inside Back, when the filling of the list first
    // handles events.
    QMetaObject::invokeMethod(page, &RebuildPage::OnWidgetDisable, Qt::QueuedConnection);
    page->ui.BackButton->click();
    QCOMPARE(page->ui.treeWidget->topLevelItemCount(), 0);
    QVERIFY(!page->m_pCurrentDrive);
    QVERIFY(!page->ui.BackButton->isEnabled());
    // Completes the announced reload, after which the rows and the Back button return.
    page->OnLoadingDrive();
    QVERIFY(page->ui.treeWidget->topLevelItemCount() > 0);
    QVERIFY(page->ui.BackButton->isEnabled());
}

void TestRepairWindow::startupVolumeOffersBootableImage()
{
    select(*page, "Macintosh HD");
    const int before = page->findChildren<QWidget *>().size();
    page->ui.CreateBootableDVD->click();
    QWidget *bootable = nullptr;
    // Found by its class name, so the test needs no header of that class.
    for (QWidget *w : page->findChildren<QWidget *>())
        if (w->inherits("QCreateBootable"))
            bootable = w;
    // The count has grown, so the click created the widget; it didn't merely show one that was
    // there before.
    QVERIFY(page->findChildren<QWidget *>().size() > before);
    QVERIFY(bootable);
    QVERIFY(bootable->isVisible());
    // A sheet of the repair window: it blocks that window and opens at its top edge, centred.
    QVERIFY(bootable->isWindow());
    QCOMPARE(bootable->windowModality(), Qt::WindowModal);
    QCOMPARE(bootable->geometry().top(), page->geometry().top());
    // QRect::center() rounds to whole pixels, so an odd and an even width can differ by one even
    // when both are centred.
    QVERIFY(qAbs(bootable->geometry().center().x() - page->geometry().center().x()) <= 1);
    bootable->close();
}

// Supplies main() with the application object and runs the private slots in the order of their
// declaration, with init() and cleanup() around each data row. The moc include below is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestRepairWindow)
#include "tst_repairwindow.moc"
