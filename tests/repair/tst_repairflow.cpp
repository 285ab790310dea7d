// The Repair Volume road as a user walks it, on a stand-in host whose disk carries a damaged
// volume (the plain volume with its catalog B-tree header node zeroed, in partition 2 of a GPT
// disk): pick the volume, Rebuild, compare on the sheet, Replace, OK on the success dialog -
// pressing the real buttons. The result is judged by the stand-in verifier, the host
// description (mounted again), the test-only reader and the independent reader. Cancel on the
// sheet must leave the volume as it was. The same road on the demo host's plain HFS volume ends
// the same way.
#include "MessageBoxAnswerer.h"
#include "RepairTestHost.h"

#include "RebuildComplete.h"
#include "RebuildFailed.h"
#include "RebuildPage.h"
#include "ReplacePage.h"

#include "DriveInfo.h"
#include "GetVolume.h"
#include "HfsCheck.h"
#include "HfsTestReader.h"
#include "HostDescription.h"
#include "PermissionsThread.h"
#include "ProcessState.h"
#include "RebuildThread.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtTest>

namespace {

const qint64 kPartStart = 18432LL * 512; // partition 2 of disks/disk-gpt
const qint64 kPartBytes = 32768LL * 512;

QByteArray readRange(const QString &path, qint64 offset, qint64 length)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return {};
    return f.read(length);
}

} // namespace

class TestRepairFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();
    void rebuildReplaceAndMount();
    void cancelLeavesVolumeAsItWas();
    void classicVolumeOnDemoHost();

private:
    // Runs the road up to the comparison sheet; false (with a failure recorded) if it stops.
    bool rebuildToComparison(MessageBoxAnswerer &answers);
    QString volumeImage() const;

    RepairTestHost *host = nullptr;
    RebuildPage *page = nullptr;
    QString disk;
    QByteArray damaged;
    QString m_volume = QStringLiteral("plain"); // the name of the volume to pick
};

void TestRepairFlow::init()
{
    host = new RepairTestHost;
    if (!host->useStandInTools())
        QSKIP("the stand-in tools are not built (KESTRUNE_BIN_DIR/hosttools)");
    QDir().mkpath(host->root() + "/images");
    disk = testfix::decompressImage("disks/disk-gpt", host->root() + "/images");
    const QString broken = testfix::decompressImage("damaged/plain-catalog-header-node", host->root());
    QVERIFY(!disk.isEmpty() && !broken.isEmpty());
    QFile src(broken);
    QVERIFY(src.open(QIODevice::ReadOnly));
    damaged = src.readAll();
    QCOMPARE(qint64(damaged.size()), kPartBytes);
    QFile dst(disk);
    QVERIFY(dst.open(QIODevice::ReadWrite) && dst.seek(kPartStart));
    QCOMPARE(dst.write(damaged), kPartBytes);
    dst.close();

    kplatform::HostDescription hd;
    kplatform::HostDisk d;
    d.bsdName = "disk2";
    d.backingFile = "images/" + QFileInfo(disk).fileName();
    d.registryName = "ST064 Media";
    d.mediaName = d.registryName;
    d.protocol = "SATA";
    d.volumes.insert("disk2s2", kplatform::HostVolume());
    hd.disks << d;
    QString error;
    QVERIFY2(hd.save(&error), qPrintable(error));

    host->clearDrives();
    GetDisk();
    GetVol vol;
    vol.GetLogicalVolumes();
    page = new RebuildPage(nullptr);
    page->show();
}

void TestRepairFlow::cleanup()
{
    // Never leave a pass or a job running into the next case.
    m_RebuildThread.wait(60000);
    m_PermissionsThread.wait(60000);
    if (m_pReplacePage)
        m_pReplacePage->hide();
    if (m_pRebuildComplete)
        m_pRebuildComplete->hide();
    if (m_pRebuildFailed)
        m_pRebuildFailed->hide();
    delete page;
    page = nullptr;
    m_pSelectedDrive = nullptr;
    delete host;
    host = nullptr;
}

