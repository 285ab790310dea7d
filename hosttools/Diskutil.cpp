// The stand-in diskutil: info, list, verifyVolume, repairVolume, mount, unmount, enablejournal,
// disablejournal, verifyPermissions, repairPermissions, each printing what the system prints.
//
// Mounting records the mount point "/Volumes/NAME" in the host description, and only after the
// volume verifies: the system refuses to mount a damaged HFS+ volume. A repair of a mounted
// volume unmounts it first and mounts it again only when the recheck is clean.
#include "HostTool.h"

#include "HfsCheck.h"
#include "HfsFormat.h"
#include "HostRoot.h"
#include "JournalSwitch.h"
#include "MountedVolume.h"
#include "SafeTempDir.h"
#include "VerifyOutput.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace hosttool {

using namespace kplatform;

namespace {

// Decides more than a label: info uses it for the owners, install and UUID lines, listDisk for the
// type "Apple_HFS", and volumeVerifies to choose which volumes are checked before mounting. A kind
// left out here would mount without a check. The switch of journaling has its own, narrower test,
// since plain HFS has no journal.
bool isHfsFamily(VolumeKind k)
{
    return k == VolumeKind::HfsPlus || k == VolumeKind::Hfsx || k == VolumeKind::HfsWrapper || k == VolumeKind::Hfs;
}

// Describes the target as a byte range of its backing file, which is how the checker and the
// repair address a partition. For a wrapper the range is the whole wrapper: the offset of the
// embedded volume is not added here, unlike in findJournal.
hfscheck::VolumeLocation location(const Target &t)
{
    hfscheck::VolumeLocation loc;
    loc.path = QFile::encodeName(t.backing).toStdString();
    loc.offset = t.offset;
    loc.length = t.length;
    return loc;
}

// Returns the exit status as well as printing, so that a verb can end with "return notFound(...)".
int notFound(const QString &arg)
{
    err(QStringLiteral("Could not find disk: %1\n").arg(arg));
    return 1;
}

// Gives the text that stands as the type of a whole disk in both info and list. Without a
// partition map it is empty; listDisk takes its own branch for that case and does not ask.
QString schemeContent(MapScheme s)
{
    switch (s) {
    case MapScheme::Apple: return QStringLiteral("Apple_partition_scheme");
    case MapScheme::Gpt: return QStringLiteral("GUID_partition_scheme");
    case MapScheme::Mbr: return QStringLiteral("FDisk_partition_scheme");
    case MapScheme::None: break;
    }
    return QString();
}

// Fills the "Name (User Visible)" line, which info prints in the newer layout only. A wrapper is
// named like the HFS+ volume inside it, and an unknown kind gives an empty string.
QString userVisibleName(const VolumeProbe &p)
{
    switch (p.kind) {
    case VolumeKind::HfsPlus:
    case VolumeKind::HfsWrapper:
        return p.journaled ? QStringLiteral("Mac OS Extended (Journaled)") : QStringLiteral("Mac OS Extended");
    case VolumeKind::Hfsx:
        return p.journaled ? QStringLiteral("Mac OS Extended (Case-sensitive, Journaled)") : QStringLiteral("Mac OS Extended (Case-sensitive)");
    case VolumeKind::Hfs: return QStringLiteral("Mac OS Standard");
    case VolumeKind::Fat12:
    case VolumeKind::Fat16:
    case VolumeKind::Fat32: return QStringLiteral("MS-DOS (FAT)");
    case VolumeKind::ExFat: return QStringLiteral("ExFAT");
    case VolumeKind::Ntfs: return QStringLiteral("Windows NT File System (NTFS)");
    case VolumeKind::Unknown: break;
    }
    return QString();
}

// Chooses the layout of info by the start of the version, so "10.6.8" counts as old and "10.7"
// does not. The old layout has one "File System" line where the newer one has personality, bundle
// and visible name.
bool oldLayout(const HostSystem &s)
{
    const QString v = s.productVersion;
    return v.startsWith(QLatin1String("10.4")) || v.startsWith(QLatin1String("10.5")) || v.startsWith(QLatin1String("10.6"));
}

// The volume's journal, found through the journal info block of the volume header.
struct Journal {
    bool present = false; // a journal info block that names a journal inside the volume
    quint64 headerAt = 0; // byte position of the journal header in the backing file
    quint64 size = 0;     // bytes, from the journal info block
};

Journal findJournal(int fd, const Target &t)
{
    // Starts out as "not present", and each early return below hands it back like that. A short
    // read, a failed read and a value out of range therefore all look like a volume without a
    // journal.
    Journal j;
    // Allocation blocks are counted from the start of the HFS+ volume. In a wrapper that is the
    // embedded volume, so both the base and the length used for the range checks must be the
    // embedded ones.
    const quint64 base = t.offset + t.probe.hfsPlusOffset;
    const quint64 length = t.probe.kind == VolumeKind::HfsWrapper ? t.probe.hfsPlusLength : t.length;
    // The HFS+ volume header lies 1024 bytes into the volume. Its numbers, like those of the
    // journal info block, are big-endian, hence be32 and be64.
    uchar vh[512];
    if (::pread(fd, vh, 512, off_t(base + 1024)) != 512)
        return j;
    const quint32 jibBlock = hfs::be32(vh + 12);
    const quint32 blockSize = hfs::be32(vh + 40);
    if (!jibBlock || blockSize < 512 || quint64(jibBlock + 1) * blockSize > length)
        return j;
    // With block number 2 and blocks of 4096 bytes, the journal info block is read at base + 8192.
    // The 180 bytes are its fixed size on disk.
    uchar jib[180];
    if (::pread(fd, jib, sizeof jib, off_t(base + quint64(jibBlock) * blockSize)) != ssize_t(sizeof jib))
        return j;
    const quint32 flags = hfs::be32(jib);
    // The flags take 4 bytes and the device signature the next 32, which puts the journal's offset
    // at 36 and its size at 44. Both are in bytes, the offset from the start of the HFS+ volume.
    const quint64 jOffset = hfs::be64(jib + 36), jSize = hfs::be64(jib + 44);
    // Bit 0 of the flags says that the journal is inside this volume, bit 1 that it is on another
    // device, so the first must be set and the second clear. The end is tested by subtraction
    // after the offset is known to fit, so a huge size cannot wrap the sum: with a length of
    // 1000000, an offset of 900000 and a size of 200000, only 100000 bytes are left and the
    // journal is refused.
    if (!(flags & 1) || (flags & 2) || jSize < 4096 || jOffset > length || jSize > length - jOffset)
        return j;
    j.present = true;
    j.headerAt = base + jOffset;
    j.size = jSize;
    return j;
}

QString yesNo(bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); }

