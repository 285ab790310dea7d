// Volume identifiers, names and mount state: the BSD identifier of every volume found on the
// partition maps (from pdisk, gpt with diskutil list, and fdisk), its mount point (diskutil
// info) and the system's volume name (I/O Kit and DiskArbitration).
//
// Tool output is matched on the column that holds a partition's start: pdisk's base after "@",
// gpt's first column, fdisk's bracketed start. A number that merely happens to equal the start
// elsewhere in a line (a length, a size) never names a volume.
#include "DiskIO.h"
#include "DiskTools.h"
#include "DriveInfo.h"
#include "GetVolume.h"

#include "DiskArbitrationStandIn.h"
#include "IOKitStandIn.h"

#include <QFile>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

VolumeNameInfo *pVolumeNameStart = nullptr;
VolumeNameInfo *pVolumeNameEnd = nullptr;
MBRSectorInfo *pMBRStart = nullptr;
MBRSectorInfo *pMBREnd = nullptr;

namespace {

// An identifier that doesn't fit the 23 characters of bsdName is left out rather than cut, so
// that a shortened name never stands for another volume.
constexpr int kMaxIdentifier = 23;

QStringList fieldsOf(const QString &line)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return line.split(blanks, Qt::SkipEmptyParts);
}

// The disk's BSD name from its raw path: "/dev/rdisk2" gives "disk2".
QString bsdFromRawPath(const QString &path)
{
    return path.mid(6);
}

void freeNameList()
{
    VolumeNameInfo *p = pVolumeNameStart;
    while (p) {
        VolumeNameInfo *n = p->next;
        free(p);
        p = n;
    }
    pVolumeNameStart = pVolumeNameEnd = nullptr;
}

void freeMbrList()
{
    MBRSectorInfo *p = pMBRStart;
    while (p) {
        MBRSectorInfo *n = p->next;
        free(p);
        p = n;
    }
    pMBRStart = pMBREnd = nullptr;
}

// Mount point of a volume from diskutil info; startup set when it is "/". False when the output
// file could not be opened.
bool readMountPoint(const QString &identifier, bool *startup)
{
    const QString info = KztTempFile(QStringLiteral("Info"));
    RemoveKztFile(info);
    RunDiskTool(QStringLiteral("diskutil"), {QStringLiteral("info"), identifier}, info,
                QStringLiteral("Mount Point"));
    *startup = false;
    if (!KztFileReadable(info))
        return false;
    const QStringList lines = ReadKztLines(info);
    RemoveKztFile(info);
    QString first = lines.value(0);
    first.remove(QStringLiteral("Mount Point:"), Qt::CaseInsensitive);
    *startup = first.trimmed() == QLatin1String("/");
    return true;
}

bool isDecimal(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (!c.isDigit())
            return false;
    return true;
}

// The logical partitions of an MBR disk as the system numbers them: from 5 on, in the order of
// the chain of extended boot records behind each extended partition, one number for every used
// entry that is not a link, whatever its type. A logical partition of a type that the volume
// scan doesn't list still takes its number. Pairs of (start sector, number); the chain is read
// at most 128 records deep and each record once.
QList<QPair<quint64, int>> logicalPartitionNumbers(const QString &devicePath)
{
    QList<QPair<quint64, int>> out;
    quint32 bs = 0;
    for (DriveInfo *d = pDriveListStart; d && !bs; d = d->next)
        if (d->parentId == 0 && DriveDevicePath(d) == devicePath)
            bs = d->sectorSize;
    if (bs < 512)
        return out;
    const int fd = OpenDrive(devicePath, O_RDONLY);
    if (fd < 0)
        return out;
    QByteArray buf(int(bs), '\0');
    auto bootRecord = [&](quint64 sector) {
        if (::pread(fd, buf.data(), bs, off_t(sector * bs)) != ssize_t(bs))
            return false;
        const auto *u = reinterpret_cast<const uchar *>(buf.constData());
        return u[510] == 0x55 && u[511] == 0xAA;
    };
    auto le32 = [](const uchar *p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); };
    auto isExtended = [](uchar t) { return t == 0x05 || t == 0x0F || t == 0x85; };
    if (!bootRecord(0)) {
        ::close(fd);
        return out;
    }
    const QByteArray mbr = buf;
    int number = 5;
    for (int i = 0; i < 4; ++i) {
        const auto *pe = reinterpret_cast<const uchar *>(mbr.constData()) + 446 + 16 * i;
        if (!isExtended(pe[4]))
            continue;
        const quint64 base = le32(pe + 8);
        QSet<quint64> seen;
        for (quint64 ebr = base; ebr && !seen.contains(ebr) && seen.size() < 128 && bootRecord(ebr);) {
            seen.insert(ebr);
            const auto *b = reinterpret_cast<const uchar *>(buf.constData());
            quint64 next = 0;
            for (int k = 0; k < 4; ++k) {
                const uchar *le = b + 446 + 16 * k;
                if (le[4] == 0)
                    continue;
                if (isExtended(le[4])) {
                    if (!next)
                        next = base + le32(le + 8);
                    continue;
                }
                out.append({ebr + le32(le + 8), number++});
            }
            ebr = next;
        }
    }
    ::close(fd);
    return out;
}

} // namespace