QString TestRepairFlow::volumeImage() const
{
    const QString path = host->root() + "/volume.img";
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(readRange(disk, kPartStart, kPartBytes));
    return path;
}

bool TestRepairFlow::rebuildToComparison(MessageBoxAnswerer &answers)
{
    QTreeWidgetItem *item = nullptr;
    QStringList names;
    for (int i = 0; i < page->ui.treeWidget->topLevelItemCount(); ++i) {
        names << page->ui.treeWidget->topLevelItem(i)->text(0).trimmed();
        if (page->ui.treeWidget->topLevelItem(i)->text(0).startsWith(m_volume))
            item = page->ui.treeWidget->topLevelItem(i);
    }
    if (!item) {
        QTest::qFail(qPrintable("the damaged volume is not in the list: " + names.join(", ")), __FILE__, __LINE__);
        return false;
    }
    page->ui.treeWidget->scrollToItem(item);
    const QRect rect = page->ui.treeWidget->visualItemRect(item);
    QTest::mouseClick(page->ui.treeWidget->viewport(), Qt::LeftButton, {}, rect.center());
    if (page->ui.MeinDriveDesc->text() != " Directory is ready to be rebuilt." || !page->ui.RebuildButton->isEnabled()) {
        QTest::qFail(qPrintable("not offered for a rebuild: " + page->ui.MeinDriveDesc->text()), __FILE__, __LINE__);
        return false;
    }
    QTest::mouseClick(page->ui.RebuildButton, Qt::LeftButton);
    // The steps light up while the pass runs; Stop takes Rebuild's place.
    QTest::qWaitFor([&] { return m_pReplacePage->isVisible() || !answers.seen.isEmpty(); }, 120000);
    if (!m_pReplacePage->isVisible()) {
        QTest::qFail(qPrintable("no comparison sheet; the pass ended with: " + answers.seen.join(" / ")), __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TestRepairFlow::rebuildReplaceAndMount()
{
    MessageBoxAnswerer answers(QMessageBox::Yes);
    if (!rebuildToComparison(answers))
        return;
    QCOMPARE(page->ui.MainErrors->text(), QString(" Volume verification failed, errors found."));
    QCOMPARE(page->ui.MainErrors_3->text(), QString(" Directory structure rebuilding successful."));
    QVERIFY(page->ui.stopButton->isVisible());
    Ui_ReplaceDlg &sheet = m_pReplacePage->ui;
    QCOMPARE(sheet.label_29->text(), QString("plain"));
    // Every file and folder the volume header counts is in the rebuilt catalog (which may add
    // the lost-data folder).
    QCOMPARE(sheet.label_43->text(), sheet.label_32->text());
    QVERIFY(sheet.label_42->text().toUInt() >= sheet.label_31->text().toUInt());
    QVERIFY(sheet.label_43->text().toUInt() >= 104);
    QVERIFY(sheet.btn_Replace->isEnabled());

    QTest::mouseClick(sheet.btn_Replace, Qt::LeftButton);
    QVERIFY(!m_pReplacePage->isVisible());
    QVERIFY(!page->ui.stopButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(m_pRebuildComplete->isVisible() || m_pRebuildFailed->isVisible(), 120000);
    QVERIFY2(m_pRebuildComplete->isVisible(), qPrintable(m_pRebuildFailed->ui.label->text()));
    QCOMPARE(m_pRebuildComplete->ui.label->text(), QString("'plain'\n\n Repair Process Successful."));
    QTest::mouseClick(m_pRebuildComplete->ui.OkButton, Qt::LeftButton);
    QCOMPARE(page->ui.MainErrors_5->text(), QString(" Rebuilding successful."));
    QVERIFY(page->ui.RebuildButton->isEnabled());
    QVERIFY(!bProcessStarted);
    QVERIFY(!host->exists("/var/folders/.CatalogBTree"));

    // Mounted again on the stand-in host.
    const kplatform::HostDescription after = kplatform::HostDescription::load();
    const kplatform::HostDisk *d = after.disk("disk2");
    QVERIFY(d && d->volumes.contains("disk2s2"));
    QVERIFY(!d->volumes.value("disk2s2").mountPoint.isEmpty());

    // The stand-in verifier passes it.
    hfscheck::VolumeLocation loc;
    loc.path = disk.toStdString();
    loc.offset = kPartStart;
    loc.length = kPartBytes;
    const hfscheck::CheckReport report = hfscheck::checkVolume(loc);
    QString messages;
    for (const auto &m : report.messages)
        messages += QString::fromStdString(m) + "; ";
    QVERIFY2(report.verdict == hfscheck::Verdict::Ok, qPrintable(messages));

    // Every file of the manifest back, with its content, by both readers.
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QCOMPARE(manifest.size(), 104);
    const testfix::HfsListing listing = testfix::listHfsVolume(disk, kPartStart);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QStringList bad = testfix::compareManifests(manifest, listing.files);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join(", ")));

    const testfix::VmListing vm = testfix::hfsplusVmList(volumeImage());
    QVERIFY_READER(vm);
    QVERIFY(vm.mounted);
    const QStringList vmBad = testfix::compareManifests(manifest, vm.files);
    QVERIFY2(vmBad.isEmpty(), qPrintable(vmBad.join(", ")));
}

void TestRepairFlow::cancelLeavesVolumeAsItWas()
{
    MessageBoxAnswerer answers(QMessageBox::Yes);
    if (!rebuildToComparison(answers))
        return;
    const int before = answers.seen.size();
    QTest::mouseClick(m_pReplacePage->ui.btn_Close, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), before + 1);
    QVERIFY(!m_pReplacePage->isVisible());
    QCOMPARE(page->ui.MainErrors_4->text(), QString(" Process aborted by user."));
    QVERIFY(page->ui.RebuildButton->isVisible() && page->ui.RebuildButton->isEnabled());
    QVERIFY(page->ui.BackButton->isEnabled());
    QVERIFY(!bProcessStarted);
    QVERIFY(!host->exists("/var/folders/.CatalogBTree"));
    QVERIFY(!host->exists("/var/folders/.ExtentBTree"));
    // Not one byte of the volume changed.
    QVERIFY(readRange(disk, kPartStart, kPartBytes) == damaged);
    QVERIFY(!m_PermissionsThread.isRunning());
}

// The demo host's Apple-partitioned disk holds a plain HFS volume whose catalog lost its index
// nodes: picked, rebuilt and replaced, it ends with "Rebuilding successful." and a volume that the
// verifier passes.
void TestRepairFlow::classicVolumeOnDemoHost()
{
    QProcess make;
    make.start("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), host->root()});
    QVERIFY(make.waitForFinished(300000));
    QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
    host->clearDrives();
    GetDisk();
    GetVol vol;
    vol.GetLogicalVolumes();
    delete page;
    page = new RebuildPage(nullptr);
    page->show();
    m_volume = QStringLiteral("Old Disk");

    MessageBoxAnswerer answers(QMessageBox::Yes);
    if (!rebuildToComparison(answers))
        return;
    QCOMPARE(m_pReplacePage->ui.label_29->text(), QString("Old Disk"));
    QTest::mouseClick(m_pReplacePage->ui.btn_Replace, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_pRebuildComplete->isVisible() || m_pRebuildFailed->isVisible(), 120000);
    QVERIFY2(m_pRebuildComplete->isVisible(), qPrintable(m_pRebuildFailed->ui.label->text()));
    QTest::mouseClick(m_pRebuildComplete->ui.OkButton, Qt::LeftButton);
    QCOMPARE(page->ui.MainErrors_5->text(), QString(" Rebuilding successful."));

    hfscheck::VolumeLocation loc;
    loc.path = QString(host->root() + "/images/classic-apm.img").toStdString();
    loc.offset = 64 * 512;
    loc.length = 32768 * 512;
    const hfscheck::CheckReport report = hfscheck::checkVolume(loc);
    QVERIFY(report.plainHfs);
    QCOMPARE(report.verdict, hfscheck::Verdict::Ok);
}

KESTRUNE_READER_TEST_MAIN(TestRepairFlow)
#include "tst_repairflow.moc"