int info(const QStringList &args)
{
    if (args.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    Target t;
    if (!resolveTarget(args.last(), &t))
        return notFound(args.last());
    const bool old = oldLayout(t.desc.system);
    const HostDisk &d = t.disk;
    // The lines are gathered here and joined at the end, so an empty string in the list becomes
    // the blank line between two groups.
    QStringList l;
    l << infoLine(QStringLiteral("Device Identifier"), t.bsd);
    l << infoLine(QStringLiteral("Device Node"), QStringLiteral("/dev/") + t.bsd);
    l << infoLine(QStringLiteral("Part of Whole"), d.bsdName);
    // A whole disk shows the name of its medium and a partition the name from the map. A partition
    // without a name is called after its slice, such as "Untitled 2".
    l << infoLine(QStringLiteral("Device / Media Name"), t.whole ? d.mediaName : (t.entry.name.isEmpty() ? QStringLiteral("Untitled %1").arg(t.entry.slice) : printableName(t.entry.name)));
    l << QString();
    // Both parts are needed: a target with no recognised file system takes the "Not applicable"
    // branch below, even when it is a partition of its own.
    const bool hasFs = t.isVolume() && t.probe.kind != VolumeKind::Unknown;
    const bool mounted = !t.mountPoint.isEmpty();
    if (hasFs) {
        l << infoLine(QStringLiteral("Volume Name"), printableName(t.probe.name));
        l << QString();
        l << infoLine(QStringLiteral("Mounted"), yesNo(mounted));
        l << infoLine(QStringLiteral("Mount Point"), t.mountPoint);
        l << QString();
        if (old) {
            l << infoLine(QStringLiteral("File System"), fileSystemPersonality(t.probe));
        } else {
            l << infoLine(QStringLiteral("File System Personality"), fileSystemPersonality(t.probe));
            l << infoLine(QStringLiteral("Type (Bundle)"), fileSystemBundle(t.probe));
            l << infoLine(QStringLiteral("Name (User Visible)"), userVisibleName(t.probe));
        }
        if (t.probe.journaled) {
            const int fd = ::open(QFile::encodeName(t.backing).constData(), O_RDONLY | O_CLOEXEC);
            // A backing file that cannot be opened gives an empty Journal, so the journal line is
            // left out and the rest of the report is still printed.
            const Journal j = fd >= 0 ? findJournal(fd, t) : Journal();
            if (fd >= 0)
                ::close(fd);
            // Turns the position in the backing file back into one within the HFS+ volume. For a
            // partition at byte 1048576 with its journal header at byte 1064960, the difference is
            // 16384 and the line shows 0x4000. A journal of 8388608 bytes is shown as 8192 KB.
            if (j.present)
                l << infoLine(QStringLiteral("Journal"), QStringLiteral("Journal size %1 KB at offset 0x%2").arg(j.size / 1024).arg(j.headerAt - t.offset - t.probe.hfsPlusOffset, 0, 16));
        }
        if (isHfsFamily(t.probe.kind))
            l << infoLine(QStringLiteral("Owners"), QStringLiteral("Enabled"));
    } else {
        l << infoLine(QStringLiteral("Volume Name"), QStringLiteral("Not applicable (no file system)"));
        l << QString();
        l << infoLine(QStringLiteral("Mounted"), QStringLiteral("Not applicable (no file system)"));
        l << QString();
        l << infoLine(QStringLiteral("File System"), QStringLiteral("None"));
    }
    l << QString();
    if (t.whole)
        l << infoLine(QStringLiteral("Content (IOContent)"), t.bareVolume ? QStringLiteral("Apple_HFS") : schemeContent(t.map.scheme));
    else
        l << infoLine(QStringLiteral("Partition Type"), partitionTypeName(t.map.scheme, t.entry));
    l << infoLine(QStringLiteral("OS Can Be Installed"), yesNo(hasFs && isHfsFamily(t.probe.kind)));
    l << infoLine(QStringLiteral("Media Type"), QStringLiteral("Generic"));
    l << infoLine(QStringLiteral("Protocol"), d.protocol);
    l << infoLine(QStringLiteral("SMART Status"), d.smartStatus);
    if (hasFs && isHfsFamily(t.probe.kind))
        l << infoLine(QStringLiteral("Volume UUID"), QStringLiteral("Not available"));
    l << QString();
    // The block count is always in units of 512 bytes, whatever the device's own block size, which
    // has a line of its own further down. A length of 1048576 bytes gives 2048 blocks.
    l << infoLine(QStringLiteral("Total Size"), QStringLiteral("%1 (%2 Bytes) (exactly %3 512-Byte-Blocks)")
                                                    .arg(decimalSize(t.length)).arg(t.length).arg(t.length / 512));
    // Free space is shown for a mounted volume only, and the block size must be known, as the
    // figure is free blocks times block size.
    if (mounted && t.probe.blockSize) {
        const quint64 freeBytes = t.probe.freeBlocks * t.probe.blockSize;
        l << infoLine(QStringLiteral("Volume Free Space"), QStringLiteral("%1 (%2 Bytes) (exactly %3 512-Byte-Blocks)")
                                                               .arg(decimalSize(freeBytes)).arg(freeBytes).arg(freeBytes / 512));
    }
    l << infoLine(QStringLiteral("Device Block Size"), QStringLiteral("%1 Bytes").arg(d.blockSize));
    l << QString();
    l << infoLine(QStringLiteral("Read-Only Media"), QStringLiteral("No"));
    l << infoLine(QStringLiteral("Read-Only Volume"), mounted ? QStringLiteral("No") : QStringLiteral("Not applicable (not mounted)"));
    l << infoLine(QStringLiteral("Ejectable"), yesNo(d.ejectable));
    l << QString();
    l << infoLine(QStringLiteral("Whole"), yesNo(t.whole));
    l << infoLine(QStringLiteral("Internal"), yesNo(d.internal));
    l << infoLine(QStringLiteral("Solid State"), QStringLiteral("No"));
    out(l.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    return 0;
}

// Lays out the heading and the rows alike, so the columns stay in step. A type that is too long
// keeps its last 26 characters, a name its first 23; a size is padded to 10 but not cut.
// "Apple_partition_scheme" has 22 characters and gets four spaces in front. One arg() call fills
// all five places at once, so a "%1" inside a volume name is printed as it is and not filled in.
QString listLine(const QString &index, const QString &type, const QString &name, const QString &size, const QString &id)
{
    return QStringLiteral("%1 %2 %3%4 %5").arg(index.rightJustified(5), type.right(26).rightJustified(26), name.left(23).leftJustified(23),
                                               size.rightJustified(10), id);
}

// Builds the whole table for one disk before printing it. The map is read afresh from the backing
// file, and each row's name and type come from probing the partition there. The "*" before a size
// marks the row of the whole disk.
void listDisk(const HostDisk &d)
{
    QString text = QStringLiteral("/dev/%1\n").arg(d.bsdName);
    text += listLine(QStringLiteral("#:"), QStringLiteral("TYPE"), QStringLiteral("NAME"), QStringLiteral("SIZE"), QStringLiteral("IDENTIFIER")) + QLatin1Char('\n');
    const QString path = d.backingPath();
    const PartitionMap map = readPartitionMap(path, d.blockSize);
    const quint64 bytes = quint64(d.byteSize());
    if (map.scheme == MapScheme::None) {
        // A disk without a map may hold a file system directly, so it is probed from byte 0 over
        // its full size. Only media of the kind "block" are probed; others get a row with an empty
        // type and name.
        const VolumeProbe p = d.mediaKind == QLatin1String("block") ? probeVolume(path, 0, bytes) : VolumeProbe();
        const QString type = p.kind == VolumeKind::Unknown ? QString() : (isHfsFamily(p.kind) ? QStringLiteral("Apple_HFS") : fileSystemPersonality(p));
        text += listLine(QStringLiteral("0:"), type, printableName(p.name), QLatin1Char('*') + decimalSize(bytes), d.bsdName) + QLatin1Char('\n');
    } else {
        text += listLine(QStringLiteral("0:"), schemeContent(map.scheme), QString(), QLatin1Char('*') + decimalSize(bytes), d.bsdName) + QLatin1Char('\n');
        for (const PartitionEntry &e : map.entries) {
            // Free space and extended partitions get no row. The rows use the slice number of the
            // map entry, not a running count, so the numbers shown can have gaps.
            if (e.free || e.extended)
                continue;
            const VolumeProbe p = e.sectorCount ? probeVolume(path, e.startSector * d.blockSize, e.sectorCount * d.blockSize)
                                                : VolumeProbe();
            // The name in the file system wins over the one in the map as soon as a file system is
            // recognised, even if that name is empty.
            const QString name = printableName(p.kind != VolumeKind::Unknown ? p.name : e.name);
            text += listLine(QStringLiteral("%1:").arg(e.slice), partitionTypeName(map.scheme, e), name,
                             decimalSize(e.sectorCount * d.blockSize), QStringLiteral("%1s%2").arg(d.bsdName).arg(e.slice))
                    + QLatin1Char('\n');
        }
    }
    out(text);
}

int list(const QStringList &args)
{
    const HostDescription desc = HostDescription::load();
    if (!args.isEmpty()) {
        // The argument is reduced to the name of a whole disk, and the table of that disk is
        // printed. A name that cannot be reduced and a disk the description does not hold both end
        // in notFound.
        const QString name = wholeDiskName(fixedPath(args.last()));
        const HostDisk *d = name.isEmpty() ? nullptr : desc.disk(name);
        if (!d)
            return notFound(args.last());
        listDisk(*d);
        return 0;
    }
    for (const HostDisk &d : desc.disks)
        listDisk(d);
    return 0;
}

// Records (or clears) a volume's mount point; creates the mount folder under the host root.
bool setMountPoint(const Target &t, const QString &mountPoint, QString *chosenOut)
{
    // The lambda below always has somewhere to write the final mount point, also when the caller
    // passes null, because the folder step after the update needs it.
    QString chosenLocal;
    QString *chosen = chosenOut ? chosenOut : &chosenLocal;
    QString error;
    const bool ok = HostDescription::update([&](HostDescription &desc) {
        // The disk is looked up by name in the description being updated, since t holds a copy
        // from an earlier load. If the disk is gone by now, false is returned.
        HostDisk *d = desc.disk(t.disk.bsdName);
        if (!d)
            return false;
        QString mp = mountPoint;
        if (!mp.isEmpty() && mp != QLatin1String("/")) {
            // "/Volumes/NAME", "/Volumes/NAME 1", ... when the name is taken.
            const QString base = mp;
            // A mount point already recorded for this same volume does not count as taken. If
            // another volume holds "/Volumes/Data", the next one tried is "/Volumes/Data 1", then
            // "/Volumes/Data 2"; the number is added to the base each time, not to the previous
            // try.
            for (int n = 1; !desc.volumeMountedAt(mp).isEmpty() && desc.volumeMountedAt(mp) != t.bsd && n < 1000; ++n)
                mp = base + QStringLiteral(" %1").arg(n);
        }
        HostVolume &v = d->volumes[t.bsd];
        v.mountPoint = mp;
        // A volume that is no longer mounted cannot stay marked as the startup volume.
        if (mp.isEmpty())
            v.startup = false;
        *chosen = mp;
        return true;
    }, &error);
    if (ok && !hostRoot().isEmpty()) {
        // Folders are touched only after the description was updated, and only when a host root is
        // set. The folder made is the chosen one, which may carry a number that the requested one
        // did not.
        if (!chosen->isEmpty() && *chosen != QLatin1String("/"))
            QDir().mkpath(hostPath(*chosen));
        // Uses the mount point t had before the update. rmdir removes an empty folder only, so one
        // that still has contents stays where it is.
        if (mountPoint.isEmpty() && t.mountPoint.startsWith(QLatin1String("/Volumes/")))
            QDir().rmdir(hostPath(t.mountPoint));
    }
    return ok;
}

QString displayName(const Target &t)
{
    return t.probe.name.isEmpty() ? QStringLiteral("Untitled") : printableName(t.probe.name);
}

// The folder name a volume mounts under: its name, with "/" shown as ":" as the system does, and
// never "." or ".." (a name read from a disk must not lead out of /Volumes). The mount point ends
// the line attach prints for the volume, and whoever reads it takes the line's last "/" part,
// trimmed: control characters and white space at either end are shown as "?", so that the name
// read is the folder's.
QString mountFolderName(const Target &t)
{
    // An empty name arrives here as "Untitled". "a/b" becomes "a:b", which keeps the name a single
    // path component.
    QString n = displayName(t);
    n.replace(QLatin1Char('/'), QLatin1Char(':'));
    for (int i = 0; i < n.size() && n[i].isSpace(); ++i)
        n[i] = QLatin1Char('?');
    // Runs after the loop for the front, so a name of white space alone is already all "?" and
    // nothing is left to do here. " Data " ends as "?Data?".
    for (int i = n.size() - 1; i >= 0 && n[i].isSpace(); --i)
        n[i] = QLatin1Char('?');
    if (n == QLatin1String(".") || n == QLatin1String(".."))
        n = QStringLiteral("Untitled");
    return n;
}

// The condition for mounting. HFS kinds must pass the full check, and any verdict other than Ok
// refuses them; an unknown file system is refused without a check.
bool volumeVerifies(const Target &t)
{
    if (!isHfsFamily(t.probe.kind))
        return t.probe.kind != VolumeKind::Unknown; // other file systems are not checked here
    return hfscheck::checkVolume(location(t)).verdict == hfscheck::Verdict::Ok;
}

} // namespace

bool mountVolume(const QString &bsd, QString *mountPoint)
{
    Target t;
    if (!resolveTarget(bsd, &t) || !t.isVolume())
        return false;
    // An already mounted volume counts as success: its present mount point is handed back, and it
    // is neither checked again nor recorded anew.
    if (!t.mountPoint.isEmpty()) {
        if (mountPoint)
            *mountPoint = t.mountPoint;
        return true;
    }
    // The target is filled in but not used afterwards; the call matters for its answer, as a
    // volume the writers refuse is not mounted either. It comes before the check of the volume,
    // which is then skipped.
    hfswriter::VolumeTarget target;
    if (!volumeTarget(t, &target, nullptr) || !volumeVerifies(t))
        return false;
    // The caller gets the mount point really chosen, which may be "/Volumes/NAME 1" if the plain
    // name was taken.
    return setMountPoint(t, QStringLiteral("/Volumes/") + mountFolderName(t), mountPoint);
}

namespace {

int mount(const QStringList &args)
{
    QStringList rest = args;
    // Taken out before the last argument is read as the volume, so "mount disk1s2 readOnly" still
    // names disk1s2.
    rest.removeAll(QStringLiteral("readOnly"));
    if (rest.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil mount [readOnly] [-mountPoint Path] MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    Target t;
    if (!resolveTarget(rest.last(), &t))
        return notFound(rest.last());
    if (!t.isVolume()) {
        err(QStringLiteral("Volume on %1 failed to mount\n").arg(t.bsd));
        return 1;
    }
    // Works from the device name and resolves it again. The Target here serves the messages and
    // the earlier, more exact refusals.
    if (!mountVolume(t.bsd, nullptr)) {
        err(QStringLiteral("Volume on %1 failed to mount\nIf the volume is damaged, try the \"readOnly\" option\n").arg(t.bsd));
        return 1;
    }
    out(QStringLiteral("Volume %1 on %2 mounted\n").arg(displayName(t), t.bsd));
    return 0;
}

int unmount(const QStringList &args)
{
    QStringList rest = args;
    rest.removeAll(QStringLiteral("force"));
    if (rest.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    Target t;
    if (!resolveTarget(rest.last(), &t))
        return notFound(rest.last());
    if (t.mountPoint.isEmpty()) {
        err(QStringLiteral("Volume %1 on %2 failed to unmount: it is not mounted\n").arg(displayName(t), t.bsd));
        return 1;
    }
    // Tested before anything is written back or cleared, so a refused unmount leaves the volume as
    // it was.
    if (t.mountPoint == QLatin1String("/") || t.startup) {
        err(QStringLiteral("Volume %1 on %2 failed to unmount: it is the startup volume\n").arg(displayName(t), t.bsd));
        return 1;
    }
    // A disk image's volume mounted as a folder: its tree goes back into the image first.
    hfswriter::MountRecord record;
    QString why, warning;
    // A volume without a mount record has no tree to write back and goes straight on. If writing
    // back fails, the verb stops with the mount point still recorded, so the tree stays reachable
    // for another try.
    if (hfswriter::loadMountRecord(t.bsd, &record) && !hfswriter::writeBackMount(t.bsd, &why, &warning)) {
        err(QStringLiteral("Volume %1 on %2 failed to unmount: %3\n").arg(displayName(t), t.bsd, why));
        return 1;
    }
    // A warning comes from a write-back that succeeded, so it is printed and the unmount goes on.
    if (!warning.isEmpty())
        err(QStringLiteral("Volume %1 on %2: %3\n").arg(displayName(t), t.bsd, warning));
    if (!setMountPoint(t, QString(), nullptr)) {
        err(QStringLiteral("Volume %1 on %2 failed to unmount\n").arg(displayName(t), t.bsd));
        return 1;
    }
    out(QStringLiteral("Volume %1 on %2 unmounted\n").arg(displayName(t), t.bsd));
    return 0;
}

int verifyVolume(const QStringList &args)
{
    if (args.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil verifyVolume MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    Target t;
    if (!resolveTarget(args.last(), &t))
        return notFound(args.last());
    // The exit status comes from the same step that makes the text, so what is printed and what a
    // script sees both follow from one report.
    const hfscheck::CheckReport report = hfscheck::checkVolume(location(t));
    const hfscheck::ToolOutput o = hfscheck::diskutilVerifyOutput(t.bsd.toStdString(), report);
    out(QString::fromStdString(o.text));
    return o.exitCode;
}

int repairVolume(const QStringList &args)
{
    if (args.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil repairVolume MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    Target t;
    if (!resolveTarget(args.last(), &t))
        return notFound(args.last());
    // The startup volume cannot be unmounted, so the repair ends here before any change. The
    // opening line goes to standard output and the error to standard error.
    if (t.startup || t.mountPoint == QLatin1String("/")) {
        out(QStringLiteral("Started filesystem repair on %1 %2\n").arg(t.bsd, displayName(t)));
        err(QStringLiteral("Error: -69673: Unable to unmount volume for repair\n"));
        return 1;
    }
    // Kept for the end: the volume goes back to the place it had, not to one made up from its
    // name.
    const QString wasMountedAt = t.mountPoint;
    if (!wasMountedAt.isEmpty())
        setMountPoint(t, QString(), nullptr);
    // A volume the writers refuse (a partition that a damaged map makes overlap another, a
    // wrapper whose embedded volume reaches outside it) is checked but never written: its
    // alternate header's place would lie in another partition or in the wrapper's own sectors.
    hfscheck::RepairOutcome outcome;
    hfswriter::VolumeTarget target;
    QString why;
    if (t.isVolume() && !volumeTarget(t, &target, &why)) {
        // Nothing is repaired on this path, so one report serves as both the first check and the
        // recheck. A clean volume is thus reported as clean and may be mounted again below; the
        // reason for the refusal is printed only when the check found something.
        outcome.first = outcome.after = hfscheck::checkVolume(location(t));
        if (outcome.first.verdict != hfscheck::Verdict::Ok)
            err(QStringLiteral("%1: %2; nothing was written\n").arg(t.bsd, why));
    } else {
        outcome = hfscheck::repairVolumeWithLog(location(t));
    }
    const hfscheck::ToolOutput o = hfscheck::diskutilRepairOutput(t.bsd.toStdString(), outcome);
    out(QString::fromStdString(o.text));
    if (!wasMountedAt.isEmpty() && outcome.after.verdict == hfscheck::Verdict::Ok) {
        // Resolved anew because the repair may have changed what the probe reads, and because t
        // still carries the old mount point.
        Target again;
        if (resolveTarget(t.bsd, &again))
            setMountPoint(again, wasMountedAt, nullptr);
    }
    return o.exitCode;
}

int journal(const QStringList &args, bool enable)
{
    if (args.isEmpty()) {
        err(QStringLiteral("Usage:  diskutil %1 MountPoint|DiskIdentifier|DeviceNode\n").arg(enable ? QStringLiteral("enableJournal") : QStringLiteral("disableJournal")));
        return 1;
    }
    Target t;
    if (!resolveTarget(args.last(), &t))
        return notFound(args.last());
    // Narrower than isHfsFamily: plain HFS is left out, while a wrapper counts because of the HFS+
    // volume inside it.
    const bool hfsPlus = t.probe.kind == VolumeKind::HfsPlus || t.probe.kind == VolumeKind::Hfsx || t.probe.kind == VolumeKind::HfsWrapper;
    if (!t.isVolume() || !hfsPlus) {
        err(QStringLiteral("Journaling is only supported on HFS+ volumes\n"));
        return 1;
    }
    // The first three places are filled here and the fourth is left for the reason, which each
    // failure below adds. A full line begins like "Error enabling journaling for volume Data on
    // disk1s2:".
    const QString failure = QStringLiteral("Error %1 journaling for volume %2 on %3: %4\n")
                                .arg(enable ? QStringLiteral("enabling") : QStringLiteral("disabling"), displayName(t), t.bsd);
    QString why;
    hfswriter::VolumeTarget target;
    if (!volumeTarget(t, &target, &why)) {
        err(failure.arg(why));
        return 1;
    }
    hfswriter::JournalOptions options;
    options.sectorSize = t.disk.blockSize;
    options.backupDir = volumeBackupDir();
    // The backup folder must be ready before anything is changed, so a folder that cannot be used
    // ends the verb with the volume untouched.
    if (!ensureSafeTempDir(options.backupDir, &why)) {
        err(failure.arg(why));
        return 1;
    }
    // An earlier switch that was interrupted is undone before the volume is judged.
    if (!restoreInterruptedChanges(QStringLiteral("diskutil"), target.path, &why)) {
        err(failure.arg(why));
        return 1;
    }
    // Only a volume that verifies is changed.
    const hfscheck::CheckReport check = hfscheck::checkVolume(location(t));
    if (check.verdict != hfscheck::Verdict::Ok) {
        QString found = QStringLiteral("the volume needs to be repaired first");
        // Only the checker's first message is quoted, in brackets after the general reason; with
        // no message the general reason stands alone.
        if (!check.messages.empty())
            found += QStringLiteral(" (%1)").arg(QString::fromStdString(check.messages.front()));
        err(failure.arg(found));
        return 1;
    }
    const hfswriter::JournalStatus status =
        enable ? hfswriter::enableJournal(target, options, &why) : hfswriter::disableJournal(target, options, &why);
    switch (status) {
    // A volume that already is as asked counts as success, so running the verb twice prints the
    // same line and returns 0 both times.
    case hfswriter::JournalStatus::Changed:
    case hfswriter::JournalStatus::AlreadySo:
        out(QStringLiteral("Journaling has been %1 for volume %2 on %3\n")
                .arg(enable ? QStringLiteral("enabled") : QStringLiteral("disabled"), displayName(t), t.bsd));
        return 0;
    case hfswriter::JournalStatus::NoSpace:
        err(failure.arg(QStringLiteral("not enough contiguous free space for the journal (%1)").arg(why)));
        return 1;
    // The remaining results carry their reason in "why", so a new status added to the enumeration
    // is reported as a failure until it gets a case here.
    default:
        err(failure.arg(why));
        return 1;
    }
}

} // namespace

int diskutilMain(const QStringList &argsIn)
{
    if (argsIn.isEmpty()) {
        err(QStringLiteral("Disk Utility Tool\nUsage:  diskutil <verb> <options>\n"));
        return 1;
    }
    // The verb is compared in lower case, so "repairVolume" and "repairvolume" are the same, and a
    // verb added below must be spelled in lower case to match. The other arguments keep their
    // case.
    const QString verb = argsIn.first().toLower();
    const QStringList args = argsIn.mid(1);
    if (verb == QLatin1String("info") || verb == QLatin1String("information"))
        return info(args);
    if (verb == QLatin1String("list"))
        return list(args);
    if (verb == QLatin1String("mount"))
        return mount(args);
    if (verb == QLatin1String("unmount") || verb == QLatin1String("umount"))
        return unmount(args);
    if (verb == QLatin1String("verifyvolume"))
        return verifyVolume(args);
    if (verb == QLatin1String("repairvolume"))
        return repairVolume(args);
    if (verb == QLatin1String("enablejournal"))
        return journal(args, true);
    if (verb == QLatin1String("disablejournal"))
        return journal(args, false);
    if (verb == QLatin1String("verifypermissions"))
        return permissionsMain(args, false);
    if (verb == QLatin1String("repairpermissions"))
        return permissionsMain(args, true);
    // Quotes the verb as it was typed, not the lower-case copy.
    err(QStringLiteral("diskutil: did not recognize verb \"%1\"; type \"diskutil\" for a list\n").arg(argsIn.first()));
    return 1;
}

} // namespace hosttool