void GetDisksFromRegistry(const QList<kplatform::IORegistryObjectPtr> &iterator, int wait, int)
{
    kplatform::iokit::waitQuiet(wait ? 10000 : 1000);
    for (const auto &m : iterator) {
        const QVariant bsdVar = m->properties().value(QStringLiteral("BSD Name"));
        if (!bsdVar.isValid() || bsdVar.typeId() != QMetaType::QString)
            continue; // no usable BSD name: passed over
        const QString bsd = bsdVar.toString();
        const kplatform::DADiskDescription desc = kplatform::daDiskCopyDescription(bsd);
        if (!desc.hasMediaName || bsd.size() <= 5 || bsd.size() > kMaxIdentifier)
            continue;
        auto *n = static_cast<VolumeNameInfo *>(calloc(1, sizeof(VolumeNameInfo)));
        if (!n)
            break;
        SetDriveText(n->bsdName, sizeof n->bsdName, bsd.toUtf8());
        const QString name = desc.hasVolumeName ? desc.volumeName.left(128) : QString();
        memcpy(n->name, name.utf16(), size_t(name.size()) * 2);
        n->nameLength = uint32_t(name.size() * 2);
        if (pVolumeNameEnd)
            pVolumeNameEnd->next = n;
        else
            pVolumeNameStart = n;
        pVolumeNameEnd = n;
    }
}

int GetVol::GetCorrectNames()
{
    const QList<kplatform::IORegistryObjectPtr> media = kplatform::iokit::allMedia();
    freeNameList();
    GetDisksFromRegistry(media, 1, 0);
    return 0;
}

void GetVol::FillIdentifierIntoList()
{
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace)
            continue;
        QString id;
        // Matched on the partition's own start: an HFS volume's (or an HFS wrapper's embedded
        // volume's) startSector lies inside its partition, which begins at baseSector.
        const long long start = (d->baseSector && d->baseSector <= d->startSector) ? d->baseSector : d->startSector;
        if (d->mapScheme == kMapApple)
            id = GetAPMVolumeIdentifier(start, DriveDevicePath(d), d->isIpod);
        else if (d->mapScheme == kMapGpt)
            id = GetGPTIdentifier(start, DriveDevicePath(d));
        memset(d->bsdName, 0, sizeof d->bsdName);
        if (id.isEmpty() || id.size() > kMaxIdentifier)
            continue;
        SetDriveText(d->bsdName, sizeof d->bsdName, id.toUtf8());
        bool startup = false;
        readMountPoint(DriveBsdName(d), &startup);
        d->isStartupVolume = startup;
    }
    GetMBRSectorList();
}

