// Reading, writing and locking of the host description, and the dev/ links to backing files.
#include "HostDescription.h"

#include "HostRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

namespace kplatform {

namespace {

// Converts the host description between JSON and its disks, volumes and system values, and keeps
// the device links under the host root in step with it. load() reads without a lock, while save()
// and update() hold a lock file as they replace the description and its links. To change part of
// it, use update(), which reads, changes and writes under one lock; a load() followed by save()
// could undo another process's change. Pointers from disk() and volume() lead into the
// description's own lists, so they must not outlive it or a change to those lists.
QJsonObject volumeToJson(const HostVolume &v)
{
    QJsonObject o;
    o[QStringLiteral("mountPoint")] = v.mountPoint;
    o[QStringLiteral("startup")] = v.startup;
    return o;
}

QJsonObject diskToJson(const HostDisk &d)
{
    QJsonObject o;
    o[QStringLiteral("bsdName")] = d.bsdName;
    o[QStringLiteral("backingFile")] = d.backingFile;
    o[QStringLiteral("registryName")] = d.registryName;
    o[QStringLiteral("mediaName")] = d.mediaName;
    // JSON numbers are kept as doubles here, which are exact for whole numbers up to 2^53.
    o[QStringLiteral("size")] = double(d.size);
    o[QStringLiteral("blockSize")] = double(d.blockSize);
    o[QStringLiteral("removable")] = d.removable;
    o[QStringLiteral("ejectable")] = d.ejectable;
    o[QStringLiteral("mediaKind")] = d.mediaKind;
    o[QStringLiteral("protocol")] = d.protocol;
    o[QStringLiteral("internal")] = d.internal;
    o[QStringLiteral("smartStatus")] = d.smartStatus;
    o[QStringLiteral("diskImage")] = d.diskImage;
    QJsonObject vols;
    for (auto it = d.volumes.cbegin(); it != d.volumes.cend(); ++it)
        vols[it.key()] = volumeToJson(it.value());
    o[QStringLiteral("volumes")] = vols;
    return o;
}

HostDisk diskFromJson(const QJsonObject &o)
{
    HostDisk d;
    d.bsdName = o.value(QStringLiteral("bsdName")).toString();
    d.backingFile = o.value(QStringLiteral("backingFile")).toString();
    d.registryName = o.value(QStringLiteral("registryName")).toString();
    // Without a media name the registry name is used, so registryName has to be read first.
    d.mediaName = o.value(QStringLiteral("mediaName")).toString(d.registryName);
    d.size = qint64(o.value(QStringLiteral("size")).toDouble(0));
    const quint32 bs = quint32(o.value(QStringLiteral("blockSize")).toDouble(512));
    // Sizes other than 2048 and 4096 become 512, so the block size is never 0 for code that
    // multiplies or divides by it.
    d.blockSize = (bs == 4096 || bs == 2048) ? bs : 512;
    d.removable = o.value(QStringLiteral("removable")).toBool(false);
    // The defaults here and for internal follow removable, which must be read before them: a disk
    // that states only removable = true becomes ejectable and external.
    d.ejectable = o.value(QStringLiteral("ejectable")).toBool(d.removable);
    d.mediaKind = o.value(QStringLiteral("mediaKind")).toString(QStringLiteral("block"));
    d.protocol = o.value(QStringLiteral("protocol")).toString(QStringLiteral("SATA"));
    d.internal = o.value(QStringLiteral("internal")).toBool(!d.removable);
    d.smartStatus = o.value(QStringLiteral("smartStatus")).toString(QStringLiteral("Verified"));
    d.diskImage = o.value(QStringLiteral("diskImage")).toBool(false);
    const QJsonObject vols = o.value(QStringLiteral("volumes")).toObject();
    for (auto it = vols.begin(); it != vols.end(); ++it) {
        const QJsonObject v = it.value().toObject();
        HostVolume hv;
        hv.mountPoint = v.value(QStringLiteral("mountPoint")).toString();
        hv.startup = v.value(QStringLiteral("startup")).toBool(false);
        d.volumes.insert(it.key(), hv);
    }
    return d;
}

QString lockPath()
{
    return hostDescriptionPath() + QStringLiteral(".lock");
}

bool acquire(QLockFile &lock, QString *error)
{
    // Tested before mkpath(), which would otherwise create the missing root along with the folder.
    if (!hostRootExists()) {
        if (error)
            *error = QStringLiteral("The host root %1 does not exist.").arg(hostRoot());
        return false;
    }
    QDir().mkpath(QFileInfo(lock.fileName()).absolutePath());
    // A lock older than ten seconds counts as stale and may be taken over, so work done under it
    // has to be short. The wait below is longer than that, which lets one attempt outlast an
    // abandoned lock.
    lock.setStaleLockTime(10000);
    if (lock.tryLock(15000))
        return true;
    if (error)
        *error = QStringLiteral("The host description is locked by another process.");
    return false;
}

bool writeUnlocked(const HostDescription &desc, const QString &path, QString *error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader finds either
    // the old description or the new one. A failed write() is remembered and makes commit() fail,
    // which is why its result is not tested below.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    f.write(QJsonDocument(desc.toJson()).toJson(QJsonDocument::Indented));
    if (!f.commit()) {
        if (error)
            *error = f.errorString();
        return false;
    }
    return true;
}

} // namespace

// A relative backing file is taken from the host root: "images/a.img" under "/tmp/h" is
// "/tmp/h/images/a.img". With an empty root it starts at "/". An empty result means that the disk
// has no backing file.
QString HostDisk::backingPath() const
{
    if (backingFile.isEmpty())
        return QString();
    if (QFileInfo(backingFile).isAbsolute())
        return backingFile;
    const QString root = hostRoot();
    return (root.isEmpty() ? QString() : root) + QLatin1Char('/') + backingFile;
}

QString HostSystem::receiptsPath() const
{
    if (receipts.isEmpty())
        return QString();
    if (QFileInfo(receipts).isAbsolute())
        return receipts;
    return hostRoot() + QLatin1Char('/') + receipts;
}

// A size given in the description wins over the real one. Otherwise the backing file is measured,
// and 0 means that no size could be found.
qint64 HostDisk::byteSize() const
{
    if (size > 0)
        return size;
    const QString path = backingPath();
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // stat() gives no useful length for a block device, so the kernel is asked for its size in
    // bytes.
    if (S_ISBLK(st.st_mode)) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        quint64 bytes = 0;
        const int rc = ::ioctl(fd, BLKGETSIZE64, &bytes);
        ::close(fd);
        return rc == 0 ? qint64(bytes) : 0;
    }
    return qint64(st.st_size);
}

