// Disk descriptions from the host description and the disks' bytes, and the watching session.
#include "DiskArbitrationStandIn.h"

#include "HostDescription.h"
#include "HostRoot.h"
#include "PartitionMap.h"
#include "VolumeProbe.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QTimer>

namespace kplatform {

// Looks up the names of a disk or slice, and reports whole disks that come and go. A description
// is built anew at each call from the host description, the partition map and the volume's bytes.
// A session remembers the names it has reported; check() compares them with the current
// description, at the start of run(), at each watcher signal and at each timer tick. Callbacks
// belong before run(), which makes its first reports before its loop starts. m_stop is not reset,
// so a stopped session stays stopped.
DADiskDescription daDiskCopyDescription(const QString &bsdArg)
{
    DADiskDescription out;
    QString bsd = bsdArg;
    if (bsd.startsWith(QLatin1String("/dev/")))
        bsd = bsd.mid(5);
    static const QRegularExpression re(QStringLiteral("^(disk\\d+)(?:s(\\d+))?$"));
    const auto m = re.match(bsd);
    if (!m.hasMatch())
        return out;
    const HostDescription desc = HostDescription::load();
    const HostDisk *d = desc.disk(m.captured(1));
    if (!d)
        return out;
    const QString path = d->backingPath();
    if (m.captured(2).isEmpty()) {
        out.valid = true;
        out.whole = true;
        out.hasMediaName = true;
        out.mediaName = d->mediaName;
        // A bare volume (no partition map) is a volume of its own.
        const PartitionMap map = readPartitionMap(path, d->blockSize);
        if (map.scheme == MapScheme::None && d->mediaKind == QLatin1String("block")) {
            const VolumeProbe p = probeVolume(path, 0, 0);
            if (p.kind != VolumeKind::Unknown) {
                out.hasVolumeName = true;
                out.volumeName = p.name;
            }
        }
        return out;
    }
    const PartitionMap map = readPartitionMap(path, d->blockSize);
    const PartitionEntry *e = map.bySlice(m.captured(2).toInt());
    if (!e || e->free || e->extended)
        return out;
    out.valid = true;
    out.hasMediaName = true;
    // An unnamed entry is called after its slice: slice 2 becomes "Untitled 2".
    out.mediaName = e->name.isEmpty() ? QStringLiteral("Untitled %1").arg(e->slice) : e->name;
    // Sectors become bytes here: start sector 2048 with 512-byte blocks is offset 1048576. An
    // entry without sectors is not probed, as 0, 0 is what the whole-disk probe passes.
    const VolumeProbe p = e->sectorCount ? probeVolume(path, e->startSector * d->blockSize, e->sectorCount * d->blockSize)
                                         : VolumeProbe();
    if (p.kind != VolumeKind::Unknown) {
        out.hasVolumeName = true;
        out.volumeName = p.name;
    }
    return out;
}

DASession::DASession(QObject *parent) : QObject(parent) {}

DASession::~DASession() = default;

void DASession::run()
{
    QEventLoop loop;
    {
        // stop() takes the same lock, so either its flag is seen here or it finds m_loop set.
        QMutexLocker lock(&m_loopMutex);
        if (m_stop.load())
            return;
        m_loop = &loop;
    }
    QFileSystemWatcher watcher;
    auto rewatch = [&watcher] {
        const QString dir = hostDescriptionDir();
        if (!hostRoot().isEmpty() && hostRootExists())
            QDir().mkpath(dir);
        if (QFileInfo(dir).isDir() && !watcher.directories().contains(dir))
            watcher.addPath(dir);
        // QFileSystemWatcher drops a file that is removed or replaced, so the path is added again
        // after each signal.
        if (QFile::exists(hostDescriptionPath()) && !watcher.files().contains(hostDescriptionPath()))
            watcher.addPath(hostDescriptionPath());
    };
    rewatch();
    connect(&watcher, &QFileSystemWatcher::directoryChanged, &loop, [this, rewatch] { rewatch(); check(); });
    connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, [this, rewatch] { rewatch(); check(); });
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [this] { check(); });
    poll.start(m_pollMs);
    check();
    if (!m_stop.load())
        loop.exec();
    // Cleared under the lock while the loop still exists, so stop() cannot reach a destroyed loop.
    QMutexLocker lock(&m_loopMutex);
    m_loop = nullptr;
}

void DASession::stop()
{
    QMutexLocker lock(&m_loopMutex);
    m_stop = true;
    // Queued, so that the quit runs inside exec() on the session's thread; a direct call just
    // before exec() would be lost.
    if (m_loop)
        QMetaObject::invokeMethod(m_loop, &QEventLoop::quit, Qt::QueuedConnection);
}

void DASession::check()
{
    if (m_stop.load())
        return;
    bool ok = true;
    const HostDescription desc = HostDescription::load(&ok);
    if (!ok)
        return; // an unreadable description is not a change of disks
    QStringList present;
    for (const HostDisk &d : desc.disks)
        present.append(d.bsdName);
    // The loop removes names from m_known, so it walks a copy.
    const QSet<QString> known = m_known;
    for (const QString &name : known) {
        if (!present.contains(name)) {
            m_known.remove(name);
            if (m_disappeared)
                m_disappeared(name);
            emit diskDisappeared(name);
            // A callback may have called stop(); the remaining reports are then dropped.
            if (m_stop.load())
                return;
        }
    }
    for (const QString &name : present) {
        if (!m_known.contains(name)) {
            m_known.insert(name);
            if (m_appeared)
                m_appeared(name);
            emit diskAppeared(name);
            if (m_stop.load())
                return;
        }
    }
}

} // namespace kplatform