QString GetVol::GetAPMVolumeIdentifier(long long start, QString devicePath, unsigned char isIpod)
{
    const QString tempFile = KztTempFile(QStringLiteral("TempFile"));
    RemoveKztFile(tempFile);
    QString bsd;
    if (isIpod) {
        devicePath.remove(QLatin1Char('r'));
        bsd = devicePath.mid(5);
    } else {
        bsd = devicePath.mid(6);
    }
    RunDiskTool(QStringLiteral("pdisk"), {devicePath, QStringLiteral("-dump")}, tempFile);
    const QString wanted = QString::number(start);
    for (const QString &line : ReadKztLines(tempFile)) {
        const QStringList f = fieldsOf(line);
        // A partition line: "N:", type, name..., length, "@", base [, "(", size, ")"].
        if (f.size() < 4 || !f[0].endsWith(QLatin1Char(':')))
            continue;
        // The base is the field after the last "@": a partition name may hold an "@" of its own.
        const int at = f.lastIndexOf(QStringLiteral("@"));
        if (at < 0 || at + 1 >= f.size() || f[at + 1] != wanted)
            continue;
        QString number = f[0];
        number.remove(QLatin1Char(':'));
        if (!isDecimal(number))
            continue;
        return bsd + QLatin1Char('s') + number;
    }
    return QString();
}

QString GetVol::GetGPTIdentifier(long long start, QString devicePath)
{
    const QString tempFile = KztTempFile(QStringLiteral("TempFile"));
    const QString bsd = bsdFromRawPath(devicePath);
    RemoveKztFile(tempFile);
    RunDiskTool(QStringLiteral("gpt"), {QStringLiteral("-r"), QStringLiteral("show"), bsd}, tempFile);
    // The volume's own partition line - its start column is the volume's start - gives the
    // partition's number in its index column. Counting the partition lines instead would name
    // another partition whenever the table's entries are not in the order of their starts.
    const QString part = QStringLiteral("GPT part");
    const QString wanted = QString::number(start);
    QString index;
    for (const QString &line : ReadKztLines(tempFile)) {
        const QStringList f = fieldsOf(line);
        if (f.size() > 2 && f[0] == wanted && line.contains(part) && isDecimal(f[2])) {
            index = f[2];
            break;
        }
    }
    if (index.isEmpty())
        return QString();

    RemoveKztFile(tempFile);
    RunDiskTool(QStringLiteral("diskutil"), {QStringLiteral("list"), bsd}, tempFile);
    const QStringList listLines = ReadKztLines(tempFile);
    RemoveKztFile(tempFile);
    const QString number = index + QLatin1Char(':');
    for (const QString &line : listLines) {
        const QStringList f = fieldsOf(line);
        if (f.size() >= 2 && f[0] == number)
            return f.last();
    }
    return QString();
}

void GetVol::GetMBRSectorList()
{
    freeMbrList();
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace || d->mapScheme != kMapMbr)
            continue;
        auto *m = static_cast<MBRSectorInfo *>(calloc(1, sizeof(MBRSectorInfo)));
        if (!m)
            break;
        m->startSector = d->startSector;
        memcpy(m->diskPath, d->devicePath, sizeof m->diskPath);
        if (pMBREnd)
            pMBREnd->next = m;
        else
            pMBRStart = m;
        pMBREnd = m;
    }
    // One fdisk run per disk that holds MBR volumes, unless its volume fills the disk from 0.
    QStringList done;
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace || d->mapScheme != kMapMbr)
            continue;
        const QString path = DriveDevicePath(d);
        if (done.contains(path))
            continue;
        done << path;
        bool bare = false;
        for (DriveInfo *v = pDriveListStart; v; v = v->next)
            if (v->parentId == d->parentId && v->mapScheme == kMapMbr && !v->isFreeSpace && v->startSector == 0)
                bare = true;
        if (!bare)
            FillMBRIdentifier(path);
    }
    ReplaceMBRIdentifier();
}

