// The stand-in partition tools, printing in the system tools' layout: pdisk -dump (Apple map),
// gpt -r show (GUID table), fdisk (MBR), and sw_vers.
#include "HostTool.h"

#include "HostRoot.h"

#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace hosttool {

using namespace kplatform;

namespace {

// Finds the whole disk named by a device path or BSD name.
bool wholeDisk(const QString &arg, HostDisk *disk)
{
    // The disk is copied into the caller's object because desc ends with this call, so callers
    // hold no pointer obtained from it.
    const HostDescription desc = HostDescription::load();
    const QString name = wholeDiskName(fixedPath(arg));
    // An empty name skips the lookup and ends in the same false as a disk the description lacks;
    // *disk is left untouched in both cases.
    const HostDisk *d = name.isEmpty() ? nullptr : desc.disk(name);
    if (!d)
        return false;
    *disk = *d;
    return true;
}

// The unit is chosen from the unrounded size, in steps of 1024, with one decimal: 1536 bytes give
// "1.5K", 5242880 give "5.0M" and 2147483648 give "2.0G".
QString megs(quint64 bytes)
{
    const double m = double(bytes) / (1024.0 * 1024.0);
    if (m >= 1024.0)
        return QStringLiteral("%1G").arg(m / 1024.0, 0, 'f', 1);
    if (m >= 1.0)
        return QStringLiteral("%1M").arg(m, 0, 'f', 1);
    return QStringLiteral("%1K").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

// Yields one whole sector or an empty array: a failed open, a failed read and a short read all end
// the same way, so the size of the result tells success from failure.
QByteArray readSector(const QString &path, quint64 sector, quint32 bs)
{
    QByteArray buf(int(bs), '\0');
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    // pread takes the offset itself, so no seek is needed. The product is computed in 64 bits
    // because sector is a quint64; sector 2 of a disk with 2048-byte blocks starts at byte 4096.
    const ssize_t got = ::pread(fd, buf.data(), bs, off_t(sector * bs));
    ::close(fd);
    return got == ssize_t(bs) ? buf : QByteArray();
}

} // namespace

int swVersMain(const QStringList &)
{
    const HostSystem s = HostDescription::load().system;
    out(QStringLiteral("ProductName:\t%1\nProductVersion:\t%2\nBuildVersion:\t%3\n").arg(s.productName, s.productVersion, s.buildVersion));
    return 0;
}

// pdisk DEVICE -dump
int pdiskMain(const QStringList &args)
{
    QString device;
    bool dump = false;
    for (const QString &a : args) {
        // Options may stand before or after the device, and of several devices the last one
        // counts.
        if (a == QLatin1String("-dump") || a == QLatin1String("-l"))
            dump = true;
        else if (!a.startsWith(QLatin1Char('-')))
            device = a;
    }
    if (device.isEmpty() || !dump) {
        err(QStringLiteral("usage: pdisk device -dump\n"));
        return 1;
    }
    HostDisk disk;
    if (!wholeDisk(device, &disk)) {
        err(QStringLiteral("pdisk: can't open file '%1' (No such file or directory)\n").arg(device));
        return 1;
    }
    const PartitionMap map = readPartitionMap(disk.backingPath(), disk.blockSize);
    // A disk with another map, or none, is answered on standard output, unlike the errors above,
    // but still with status 1.
    if (map.scheme != MapScheme::Apple) {
        out(QStringLiteral("%1: No valid block 1 on '%1'\n").arg(device));
        return 1;
    }
    QString text = QStringLiteral("%1\tmap block size=%2\n").arg(device).arg(disk.blockSize);
    text += QStringLiteral("   #:                type name                   length   base      ( size )\n");
    for (const PartitionEntry &e : map.entries) {
        QString line = QStringLiteral("%1:").arg(e.slice, 4);
        // Text is cut before it is padded, so a long type or name can't push the later columns
        // aside. The numbers below are padded but not cut, since a lost digit would give a wrong
        // value.
        line += QLatin1Char(' ') + printableName(e.type).left(19).rightJustified(19);
        line += QLatin1Char(' ') + printableName(e.name).left(20).leftJustified(20);
        line += QLatin1Char(' ') + QString::number(e.sectorCount).rightJustified(10);
        line += QStringLiteral(" @ ") + QString::number(e.startSector).leftJustified(8);
        // Entries below 1 MiB end after their base: 63 sectors of 512 bytes are 32256 bytes and
        // get no size in brackets.
        if (e.sectorCount * disk.blockSize >= 1024 * 1024)
            line += QStringLiteral(" (%1)").arg(megs(e.sectorCount * disk.blockSize).rightJustified(6));
        text += line + QLatin1Char('\n');
    }
    text += QStringLiteral("\nDevice block size=%1, Number of Blocks=%2 (%3)\nDeviceType=0x0, DeviceId=0x0\n\n")
                .arg(disk.blockSize)
                .arg(map.diskSectors)
                .arg(megs(map.diskSectors * disk.blockSize));
    out(text);
    return 0;
}

// gpt [-r] show DEVICE
int gptMain(const QStringList &args)
{
    QStringList rest;
    // The three known flags are dropped wherever they stand. Another option stays in rest, makes
    // the count or the verb wrong and so leads to the usage text.
    for (const QString &a : args)
        if (a != QLatin1String("-r") && a != QLatin1String("-v") && a != QLatin1String("-q"))
            rest.append(a);
    if (rest.size() != 2 || rest[0] != QLatin1String("show")) {
        err(QStringLiteral("usage: gpt [-r] show device\n"));
        return 1;
    }
    HostDisk disk;
    if (!wholeDisk(rest[1], &disk)) {
        err(QStringLiteral("gpt show: unable to open device '%1': No such file or directory\n").arg(rest[1]));
        return 1;
    }
    const QString path = disk.backingPath();
    const PartitionMap map = readPartitionMap(path, disk.blockSize);
    // An empty map gives 0 here instead of wrapping around. The number of digits in the last
    // sector sets the width of both number columns, with 5 as the least so that the heading
    // "start" fits.
    const quint64 last = map.diskSectors ? map.diskSectors - 1 : 0;
    const int w = qMax(5, int(QString::number(last).size()));
    struct Row {
        quint64 start, size;
        int index;
        QString contents;
    };
    // Rows are gathered first and printed later, since the gaps between them show only once they
    // are in order. Index 0 marks a row that is no partition; its index column is left blank.
    QList<Row> rows;
    if (map.scheme == MapScheme::Gpt) {
        const QByteArray hdr = readSector(path, 1, disk.blockSize);
        const auto *h = reinterpret_cast<const uchar *>(hdr.constData());
        auto le32 = [](const uchar *p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); };
        const quint64 tableBytes = quint64(qMin<quint32>(le32(h + 80), 1024)) * qMin<quint32>(le32(h + 84), 1024);
        // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which take 32
        // sectors of 512 bytes or 4 of 4096.
        const quint64 tableSectors = (tableBytes + disk.blockSize - 1) / disk.blockSize;
        rows.append({0, 1, 0, QStringLiteral("PMBR")});
        rows.append({1, 1, 0, QStringLiteral("Pri GPT header")});
        rows.append({2, tableSectors, 0, QStringLiteral("Pri GPT table")});
        QList<PartitionEntry> parts = map.entries;
        std::sort(parts.begin(), parts.end(), [](const PartitionEntry &a, const PartitionEntry &b) { return a.startSector < b.startSector; });
        for (const PartitionEntry &e : parts)
            rows.append({e.startSector, e.sectorCount, e.slice, QStringLiteral("GPT part - ") + e.type});
        // The backup lies in reverse at the end of the disk: its table just below the last sector,
        // its header in the last one. The test keeps the subtraction from wrapping and the backup
        // table from starting before sector 2; with 32 table sectors, last must be at least 34.
        if (last > tableSectors + 1) {
            rows.append({last - tableSectors, tableSectors, 0, QStringLiteral("Sec GPT table")});
            rows.append({last, 1, 0, QStringLiteral("Sec GPT header")});
        }
    } else if (map.scheme == MapScheme::Mbr) {
        rows.append({0, 1, 0, QStringLiteral("MBR")});
        // Slices above 4 are logical partitions by the usual MBR numbering. They lie inside an
        // extended partition whose own row already covers their sectors.
        for (const PartitionEntry &e : map.entries)
            if (e.slice <= 4)
                rows.append({e.startSector, e.sectorCount, e.slice, QStringLiteral("MBR part %1").arg(e.mbrType)});
    }
    // The loop below finds gaps by comparing each start with the end reached so far, so starts
    // must ascend. The stable sort keeps rows with equal starts in the order they were added, map
    // structures of the front before partitions.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.start < b.start; });
    QString text = QStringLiteral("  %1  %2  index  contents\n").arg(QStringLiteral("start").rightJustified(w), QStringLiteral("size").rightJustified(w));
    // The first sector not covered by a row printed so far. After a table that ends with sector 33
    // it is 34; a partition at 40 then brings a free row of start 34 and size 6.
    quint64 next = 0;
    auto freeRow = [&](quint64 from, quint64 to) {
        if (to > from)
            text += QStringLiteral("  %1  %2\n").arg(QString::number(from).rightJustified(w), QString::number(to - from).rightJustified(w));
    };
    for (const Row &r : rows) {
        if (r.start > next)
            freeRow(next, r.start);
        text += QStringLiteral("  %1  %2  %3  %4\n")
                    .arg(QString::number(r.start).rightJustified(w), QString::number(r.size).rightJustified(w),
                         r.index ? QString::number(r.index).rightJustified(5) : QString(5, QLatin1Char(' ')), r.contents);
        // The maximum keeps next from moving back when a row lies inside an earlier one; otherwise
        // sectors already covered would be printed as free.
        next = qMax(next, r.start + r.size);
    }
    // The gap after the last row. With the backup GPT rows present, next has already reached the
    // end of the disk and nothing is added.
    if (map.diskSectors > next)
        freeRow(next, map.diskSectors);
    out(text);
    return 0;
}

