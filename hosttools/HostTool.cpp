// Resolution of disk and volume names for the stand-in tools, and their shared print helpers.
#include "HostTool.h"

#include "HfsCheck.h"
#include "HostRoot.h"
#include "VolumeBackup.h"

#include <QRegularExpression>

#include <cstdio>
#include <limits>

namespace hosttool {

using namespace kplatform;

bool resolveTarget(const QString &argIn, Target *t)
{
    t->desc = HostDescription::load();
    QString arg = fixedPath(argIn);
    QString bsd;
    static const QRegularExpression devRe(QStringLiteral("^(?:/dev/r?)?(disk\\d+(?:s\\d+)?)$"));
    const auto m = devRe.match(arg);
    if (m.hasMatch()) {
        bsd = m.captured(1);
    } else if (arg.startsWith(QLatin1Char('/'))) {
        QString mp = arg;
        while (mp.size() > 1 && mp.endsWith(QLatin1Char('/')))
            mp.chop(1);
        bsd = t->desc.volumeMountedAt(mp);
    }
    if (bsd.isEmpty())
        return false;
    const HostDisk *d = t->desc.disk(wholeDiskName(bsd));
    if (!d)
        return false;
    t->disk = *d;
    t->bsd = bsd;
    t->backing = d->backingPath();
    t->map = readPartitionMap(t->backing, d->blockSize);
    if (bsd == d->bsdName) {
        t->whole = true;
        t->offset = 0;
        t->length = quint64(d->byteSize());
        if (t->map.scheme == MapScheme::None && d->mediaKind == QLatin1String("block")) {
            t->probe = probeVolume(t->backing, 0, t->length);
            t->bareVolume = t->probe.kind != VolumeKind::Unknown;
        }
    } else {
        const int slice = bsd.mid(bsd.lastIndexOf(QLatin1Char('s')) + 1).toInt();
        const PartitionEntry *e = t->map.bySlice(slice);
        if (!e || e->free || e->extended)
            return false;
        t->entry = *e;
        t->offset = e->startSector * d->blockSize;
        t->length = e->sectorCount * d->blockSize;
        // A partition the map says reaches past the disk is read and written only on the disk.
        const quint64 disk = quint64(qMax<qint64>(0, d->byteSize()));
        t->offset = qMin(t->offset, disk);
        t->length = qMin(t->length, disk - t->offset);
        // An empty one (or one wholly past the disk) is nothing a tool can act on: a length of 0
        // would mean "to the disk's end" to the readers and writers.
        if (t->length == 0)
            return false;
        t->probe = probeVolume(t->backing, t->offset, t->length);
        t->overlapsOther = overlapsAnotherPartition(t->map, t->offset, t->length);
    }
    if (const HostVolume *v = t->desc.volume(bsd)) {
        t->mountPoint = v->mountPoint;
        t->startup = v->startup;
    }
    return true;
}

bool volumeTarget(const Target &t, hfswriter::VolumeTarget *target, QString *why)
{
    if (t.overlapsOther) {
        if (why)
            *why = QStringLiteral("the partition map makes its partition overlap another partition");
        return false;
    }
    if (t.probe.kind != VolumeKind::HfsWrapper) {
        // A partition larger than its volume by a block or more (a map that says more than the
        // volume was made for) is written only as far as the volume's own blocks go: the rest
        // may be another partition's.
        quint64 length = t.length;
        const quint64 own = t.probe.totalBlocks * t.probe.blockSize;
        if (own >= 2048 && own < length && length - own >= t.probe.blockSize)
            length = own;
        *target = {t.backing, t.offset, length};
        return true;
    }
    if (t.probe.embeddedOutside) {
        if (why)
            *why = QStringLiteral("the embedded volume lies outside its partition");
        return false;
    }
    *target = {t.backing, t.offset + t.probe.hfsPlusOffset, t.probe.hfsPlusLength};
    return true;
}

QString volumeBackupDir()
{
    return kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp"));
}

bool restoreInterruptedChanges(const QString &tool, const QString &path, QString *why)
{
    QStringList restored;
    const bool ok = hfswriter::restoreVolumeBackups(path, volumeBackupDir(), &restored, why);
    if (!restored.isEmpty())
        err(QStringLiteral("%1: the volume in %2 was left half changed; its old contents were put back\n")
                .arg(tool, path));
    return ok;
}

QString printableName(const QString &name)
{
    return QString::fromStdString(hfscheck::oneLine(name.toStdString()));
}

QString decimalSize(quint64 bytes)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    double v = double(bytes);
    int u = 0;
    while (v >= 1000.0 && u < 5) {
        v /= 1000.0;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(units[u]));
}

bool parseByteSize(const QString &text, qint64 *bytes)
{
    static const QRegularExpression re(QStringLiteral("^(\\d+)([kmgt]?)$"), QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return false;
    bool ok = false;
    qint64 v = m.captured(1).toLongLong(&ok);
    const QString unit = m.captured(2).toLower();
    const int shift = unit.isEmpty() ? 0 : 10 * (1 + int(QStringLiteral("kmgt").indexOf(unit)));
    if (!ok || v < 0 || (shift && v > (std::numeric_limits<qint64>::max() >> shift)))
        return false;
    *bytes = v << shift;
    return true;
}

QString infoLine(const QString &key, const QString &value)
{
    QString k = key + QLatin1Char(':');
    k = k.leftJustified(25) + QLatin1Char(' ');
    return QStringLiteral("   ") + k + value;
}

void out(const QString &text)
{
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

void err(const QString &text)
{
    std::fflush(stdout);
    const QByteArray b = text.toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

} // namespace hosttool