void GetVol::FillMBRIdentifier(QString devicePath)
{
    const QString tempFile = KztTempFile(QStringLiteral("TempFile"));
    const QString bsd = bsdFromRawPath(devicePath);
    const QByteArray pathBytes = devicePath.toUtf8();
    RemoveKztFile(tempFile);
    RunDiskTool(QStringLiteral("fdisk"), {devicePath}, tempFile);
    const QStringList lines = ReadKztLines(tempFile);

    auto unidentified = [&](bool anyStart, qulonglong start) -> MBRSectorInfo * {
        for (MBRSectorInfo *m = pMBRStart; m; m = m->next)
            if (pathBytes == QByteArray(m->diskPath) && m->bsdName[0] == 0 && (anyStart || m->startSector == start))
                return m;
        return nullptr;
    };
    bool listed = false;
    for (int i = 5; i < lines.size(); ++i) {
        if (!unidentified(true, 0))
            break; // every volume of the disk has its identifier
        const QStringList f = fieldsOf(lines[i]);
        if (f.size() < 11)
            continue;
        listed = true;
        // The bracketed start column: "[" alone then the number, or "[number".
        const bool bracketAlone = f[9] == QLatin1String("[");
        const QString startText = bracketAlone ? f[10] : f[9].mid(1);
        bool ok = false;
        const qulonglong lineStart = startText.toULongLong(&ok);
        QString numText = f[0];
        numText.remove(QLatin1Char(':')).remove(QLatin1Char('*'));
        const int number = numText.toInt();
        auto is = [&](int a, const char *word) {
            return f.size() > a && f[a].compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
        };
        const bool extended = (is(12, "Extended") && is(13, "DOS")) || (is(13, "Extended") && is(14, "DOS"))
                              || is(1, "05") || is(1, "0F") || is(1, "85");
        if (extended)
            continue; // no volume; the logical partitions behind it are numbered below
        // The volume this line describes is the one that starts where the line's start column
        // says, and its number is the line's own; volumes that the listing doesn't show don't
        // hold the others back.
        MBRSectorInfo *cur = ok ? unidentified(false, lineStart) : nullptr;
        QString id;
        if (cur && number > 0)
            id = bsd + QLatin1Char('s') + QString::number(number);
        if (cur && !id.isEmpty() && id.size() <= kMaxIdentifier)
            SetDriveText(cur->bsdName, sizeof cur->bsdName, id.toUtf8());
    }

    // fdisk lists only the four entries of the MBR itself. The logical partitions take the
    // numbers the system gives them (from 5, in chain order, every logical entry counted), each
    // matched on its own start sector.
    if (!listed)
        return;
    for (const auto &logical : logicalPartitionNumbers(devicePath)) {
        MBRSectorInfo *m = unidentified(false, logical.first);
        const QString id = bsd + QLatin1Char('s') + QString::number(logical.second);
        if (m && id.size() <= kMaxIdentifier)
            SetDriveText(m->bsdName, sizeof m->bsdName, id.toUtf8());
    }
}

void GetVol::ReplaceMBRIdentifier()
{
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace || d->mapScheme != kMapMbr)
            continue;
        QString id;
        if (d->startSector == 0) {
            id = bsdFromRawPath(DriveDevicePath(d));
        } else {
            for (MBRSectorInfo *m = pMBRStart; m; m = m->next) {
                if (QByteArray(m->diskPath) == QByteArray(d->devicePath) && m->startSector == d->startSector) {
                    id = QString::fromUtf8(m->bsdName);
                    break;
                }
            }
        }
        memset(d->bsdName, 0, sizeof d->bsdName);
        if (id.size() > kMaxIdentifier)
            id.clear();
        SetDriveText(d->bsdName, sizeof d->bsdName, id.toUtf8());
        if (id.isEmpty())
            continue;
        bool startup = false;
        if (!readMountPoint(id, &startup))
            break; // Info can't be opened: this and the following volumes keep no startup flag
        d->isStartupVolume = startup;
    }
}

void GetVol::ReplaceCorrectNames()
{
    for (DriveInfo *d = pDriveListStart; d; d = d->next) {
        if (d->parentId == 0 || d->isFreeSpace)
            continue;
        const QByteArray bsd(d->bsdName, int(strnlen(d->bsdName, sizeof d->bsdName)));
        for (VolumeNameInfo *n = pVolumeNameStart; n; n = n->next) {
            if (bsd != QByteArray(n->bsdName, int(strnlen(n->bsdName, sizeof n->bsdName))))
                continue;
            if (n->nameLength) {
                memset(d->volumeName, 0, sizeof d->volumeName);
                memcpy(d->volumeName, n->name, qMin<size_t>(n->nameLength, sizeof d->volumeName));
                d->volumeNameLength = n->nameLength;
            }
            break;
        }
    }
    emit OnLoadingFinish();
}
