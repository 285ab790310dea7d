// Host root, drive list and scripted tools for the repair window tests.
#include "RepairTestHost.h"

#include "ProcessState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cstdlib>
#include <cstring>

namespace {

// Logs its arguments to calls.log, then answers only `info`, from a file named after the last path
// part: `diskutil info /dev/disk1s3` prints info-disk1s3. The root path has no usable last part,
// so "/" maps to info-startup. The exit code is 0 even without an answer file, so a caller sees
// empty output, not an error status.
const char *const kDiskutil = R"SH(#!/bin/sh
echo "diskutil $*" >> "$FAKE_DIR/calls.log"
case "$1" in
  info) f="$FAKE_DIR/info-$(basename "$2")"; [ "$2" = "/" ] && f="$FAKE_DIR/info-startup"
        [ -f "$f" ] && cat "$f" ;;
esac
exit 0
)SH";

// The device is the second argument, as in `fsck_hfs -q /dev/disk1s3`, which prints quick-disk1s3.
// The exit code is always 0, so the verdict is carried by the text alone.
const char *const kFsck = R"SH(#!/bin/sh
echo "fsck_hfs $*" >> "$FAKE_DIR/calls.log"
f="$FAKE_DIR/quick-$(basename "$2")"
[ -f "$f" ] && cat "$f"
exit 0
)SH";

