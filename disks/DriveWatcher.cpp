// The insert and eject watcher and its reporter.
#include "DriveWatcher.h"

#include "DiskTools.h"

#include "DiskArbitrationStandIn.h"
#include "ProcessState.h"

#include <QMutexLocker>
#include <cstdlib>
#include <cstring>

// Watches for disks that come and go and asks for a refresh of the drive list.
// QAutoRefreshDriveThread runs a DASession whose callbacks pass the disk's name through
// handleReport to this one shared reporter, which prints a diskutil listing and emits
// OnDriveRefresh unless bProcessStarted is set. The destructor ends the thread by stopping the
// session, with m_sessionMutex guarding the pointer between the two threads. A separate helper
// turns a QString into a Mac OS Roman C string.
DriveInsertEjectInfo m_driveInsertEjectInfo;

QAutoRefreshDriveThread::QAutoRefreshDriveThread(QObject *parent)
    : QThread(parent)
{
}

QAutoRefreshDriveThread::~QAutoRefreshDriveThread()
{
    {
        // The flag and the pointer change under one lock. Either the session is already published
        // and gets stopped, or the thread finds m_ending set and never runs it.
        QMutexLocker lock(&m_sessionMutex);
        m_ending = true;
        if (m_session)
            m_session->stop();
    }
    m_condition.wakeOne();
    // Waits with the mutex released, because the thread needs it to clear m_session before it can
    // finish; holding it here would deadlock.
    wait();
}

void QAutoRefreshDriveThread::run()
{
    QMutexLocker lock(&m_mutex);
    GetDriveIfInsertedtEjectedInfo();
}

void QAutoRefreshDriveThread::GetDriveIfInsertedtEjectedInfo()
{
    kplatform::DASession session;
    session.registerDiskAppearedCallback([](const QString &bsd) { OnDiskInserted(bsd, nullptr); });
    session.registerDiskDisappearedCallback([](const QString &bsd) { OnDiskEjected(bsd, nullptr); });
    {
        QMutexLocker lock(&m_sessionMutex);
        if (m_ending)
            return;
        m_session = &session;
    }
    // The loop also ends when the thread is told to quit; the session then stays alive until
    // the destructor can no longer reach it.
    session.run();
    // The session is a local of this method. Clearing the pointer under the lock makes sure the
    // destructor is not inside stop() when the session is destroyed on return.
    QMutexLocker lock(&m_sessionMutex);
    m_session = nullptr;
}

static void handleReport(const QString &bsdName)
{
    // An empty name is let through and leads to a listing of all disks.
    if (bsdName.contains(QLatin1String("null")))
        return;
    m_driveInsertEjectInfo.OnDeviceInsertEjectInfo(bsdName);
}

void OnDiskInserted(const QString &bsdName, void *)
{
    handleReport(bsdName);
}

void OnDiskEjected(const QString &bsdName, void *)
{
    handleReport(bsdName);
}

DriveInsertEjectInfo::DriveInsertEjectInfo(QObject *parent)
    : QObject(parent)
{
}

void DriveInsertEjectInfo::OnDeviceInsertEjectInfo(const QString &bsdName)
{
    QStringList args{QStringLiteral("list")};
    if (!bsdName.isEmpty())
        args << bsdName;
    // The result is not checked, so the refresh below does not depend on the listing.
    RunDiskToolEcho(QStringLiteral("diskutil"), args);
    // A report that arrives while bProcessStarted is set emits nothing and is not stored for
    // later.
    if (!bProcessStarted)
        emit OnDriveRefresh();
}

namespace {

// Unicode of the Mac OS Roman characters 0x80 to 0xFF.
const char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

int macRomanByte(char16_t u)
{
    if (u < 0x80)
        return u;
    // The index gives the byte: U+00C4 stands at index 0 and becomes 0x80. A character outside the
    // table gives -1.
    for (int i = 0; i < 128; ++i)
        if (kMacRomanHigh[i] == u)
            return 0x80 + i;
    return -1;
}

} // namespace

char *daCreateCStringFromCFString(const QString &string)
{
    const qsizetype units = string.size();
    // One byte per UTF-16 unit plus the terminator. The caller owns the buffer and releases it
    // with free.
    char *buf = static_cast<char *>(malloc(size_t(units) + 1));
    if (!buf)
        return nullptr;
    for (qsizetype i = 0; i < units; ++i) {
        const int b = macRomanByte(string.at(i).unicode());
        // A single character without a Mac OS Roman byte discards the whole text, and an empty
        // string is returned rather than a partial one. Null therefore means only that memory ran
        // out.
        if (b < 0) {
            free(buf);
            char *empty = static_cast<char *>(malloc(1));
            if (empty)
                empty[0] = 0;
            return empty;
        }
        buf[i] = char(b);
    }
    buf[units] = 0;
    return buf;
}
