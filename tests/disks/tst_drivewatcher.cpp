// The insert and eject watcher: one refresh per disk present at the start and per disk added
// or removed; none while a worker run is in progress; the thread ends when destroyed.
#include <QtTest>

#include "DisksTestHost.h"
#include "DriveWatcher.h"
#include "ProcessState.h"

#include <atomic>
#include <cstdlib>

class TestDriveWatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reportsAndRefreshes();
    void namesWithNullIgnored();
    void destroyedWhileTheLoopEnds();
    void macRomanCopies();

private:
    kplatform::HostDisk smallDisk(const QString &bsd);
    int diskutilRuns(const QString &args) const;
    DisksTestHost *m_host = nullptr;
    std::atomic<int> m_refreshes{0};
    QString m_log;
};

void TestDriveWatcher::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_host = new DisksTestHost;
    QVERIFY(m_host->isValid());
    // A diskutil of our own first on PATH records every run, so the test knows when a report
    // has been handled.
    const QString bin = m_host->root() + QStringLiteral("/fakebin");
    QVERIFY(QDir().mkpath(bin));
    m_log = m_host->root() + QStringLiteral("/diskutil.log");
    QFile tool(bin + QStringLiteral("/diskutil"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(m_log) + "'\n");
    tool.close();
    tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));
    connect(&m_driveInsertEjectInfo, &DriveInsertEjectInfo::OnDriveRefresh, this, [this] { ++m_refreshes; },
            Qt::DirectConnection);
}

int TestDriveWatcher::diskutilRuns(const QString &args) const
{
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')).count(args);
}

kplatform::HostDisk TestDriveWatcher::smallDisk(const QString &bsd)
{
    QFile f(m_host->root() + QStringLiteral("/images/") + bsd + QStringLiteral(".img"));
    if (f.open(QIODevice::WriteOnly))
        f.resize(1024 * 1024);
    kplatform::HostDisk d;
    d.bsdName = bsd;
    d.backingFile = QStringLiteral("images/") + bsd + QStringLiteral(".img");
    d.registryName = d.mediaName = QStringLiteral("Small ") + bsd;
    return d;
}

void TestDriveWatcher::reportsAndRefreshes()
{
    m_host->addDisk(smallDisk(QStringLiteral("disk1")));
    m_host->addDisk(smallDisk(QStringLiteral("disk2")));
    m_host->addDisk(smallDisk(QStringLiteral("disk3")));
    QVERIFY(m_host->save());
    bProcessStarted = false;
    m_refreshes = 0;
    {
        QAutoRefreshDriveThread watcher(nullptr);
        watcher.start();
        // Three disks present at the start: three reports, three refreshes.
        QTRY_COMPARE_WITH_TIMEOUT(m_refreshes.load(), 3, 10000);
        QCOMPARE(diskutilRuns(QStringLiteral("list disk1")), 1);
        QCOMPARE(diskutilRuns(QStringLiteral("list disk3")), 1);

        // A disk attached later gives one more.
        const kplatform::HostDisk extra = smallDisk(QStringLiteral("disk4"));
        QVERIFY(kplatform::HostDescription::update([&](kplatform::HostDescription &h) {
            h.disks << extra;
            return true;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(m_refreshes.load(), 4, 10000);

        // During a worker run the report is dropped, and nothing reloads after the run.
        bProcessStarted = true;
        QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &h) {
            h.disks.removeLast();
            return true;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(diskutilRuns(QStringLiteral("list disk4")), 2, 10000);
        QTest::qWait(200);
        bProcessStarted = false;
        QTest::qWait(1000);
        QCOMPARE(m_refreshes.load(), 4);

        // An ejection is reported like an insertion.
        QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &h) {
            h.disks.removeLast();
            return true;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(m_refreshes.load(), 5, 10000);
    } // the destructor ends the session and waits for the thread
}

void TestDriveWatcher::destroyedWhileTheLoopEnds()
{
    // The session's loop also ends when the thread is told to quit; the destructor, racing with
    // it, must never reach a session that is gone. Many short lives with varying timing.
    for (int i = 0; i < 40; ++i) {
        QAutoRefreshDriveThread watcher(nullptr);
        watcher.start();
        if (i % 4)
            QThread::usleep(unsigned(i % 7) * 500);
        if (i % 2)
            watcher.quit();
    }
    // A watcher never started is destroyed at once.
    { QAutoRefreshDriveThread idle(nullptr); }
}

void TestDriveWatcher::namesWithNullIgnored()
{
    m_refreshes = 0;
    OnDiskInserted(QStringLiteral("disknull"), nullptr);
    OnDiskEjected(QStringLiteral("(null)"), nullptr);
    QCOMPARE(m_refreshes.load(), 0);
    OnDiskEjected(QStringLiteral("disk9"), nullptr);
    QCOMPARE(m_refreshes.load(), 1);
}

void TestDriveWatcher::macRomanCopies()
{
    char *s = daCreateCStringFromCFString(QStringLiteral("disk2"));
    QVERIFY(s);
    QCOMPARE(QByteArray(s, 6), QByteArray("disk2\0", 6));
    free(s);
    s = daCreateCStringFromCFString(QString::fromUtf8("Caf\xc3\xa9"));
    QCOMPARE(QByteArray(s), QByteArray("Caf\x8e"));
    free(s);
    s = daCreateCStringFromCFString(QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac"));
    QVERIFY(s);
    QCOMPARE(QByteArray(s), QByteArray());
    free(s);
}

QTEST_GUILESS_MAIN(TestDriveWatcher)
#include "tst_drivewatcher.moc"
