// The repair window under load: a rebuild of the 100,000-file volume (every catalog index node
// zeroed) on the stand-in host, watched from the window's side. The engine's reports reach the
// window at a bounded rate, so the window never falls behind the engine: its progress reports
// are counted, and so are the reports queued ahead of a Stop press. A confirmed Stop ends the run
// as stopped and leaves the volume byte for byte as it was; a whole run then repairs it.
#include "MessageBoxAnswerer.h"
#include "RepairTestHost.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "ReplacePage.h"

#include "DriveInfo.h"
#include "HostDescription.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "RebuildThread.h"
#include "TestFixtures.h"

#include <QCryptographicHash>
#include <QSemaphore>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtTest>

namespace {

// A run sends a few hundred reports at most, whatever the volume's size: about a hundred a bar
// and a hundred for the folder being ordered. One report per record would be hundreds of
// thousands here.
constexpr int kReportBound = 400;

QByteArray fileHash(const QString &path) {
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        return {};
    return h.result();
}

// Counts, on the GUI thread, every report of the rebuild thread as the window receives it.
class ReportCounter : public QObject {
  public:
    ReportCounter() {
        RebuildThread *t = &m_RebuildThread;
        auto count = [this] { ++reports; };
        for (auto signal : {&RebuildThread::SetValue0, &RebuildThread::SetValue, &RebuildThread::SetValue1,
                            &RebuildThread::SetValue2})
            connect(t, signal, this, count);
        for (auto signal :
             {&RebuildThread::ScanCatalogFile, &RebuildThread::ShowIDLabel, &RebuildThread::HideIDLabel,
              &RebuildThread::ColorChangeG2, &RebuildThread::ColorChangeY, &RebuildThread::ColorChangeG3,
              &RebuildThread::ColorChangeY2, &RebuildThread::ColorChangeG4,
              &RebuildThread::OnMaxCreateCatalogProgressBar})
            connect(t, signal, this, count);
        connect(t, &RebuildThread::ScanFileID, this, count);
        connect(t, &RebuildThread::SetValue, this, [this] { ++scanReports; });
        PermissionsThread *job = &m_PermissionsThread;
        for (auto signal : {&PermissionsThread::SetValue2, &PermissionsThread::SetValue3})
            connect(job, signal, this, [this] { ++writeReports; });
    }
    int reports = 0;
    int scanReports = 0;
    int writeReports = 0;
};

} // namespace

class TestRepairLoad : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void stopDuringTheScan();
    void stopJustBeforeTheSheet();
    void progressReportsAreBounded();

  private:
    // Clicks the volume and Rebuild; false (with a failure recorded) when it is not offered.
    bool startRebuild();

    RepairTestHost *host = nullptr;
    RebuildPage *page = nullptr;
    QString image;
};

void TestRepairLoad::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    host = new RepairTestHost;
    if (!host->useStandInTools())
        QSKIP("the stand-in tools are not built (KESTRUNE_BIN_DIR/hosttools)");
    QDir().mkpath(host->root() + "/images");
    image = testfix::decompressImage("damaged/big100k-catalog-index-nodes", host->root() + "/images");
    QVERIFY(!image.isEmpty());

    // The volume image is the whole disk (no partition map), as an attached bare volume image.
    kplatform::HostDescription hd;
    kplatform::HostDisk d;
    d.bsdName = "disk1";
    d.backingFile = "images/" + QFileInfo(image).fileName();
    d.registryName = d.mediaName = "Kestrune Test Media";
    d.volumes.insert("disk1", kplatform::HostVolume());
    hd.disks << d;
    QString error;
    QVERIFY2(hd.save(&error), qPrintable(error));
}

void TestRepairLoad::cleanupTestCase() {
    delete host;
    host = nullptr;
}

void TestRepairLoad::init() {
    host->clearDrives();
    host->addDisk("Kestrune Test Media");
    DriveInfo *v = host->addVolume("big100k", "disk1", QByteArray());
    qstrncpy(v->devicePath, "/dev/rdisk1", sizeof v->devicePath);
    v->startSector = 0;
    v->sectorCount = quint64(QFileInfo(image).size()) / 512;
    v->fileSystemKind = kFsHfsPlus;
    page = new RebuildPage(nullptr);
    page->show();
}

void TestRepairLoad::cleanup() {
    m_RebuildThread.wait(120000);
    m_PermissionsThread.wait(120000);
    if (m_pReplacePage)
        m_pReplacePage->hide();
    delete page;
    page = nullptr;
    m_pSelectedDrive = nullptr;
    host->clearDrives();
}

bool TestRepairLoad::startRebuild() {
    QTreeWidget *tree = page->ui.treeWidget;
    QTreeWidgetItem *item = tree->topLevelItemCount() ? tree->topLevelItem(0) : nullptr;
    if (!item) {
        QTest::qFail("the volume is not listed", __FILE__, __LINE__);
        return false;
    }
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
    if (!page->ui.RebuildButton->isEnabled()) {
        QTest::qFail(qPrintable("not offered for a rebuild: " + page->ui.MeinDriveDesc->text()), __FILE__,
                     __LINE__);
        return false;
    }
    QTest::mouseClick(page->ui.RebuildButton, Qt::LeftButton);
    return true;
}

