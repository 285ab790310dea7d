// The drive list: its records, the whole-disk load (GetDisk) and the size text.
#include "DriveInfo.h"

#include <QObject>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Keeps the drive records as a singly linked list and converts their fixed-size fields to and from
// Qt strings. NewDriveInfo makes a record, the setters fill it within the bounds of its arrays,
// and FreeDriveList releases what is reachable from pDriveListStart. The globals are used without
// a lock here, so callers must not walk the list while it is being freed or rebuilt.
DriveInfo *pDriveListStart = nullptr;
DriveInfo *pDriveListEnd = nullptr;
uint32_t dwGlobalId = 1;

DriveInfo *NewDriveInfo()
{
    // Zero filling makes next null, the texts empty and parentId 0. The result is null when memory
    // runs out, and the block must be released with free.
    return static_cast<DriveInfo *>(calloc(1, sizeof(DriveInfo)));
}

void FreeDriveList()
{
    DriveInfo *p = pDriveListStart;
    while (p) {
        // The link is read before its record is freed.
        DriveInfo *n = p->next;
        free(p);
        p = n;
    }
    // Record pointers kept elsewhere are invalid from here on.
    pDriveListStart = nullptr;
    pDriveListEnd = nullptr;
}

void GetSizeString(long long count, unsigned char *text, unsigned int unit)
{
    if (!text)
        return;
    // In floating point: a count read from a damaged map may be far past what 64 bits hold.
    const double bytes = double(count) * double(unit);
    const char *suffix;
    double value;
    // The magnitude picks the unit. 976773168 sectors of 512 bytes are 500107862016 bytes, below
    // 2^40, so they are divided by 2^30 to 465.76174.
    if (std::fabs(bytes) >= double(1LL << 40)) {
        value = double(bytes) / double(1LL << 40);
        suffix = " TB";
    } else if (std::fabs(bytes) >= double(1LL << 30)) {
        value = double(bytes) / double(1LL << 30);
        suffix = " GB";
    } else if (std::fabs(bytes) >= double(1LL << 20)) {
        value = double(bytes) / double(1LL << 20);
        suffix = " MB";
    } else {
        value = double(bytes) / 1024.0;
        suffix = " KB";
    }
    QString s = QStringLiteral("%1 ").arg(value, 0, 'g', 8, QLatin1Char(' '));
    // Two decimals are kept by cutting, not rounding: 465.76174 becomes "465.76".
    const int dot = s.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        s.truncate(dot + 3);
    s += QObject::tr(suffix);
    const QByteArray latin = s.toLatin1();
    // At most 31 bytes plus the terminator fit the caller's 32.
    const int n = qMin(latin.size(), 31);
    memcpy(text, latin.constData(), size_t(n));
    text[n] = 0;
}

QString DriveVolumeName(const DriveInfo *d)
{
    if (!d)
        return QString();
    // The stored length is in bytes, two per unit; the cap keeps a larger value from reading past
    // the array.
    int units = int(qMin<uint32_t>(d->volumeNameLength / 2, 128));
    // A name taken from a fixed-size map field carries zero units after its text.
    for (int i = 0; i < units; ++i) {
        if (d->volumeName[i] == 0) {
            units = i;
            break;
        }
    }
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(d->volumeName), units);
}

static QString fieldText(const char *field, size_t size)
{
    // The scan stops at the field's end even if no terminator is found.
    return QString::fromUtf8(field, int(strnlen(field, size)));
}

QString DriveDevicePath(const DriveInfo *d)
{
    return d ? fieldText(d->devicePath, sizeof d->devicePath) : QString();
}

QString DriveBsdName(const DriveInfo *d)
{
    return d ? fieldText(d->bsdName, sizeof d->bsdName) : QString();
}

void SetDriveVolumeName(DriveInfo *d, const QString &name)
{
    if (!d)
        return;
    memset(d->volumeName, 0, sizeof d->volumeName);
    const int units = qMin<int>(name.size(), 128);
    memcpy(d->volumeName, name.utf16(), size_t(units) * 2);
    d->volumeNameLength = uint32_t(units * 2);
}

uint64_t DriveVolumeStart(const DriveInfo *d)
{
    // For an HFS volume with baseSector 64 and startSector 90 the result is 64. d must not be null
    // here, unlike in the text readers.
    if (d->fileSystemKind == kFsHfs && d->baseSector <= d->startSector)
        return d->baseSector;
    return d->startSector;
}

void SetDriveText(char *field, size_t size, const QByteArray &text)
{
    if (!field || size == 0)
        return;
    memset(field, 0, size);
    memcpy(field, text.constData(), qMin(size_t(text.size()), size - 1));
}

DriveInfo *FindDriveById(uint32_t id)
{
    for (DriveInfo *p = pDriveListStart; p; p = p->next)
        if (p->driveId == id)
            return p;
    return nullptr;
}

