// The insert and eject watcher: one refresh per disk present at the start and per disk added
// or removed; none while a worker run is in progress; the thread ends when destroyed.
#include <QtTest>

#include "DisksTestHost.h"
#include "DriveWatcher.h"
#include "ProcessState.h"
#include "TestFixtures.h"

#include <QMutex>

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
    QString lastDiskutilRun() const;
    QStringList refreshedFor();
    DisksTestHost *m_host = nullptr;
    std::atomic<int> m_refreshes{0};
    QMutex m_mutex;
    QStringList m_refreshedFor;
    QString m_log;
    QString m_gateDir;
};

void TestDriveWatcher::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_host = new DisksTestHost;
    QVERIFY(m_host->isValid());
    // A diskutil of our own first on PATH records every run, so the test knows when a report
    // has been handled; "list disk5" stops at a gate while one is closed.
    const QString bin = m_host->root() + QStringLiteral("/fakebin");
    QVERIFY(QDir().mkpath(bin));
    m_log = m_host->root() + QStringLiteral("/diskutil.log");
    m_gateDir = bin;
    testfix::ToolGate layout(bin);
    layout.open();
    QFile tool(bin + QStringLiteral("/diskutil"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(m_log) +
               "'\n"
               "if [ \"$*\" = \"list disk5\" ]; then\n" +
               layout.shellWait() + "fi\n");
    tool.close();
    tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));
    // Each refresh is noted with the diskutil run of the report that caused it (the refresh
    // follows that run on the watcher's thread).
    connect(
        &m_driveInsertEjectInfo, &DriveInsertEjectInfo::OnDriveRefresh, this,
        [this] {
            QMutexLocker lock(&m_mutex);
            m_refreshedFor << lastDiskutilRun();
            ++m_refreshes;
        },
        Qt::DirectConnection);
}

QString TestDriveWatcher::lastDiskutilRun() const {
    QFile f(m_log);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(f.readAll()).trimmed().section(QLatin1Char('\n'), -1);
}

QStringList TestDriveWatcher::refreshedFor() {
    QMutexLocker lock(&m_mutex);
    return m_refreshedFor;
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
        QMutexLocker lock(&m_mutex);
        m_refreshedFor.clear();
    }
    QAutoRefreshDriveThread watcher(nullptr);
    watcher.start();
    // Three disks present at the start: three reports, three refreshes.
    QTRY_VERIFY_WITH_TIMEOUT(m_refreshes.load() >= 3, 60000);
    QStringList first = refreshedFor();
    first.sort();
    QCOMPARE(first, (QStringList{"list disk1", "list disk2", "list disk3"}));

    // A disk attached later gives one more.
    QVERIFY(kplatform::HostDescription::update([&](kplatform::HostDescription &h) {
        h.disks << smallDisk(QStringLiteral("disk4"));
        return true;
    }));
    QTRY_VERIFY_WITH_TIMEOUT(m_refreshes.load() >= 4, 60000);

    // During a worker run the report is dropped, and nothing reloads after the run. One change
    // gives two reports, handled in order on the watcher's thread: disk4 gone (during the run),
    // then disk5 attached, whose diskutil run waits at the gate. When it has arrived there,
    // disk4's report is done with; the run then ends and disk5's report goes through.
    testfix::ToolGate gate(m_gateDir);
    bProcessStarted = true;
    QVERIFY(kplatform::HostDescription::update([&](kplatform::HostDescription &h) {
        h.disks.removeLast();
        h.disks << smallDisk(QStringLiteral("disk5"));
        return true;
    }));
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached(), 60000);
    QCOMPARE(diskutilRuns(QStringLiteral("list disk4")), 2);
    bProcessStarted = false;
    gate.open();

    // An ejection is reported like an insertion.
    QTRY_VERIFY_WITH_TIMEOUT(m_refreshes.load() >= 5, 60000);
    QVERIFY(kplatform::HostDescription::update([](kplatform::HostDescription &h) {
        h.disks.removeLast();
        return true;
    }));
    QTRY_VERIFY_WITH_TIMEOUT(refreshedFor().size() >= 6 && refreshedFor().constLast() == "list disk5", 60000);
    QCOMPARE(refreshedFor().mid(3), (QStringList{"list disk4", "list disk5", "list disk5"}));
}

void TestDriveWatcher::destroyedWhileTheLoopEnds()
{
    // The session's loop also ends when the thread is told to quit; the destructor, racing with
    // it, must never reach a session that is gone, and returns only once the thread has ended.
    // Many short lives with varying timing.
    std::atomic<int> ended{0};
    for (int i = 0; i < 40; ++i) {
        {
            QAutoRefreshDriveThread watcher(nullptr);
            connect(
                &watcher, &QThread::finished, this, [&ended] { ++ended; }, Qt::DirectConnection);
            watcher.start();
            if (i % 4)
                QThread::usleep(unsigned(i % 7) * 500);
            if (i % 2)
                watcher.quit();
        }
        QCOMPARE(ended.load(), i + 1);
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