void writeScript(const QString &path, const char *text)
{
    // Permissions are set after the close, with the execute bit that a PATH lookup needs.
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

RepairTestHost::RepairTestHost()
{
    // Both values must be read before the qputenv calls below overwrite them; the destructor and
    // useStandInTools() build on them.
    m_savedRoot = qgetenv("KESTRUNE_HOST_ROOT");
    m_savedPath = qgetenv("PATH");
    qputenv("KESTRUNE_HOST_ROOT", root().toUtf8());
    const QString temp = root() + QStringLiteral("/var/tmp/.KZTTemp/");
    QDir().mkpath(temp);
    QFile::setPermissions(temp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(root() + QStringLiteral("/var/folders"));
    strDestinationPath = temp;

    m_fakeDir = root() + QStringLiteral("/faketools");
    QDir().mkpath(m_fakeDir);
    writeScript(m_fakeDir + QStringLiteral("/diskutil"), kDiskutil);
    writeScript(m_fakeDir + QStringLiteral("/fsck_hfs"), kFsck);
    qputenv("FAKE_DIR", m_fakeDir.toUtf8());
    // The old PATH stays behind the scripts' folder because the scripts themselves call basename
    // and cat.
    qputenv("PATH", (m_fakeDir + QLatin1Char(':') + QString::fromLocal8Bit(m_savedPath)).toUtf8());
    clearDrives();
}

RepairTestHost::~RepairTestHost()
{
    // This body runs before m_dir is destroyed, so the environment stops pointing at the temporary
    // root before the folder goes away.
    clearDrives();
    qputenv("PATH", m_savedPath);
    // qgetenv gives an empty array both for an unset and for an empty variable, so either case
    // ends as unset.
    if (m_savedRoot.isEmpty())
        qunsetenv("KESTRUNE_HOST_ROOT");
    else
        qputenv("KESTRUNE_HOST_ROOT", m_savedRoot);
}

QString RepairTestHost::path(const QString &fixedPath) const
{
    // Plain concatenation: fixedPath must begin with a slash.
    return root() + fixedPath;
}

void RepairTestHost::clearDrives()
{
    FreeDriveList();
    // Ids restart too, so the next disk added is again id 1 with /dev/rdisk1.
    m_nextId = 1;
}

// Adds at the tail, so the list keeps the order of the addDisk and addVolume calls; callers may
// pick entries by position. The walk needs the last node's next to be null.
static void append(DriveInfo *d)
{
    if (!pDriveListStart) {
        pDriveListStart = d;
        return;
    }
    DriveInfo *last = pDriveListStart;
    while (last->next)
        last = last->next;
    last->next = d;
}

DriveInfo *RepairTestHost::addDisk(const QString &name, bool removable)
{
    DriveInfo *d = NewDriveInfo();
    SetDriveVolumeName(d, name);
    // Disks and volumes draw ids from one counter, and the path must be formatted before it is
    // raised. A disk added after one disk and three volumes gets id 5 and /dev/rdisk5, whatever
    // identifier its volumes carry.
    std::snprintf(d->devicePath, sizeof d->devicePath, "/dev/rdisk%u", m_nextId);
    d->driveId = m_nextId++;
    d->diskType = 1;
    d->sectorSize = 512;
    d->isRemovable = removable;
    m_lastDisk = d->driveId;
    append(d);
    return d;
}

DriveInfo *RepairTestHost::addVolume(const QString &name, const QString &bsd, const QByteArray &info,
                                     const QByteArray &quick)
{
    DriveInfo *d = NewDriveInfo();
    SetDriveVolumeName(d, name);
    SetDriveText(d->bsdName, sizeof d->bsdName, bsd.toLatin1());
    d->driveId = m_nextId++;
    // The parent is the latest addDisk() id, so a disk has to be added before its volumes.
    d->parentId = m_lastDisk;
    d->sectorSize = 512;
    d->startSector = 40;
    // 2097152 sectors of 512 bytes make 1073741824 bytes, the same size that infoText() reports.
    d->sectorCount = 2048 * 1024;
    append(d);
    if (!bsd.isEmpty()) {
        QFile f(m_fakeDir + QStringLiteral("/info-") + bsd);
        // With an empty info no file is written, so the script prints nothing; a file left by an
        // earlier volume of the same identifier would stay. The quick answer below is written even
        // when empty. Both files are flushed when they go out of scope, before the caller gets the
        // volume.
        if (!info.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(info);
        QFile q(m_fakeDir + QStringLiteral("/quick-") + bsd);
        if (q.open(QIODevice::WriteOnly | QIODevice::Truncate))
            q.write(quick);
    }
    return d;
}

QByteArray RepairTestHost::infoText(const QString &bsd, const QString &name, bool mounted, const QString &protocol,
                                    const QString &partitionType, const QString &smart)
{
    QString t;
    t += QStringLiteral("   Device Identifier:        %1\n").arg(bsd);
    t += QStringLiteral("   Device Node:              /dev/%1\n").arg(bsd);
    // The search starts at index 4 to skip the "s" inside "disk": "disk1s3" finds the one at 5 and
    // gives "disk1". With no later "s" the index is -1 and left() returns the whole name.
    t += QStringLiteral("   Part of Whole:            %1\n").arg(bsd.left(bsd.indexOf(QLatin1Char('s'), 4)));
    t += QStringLiteral("   Volume Name:              %1\n").arg(name);
    t += QStringLiteral("   Mounted:                  %1\n").arg(mounted ? QStringLiteral("Yes") : QStringLiteral("No"));
    t += QStringLiteral("   Mount Point:              %1\n").arg(mounted ? QStringLiteral("/Volumes/") + name : QString());
    t += QStringLiteral("   Partition Type:           %1\n").arg(partitionType);
    t += QStringLiteral("   File System Personality:  Journaled HFS+\n");
    t += QStringLiteral("   Protocol:                 %1\n").arg(protocol);
    t += QStringLiteral("   SMART Status:             %1\n").arg(smart);
    t += QStringLiteral("   Total Size:               1.0 Gi (1073741824 Bytes) (exactly 2097152 512-Byte-Units)\n");
    return t.toUtf8();
}

void RepairTestHost::writeFile(const QString &fixedPath, const QByteArray &bytes) const
{
    const QString p = path(fixedPath);
    QDir().mkpath(QFileInfo(p).path());
    QFile f(p);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

bool RepairTestHost::exists(const QString &fixedPath) const
{
    return QFileInfo::exists(path(fixedPath));
}

bool RepairTestHost::useStandInTools()
{
    const QString bin = qEnvironmentVariable("KESTRUNE_BIN_DIR") + QStringLiteral("/hosttools");
    // Only diskutil is probed. On false nothing has been changed, and the scripted tools remain in
    // use.
    if (!QFileInfo(bin + QStringLiteral("/diskutil")).isExecutable())
        return false;
    qputenv("KESTRUNE_TOOLS_DIR", bin.toUtf8());
    // Built from the saved PATH, not the current one, so the scripted tools drop out entirely.
    qputenv("PATH", (bin + QLatin1Char(':') + QString::fromLocal8Bit(m_savedPath)).toUtf8());
    return true;
}

QByteArray RepairTestHost::headerNode(uint16_t depth, uint32_t leaves, uint16_t nodeSize, uint16_t maxKey,
                                      uint32_t freeNodes, int totalBytes)
{
    // Everything not set below stays zero, including the total node count at offset 36. The fields
    // are big-endian, as HFS+ stores them, and the header record starts at 14, after the node
    // descriptor.
    QByteArray n(qMax(512, totalBytes), '\0');
    auto *p = reinterpret_cast<uchar *>(n.data());
    p[8] = 1; // a header node
    qToBigEndian<quint16>(depth, p + 14);
    qToBigEndian<quint32>(leaves, p + 20);
    qToBigEndian<quint16>(nodeSize, p + 32);
    qToBigEndian<quint16>(maxKey, p + 34);
    qToBigEndian<quint32>(freeNodes, p + 40);
    return n;
}