void TestRepairLoad::progressReportsAreBounded() {
    ReportCounter counter;
    MessageBoxAnswerer answers(QMessageBox::Yes);
    if (!startRebuild())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(m_pReplacePage->isVisible() || !answers.seen.isEmpty(), 600000);
    QVERIFY2(m_pReplacePage->isVisible(), qPrintable(answers.seen.join(" / ")));
    QVERIFY2(counter.reports <= kReportBound, qPrintable(QString::number(counter.reports)));
    QVERIFY(counter.scanReports > 1); // the scan's bar did move along the way
    // The bars only moved forward and stand where the pass left them.
    QCOMPARE(page->ui.progressBar_2->value(), 100);
    QCOMPARE(page->ui.progressBar_3->value(), 100);

    // The write-back of the whole catalog reports at the same bounded rate.
    QTest::mouseClick(m_pReplacePage->ui.btn_Replace, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_pRebuildComplete->isVisible() || m_pRebuildFailed->isVisible(), 600000);
    QVERIFY2(m_pRebuildComplete->isVisible(), qPrintable(m_pRebuildFailed->ui.label->text()));
    QVERIFY(counter.writeReports > 2);
    QVERIFY2(counter.writeReports <= kReportBound, qPrintable(QString::number(counter.writeReports)));
    QTest::mouseClick(m_pRebuildComplete->ui.OkButton, Qt::LeftButton);
    QVERIFY(!bProcessStarted);
}

void TestRepairLoad::stopDuringTheScan() {
    const QByteArray before = fileHash(image);
    QVERIFY(!before.isEmpty());
    ReportCounter counter;

    // As soon as the scan reports, a Stop press is queued behind whatever reports are pending;
    // the question must come up before more than a bounded number of them are handled.
    int atPress = -1, atQuestion = -1;
    QMetaObject::Connection press = connect(&m_RebuildThread, &RebuildThread::SetValue, page, [&] {
        if (atPress >= 0)
            return;
        atPress = counter.reports;
        QMetaObject::invokeMethod(page->ui.stopButton, &QAbstractButton::click, Qt::QueuedConnection);
    });
    MessageBoxAnswerer answer(QMessageBox::Yes);
    answer.onBox = [&](QMessageBox *) {
        if (atQuestion < 0)
            atQuestion = counter.reports;
    };

    if (!startRebuild())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(atQuestion >= 0, 600000);
    disconnect(press);
    QVERIFY2(atQuestion - atPress <= kReportBound, qPrintable(QString::number(atQuestion - atPress)));
    QCOMPARE(answer.seen.value(0), QString("Process cannot be resumed from the current stage. | "
                                            "Do you want to abort the current process?"));

    // The pass ends at its next test of the stop request; the window says it has stopped.
    QTRY_VERIFY_WITH_TIMEOUT(!m_RebuildThread.isRunning() && !page->IsStopping(), 120000);
    QCoreApplication::processEvents();
    QCOMPARE(answer.seen.size(), 1);
    QCOMPARE(page->ui.MeinDriveDesc->text(), QString("Status: Stopped"));
    QVERIFY(!m_pReplacePage->isVisible());
    QVERIFY(!bProcessStarted);
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    QVERIFY(fileHash(image) == before);
}

// The pass held right before the comparison sheet is asked for: Stop, confirmed, ends it as
// stopped, with no sheet and the volume byte for byte as it was (the planted block put back).
void TestRepairLoad::stopJustBeforeTheSheet() {
    const QByteArray before = fileHash(image);
    QVERIFY(!before.isEmpty());
    QSemaphore reached, proceed;
    RebuildThread::SetBeforeSheetHook([&] {
        reached.release();
        proceed.acquire();
    });
    MessageBoxAnswerer answer(QMessageBox::Yes);
    if (!startRebuild()) {
        RebuildThread::SetBeforeSheetHook({});
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(reached.available() == 1, 600000);
    QTest::mouseClick(page->ui.stopButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!answer.seen.isEmpty(), 60000);
    proceed.release();
    QTRY_VERIFY_WITH_TIMEOUT(!m_RebuildThread.isRunning() && !page->IsStopping(), 120000);
    RebuildThread::SetBeforeSheetHook({});
    QCoreApplication::processEvents();
    QCOMPARE(answer.seen.size(), 1);
    QCOMPARE(page->ui.MeinDriveDesc->text(), QString("Status: Stopped"));
    QVERIFY(!m_pReplacePage || !m_pReplacePage->isVisible());
    QVERIFY(!bProcessStarted);
    QVERIFY(fileHash(image) == before);
}

QTEST_MAIN(TestRepairLoad)
#include "tst_repairload.moc"