QJsonObject HostDescription::toJson() const
{
    QJsonObject sys;
    sys[QStringLiteral("productName")] = system.productName;
    sys[QStringLiteral("productVersion")] = system.productVersion;
    sys[QStringLiteral("buildVersion")] = system.buildVersion;
    sys[QStringLiteral("processor")] = system.processor;
    sys[QStringLiteral("computerName")] = system.computerName;
    if (!system.receipts.isEmpty())
        sys[QStringLiteral("receipts")] = system.receipts;
    QJsonArray arr;
    for (const HostDisk &d : disks)
        arr.append(diskToJson(d));
    QJsonObject o;
    o[QStringLiteral("system")] = sys;
    o[QStringLiteral("disks")] = arr;
    return o;
}

HostDescription HostDescription::fromJson(const QJsonObject &o)
{
    HostDescription desc;
    const QJsonObject sys = o.value(QStringLiteral("system")).toObject();
    // Each field's present value is passed as the fallback, so a missing key keeps the default of
    // a new HostSystem.
    desc.system.productName = sys.value(QStringLiteral("productName")).toString(desc.system.productName);
    desc.system.productVersion = sys.value(QStringLiteral("productVersion")).toString(desc.system.productVersion);
    desc.system.buildVersion = sys.value(QStringLiteral("buildVersion")).toString(desc.system.buildVersion);
    desc.system.processor = sys.value(QStringLiteral("processor")).toString(desc.system.processor);
    desc.system.computerName = sys.value(QStringLiteral("computerName")).toString(desc.system.computerName);
    desc.system.receipts = sys.value(QStringLiteral("receipts")).toString();
    const QJsonArray arr = o.value(QStringLiteral("disks")).toArray();
    for (const QJsonValue &v : arr) {
        HostDisk d = diskFromJson(v.toObject());
        // Keeps plain whole-disk names only. "disk1" reduces to itself and stays; "disk1s2" and
        // "rdisk1" reduce to "disk1", differ from it and are left out.
        if (!wholeDiskName(d.bsdName).isEmpty() && wholeDiskName(d.bsdName) == d.bsdName)
            desc.disks.append(d);
    }
    return desc;
}

HostDescription HostDescription::load(bool *ok, QString *error)
{
    bool good = true;
    HostDescription desc = loadFrom(hostDescriptionPath(), &good, error);
    // The result is held in a local flag, so the link step below is skipped after a failed read
    // even when the caller passes no ok.
    if (ok)
        *ok = good;
    // A description written by hand (or by the demo script) gets its dev/ links on first use.
    if (good)
        desc.syncDeviceLinks(false);
    return desc;
}

// A file that does not exist is an empty description and counts as success, which lets update()
// create the first one. A file that cannot be opened or parsed also gives an empty description, so
// only ok tells the two apart.
HostDescription HostDescription::loadFrom(const QString &path, bool *ok, QString *error)
{
    if (ok)
        *ok = true;
    QFile f(path);
    if (!f.exists())
        return HostDescription();
    if (!f.open(QIODevice::ReadOnly)) {
        if (ok)
            *ok = false;
        if (error)
            *error = f.errorString();
        return HostDescription();
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    // Valid JSON with an array at the top level is refused here too.
    if (!doc.isObject()) {
        if (ok)
            *ok = false;
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, perr.errorString());
        return HostDescription();
    }
    return fromJson(doc.object());
}