// fdisk DEVICE: the four entries of the MBR, as the system's fdisk prints them.
int fdiskMain(const QStringList &args)
{
    QString device;
    for (const QString &a : args)
        if (!a.startsWith(QLatin1Char('-')))
            device = a;
    HostDisk disk;
    if (device.isEmpty() || !wholeDisk(device, &disk)) {
        err(QStringLiteral("fdisk: %1: No such file or directory\n").arg(device));
        return 1;
    }
    const QString path = disk.backingPath();
    // Sector 0 is read directly and not through readPartitionMap, so a GPT disk shows the entries
    // of its protective MBR here.
    const QByteArray mbr = readSector(path, 0, disk.blockSize);
    const quint64 sectors = quint64(disk.byteSize()) / disk.blockSize;
    // Whole cylinders of 255 heads by 63 sectors, 16065 sectors each, with the remainder dropped:
    // 1000000 sectors give 62.
    const quint64 cyls = sectors / (255 * 63);
    QString text = QStringLiteral("Disk: %1\tgeometry: %2/255/63 [%3 sectors]\n").arg(device).arg(cyls).arg(sectors);
    // The size is tested first because a failed read leaves the array empty. The casts matter
    // where char is signed: 0xAA would otherwise compare as a negative number.
    const bool valid = mbr.size() >= 512 && uchar(mbr[510]) == 0x55 && uchar(mbr[511]) == 0xAA;
    text += QStringLiteral("Signature: 0x%1\n").arg(valid ? QStringLiteral("AA55") : QStringLiteral("0"));
    text += QStringLiteral("         Starting       Ending\n");
    text += QStringLiteral(" #: id  cyl  hd sec -  cyl  hd sec [     start -       size]\n");
    text += QStringLiteral("------------------------------------------------------------------------\n");
    auto typeName = [](int t) -> QString {
        switch (t) {
        case 0x00: return QStringLiteral("unused");
        case 0x01: return QStringLiteral("Primary DOS w/ 12 bit FAT");
        case 0x04: return QStringLiteral("Primary DOS w/ 16 bit FAT");
        case 0x05: return QStringLiteral("Extended DOS");
        case 0x06: return QStringLiteral("Primary big DOS (> 32MB)");
        case 0x07: return QStringLiteral("HPFS/QNX/AUX");
        case 0x0B: return QStringLiteral("Win95 FAT-32");
        case 0x0C: return QStringLiteral("Win95 FAT32L");
        case 0x0E: return QStringLiteral("DOS FAT-16");
        case 0x0F: return QStringLiteral("Extended LBA");
        case 0x83: return QStringLiteral("Linux files*");
        case 0x85: return QStringLiteral("Linux extended");
        case 0xAB: return QStringLiteral("Darwin Boot");
        case 0xAF: return QStringLiteral("HFS+");
        case 0xEE: return QStringLiteral("EFI GPT protective");
        case 0xEF: return QStringLiteral("EFI system partition");
        default: return QStringLiteral("<Unknown ID>");
        }
    };
    for (int i = 0; i < 4; ++i) {
        // The table starts at byte 446, and its four entries of 16 bytes end at 510, right before
        // the signature. Without a valid signature each row is built from zeros and prints as
        // unused.
        const uchar *e = valid ? reinterpret_cast<const uchar *>(mbr.constData()) + 446 + 16 * i : nullptr;
        uchar zero[16] = {};
        if (!e)
            e = zero;
        // Built byte by byte, so the little-endian fields read the same on a big-endian host, and
        // from entries that start at 446, which is no multiple of four.
        auto le32 = [](const uchar *p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); };
        // The top two bits of the sector byte are bits 8 and 9 of the cylinder. The bytes FE FF FF
        // give head 254, sector 63 and cylinder 768 + 255 = 1023, the highest this form can hold.
        const int shd = e[1], ssec = e[2] & 0x3f, scyl = ((e[2] & 0xc0) << 2) | e[3];
        const int ehd = e[5], esec = e[6] & 0x3f, ecyl = ((e[6] & 0xc0) << 2) | e[7];
        // The star marks an entry whose flag byte is 0x80. Start and size come from the entry's
        // sector fields at bytes 8 and 12, not from the cylinder values.
        text += QStringLiteral("%1%2: %3 %4 %5 %6 - %7 %8 %9 [%10 - %11] %12\n")
                    .arg(e[0] == 0x80 ? QLatin1Char('*') : QLatin1Char(' '))
                    .arg(i + 1)
                    .arg(QStringLiteral("%1").arg(e[4], 2, 16, QLatin1Char('0')).toUpper())
                    .arg(scyl, 4).arg(shd, 3).arg(ssec, 3)
                    .arg(ecyl, 4).arg(ehd, 3).arg(esec, 3)
                    .arg(le32(e + 8), 10).arg(le32(e + 12), 10)
                    .arg(typeName(e[4]).leftJustified(12));
    }
    out(text);
    return 0;
}

} // namespace hosttool