// Writes this object as the whole description, whatever the file holds by now. The links are
// renewed only after a successful write and while the lock is still held.
bool HostDescription::save(QString *error) const
{
    QLockFile lock(lockPath());
    if (!acquire(lock, error))
        return false;
    if (!writeUnlocked(*this, hostDescriptionPath(), error))
        return false;
    syncDeviceLinks();
    return true;
}

// Takes no lock and makes no device links.
bool HostDescription::saveTo(const QString &path, QString *error) const
{
    return writeUnlocked(*this, path, error);
}

// The change must not call save() or update(), since each takes its own lock on the file this call
// already holds.
bool HostDescription::update(const std::function<bool(HostDescription &)> &change, QString *error)
{
    QLockFile lock(lockPath());
    if (!acquire(lock, error))
        return false;
    bool ok = true;
    // Read after the lock is taken, so the change starts from the last written state. An
    // unreadable file ends the update here instead of being overwritten with an empty description.
    HostDescription desc = load(&ok, error);
    if (!ok)
        return false;
    // A change that returns false writes nothing, yet the update succeeds: true means that nothing
    // failed, not that the file changed.
    if (!change(desc))
        return true;
    if (!writeUnlocked(desc, hostDescriptionPath(), error))
        return false;
    desc.syncDeviceLinks();
    return true;
}

const HostDisk *HostDescription::disk(const QString &name) const
{
    for (const HostDisk &d : disks)
        if (d.bsdName == name)
            return &d;
    return nullptr;
}

HostDisk *HostDescription::disk(const QString &name)
{
    for (HostDisk &d : disks)
        if (d.bsdName == name)
            return &d;
    return nullptr;
}

// The disk is found from the reduced name, but the volume by the name as given. "/dev/disk1s2"
// therefore reaches disk1 and still misses a volume stored as "disk1s2".
const HostVolume *HostDescription::volume(const QString &bsdName) const
{
    const HostDisk *d = disk(wholeDiskName(bsdName));
    if (!d)
        return nullptr;
    auto it = d->volumes.constFind(bsdName);
    return it == d->volumes.cend() ? nullptr : &it.value();
}

// Compares the text exactly, so "/Volumes/A/" does not match "/Volumes/A". Unmounted volumes have
// an empty mount point and are skipped, even for an empty argument.
QString HostDescription::volumeMountedAt(const QString &mountPoint) const
{
    for (const HostDisk &d : disks)
        for (auto it = d.volumes.cbegin(); it != d.volumes.cend(); ++it)
            if (!it->mountPoint.isEmpty() && it->mountPoint == mountPoint)
                return it.key();
    return QString();
}

// Gives the lowest unused number: disk0 and disk2 lead to "disk1". The name is not reserved, so
// choose it inside update().
QString HostDescription::nextDiskName() const
{
    for (int n = 0;; ++n) {
        const QString name = QStringLiteral("disk%1").arg(n);
        if (!disk(name))
            return name;
    }
}

void HostDescription::syncDeviceLinks(bool removeStale) const
{
    // Never touch the machine's own /dev, nor make a host root that isn't there.
    if (hostRoot().isEmpty() || !hostRootExists())
        return;
    const QString devDir = hostPath(QStringLiteral("/dev"));
    QDir().mkpath(devDir);
    QSet<QString> wanted;
    for (const HostDisk &d : disks) {
        const QString target = d.backingPath();
        if (target.isEmpty())
            continue;
        // Both the block name and the raw name, such as disk1 and rdisk1, lead to the same backing
        // file.
        for (const QString &name : {d.bsdName, QLatin1Char('r') + d.bsdName}) {
            wanted.insert(name);
            const QString link = devDir + QLatin1Char('/') + name;
            const QFileInfo fi(link);
            if (fi.isSymLink() && fi.symLinkTarget() == QFileInfo(target).absoluteFilePath())
                continue;
            // The link test comes first because exists() follows links and is false for one whose
            // target is gone.
            if (fi.isSymLink() || fi.isFile())
                QFile::remove(link);
            else if (fi.exists())
                continue; // a real device node or folder: leave it
            QFile::link(target, link);
        }
    }
    if (!removeStale)
        return;
    // Slice names such as disk1s2 do not match, so links of that form are left in place.
    static const QRegularExpression diskLink(QStringLiteral("^r?disk\\d+$"));
    // QDir::System is needed to list broken links, which a removed disk may leave behind.
    const QFileInfoList entries = QDir(devDir).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &fi : entries)
        if (fi.isSymLink() && diskLink.match(fi.fileName()).hasMatch() && !wanted.contains(fi.fileName()))
            QFile::remove(fi.filePath());
}

// Accepts a name or a path, raw or not, with or without a slice: "/dev/rdisk2s1" gives "disk2".
// Anything else gives an empty string, which callers use as the test for a valid name.
QString wholeDiskName(const QString &nameOrPath)
{
    static const QRegularExpression re(QStringLiteral("^(?:.*/)?r?(disk\\d+)(?:s\\d+)?$"));
    const auto m = re.match(nameOrPath);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace kplatform
