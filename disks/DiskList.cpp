// The whole disks of the drive list, from the I/O Kit's media objects.
#include "DiskIO.h"
#include "DiskList.h"
#include "DriveInfo.h"

#include "BlockSize.h"
#include "IOKitStandIn.h"

#include <QObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Rebuilds the global linked list of drives from the registry's media objects. GetDisk empties the
// list, collects the raw device paths of removable media, then goes through the whole media and
// appends a numbered record for each one it keeps, flagged as removable when its path was
// collected. GetDiskType sorts the media by their registry ancestors, and both passes use it as a
// filter.
void (*sizeMissingHandler)() = nullptr;

} // namespace

// A null handler brings back the message on stderr.
void SetSizeMissingHandler(void (*handler)())
{
    sizeMissingHandler = handler;
}

// A null iterator skips the query; the result is 0 either way.
int FindAllDrives(QList<kplatform::IORegistryObjectPtr> *iterator)
{
    if (iterator)
        *iterator = kplatform::iokit::matchingMedia(QStringLiteral("Whole"));
    return 0;
}

int FindRemovableDrives(QList<kplatform::IORegistryObjectPtr> *iterator)
{
    if (iterator)
        *iterator = kplatform::iokit::matchingMedia(QStringLiteral("Removable"));
    return 0;
}

// The walk starts at the medium and climbs through its parents, so a CD or DVD medium is
// recognised before a block storage device above it could give 1. 0 means that none of these
// classes was met.
int GetDiskType(const kplatform::IORegistryObjectPtr &object)
{
    // A registry deeper than this is not one the system builds; stop rather than loop.
    int guard = 64;
    for (kplatform::IORegistryObjectPtr o = object; o && guard-- > 0; o = o->parent()) {
        if (o->conformsTo(QStringLiteral("IOCDMedia")))
            return 2;
        if (o->conformsTo(QStringLiteral("IODVDMedia")))
            return 4;
        if (o->conformsTo(QStringLiteral("IOBlockStorageDevice")))
            return 1;
    }
    return 0;
}

void GetDisk()
{
    FreeDriveList();
    dwGlobalId = 1;

    QList<kplatform::IORegistryObjectPtr> removable, whole;
    FindRemovableDrives(&removable);
    FindAllDrives(&whole);
    QStringList removablePaths;
    for (const auto &m : removable) {
        const QVariantMap props = m->properties();
        // Only media of type 1 are collected, so a removable CD is listed below without the
        // removable flag.
        if (GetDiskType(m) != 1)
            continue;
        const QString bsd = props.value(QStringLiteral("BSD Name")).toString();
        if (!bsd.isEmpty())
            removablePaths << QStringLiteral("/dev/r") + bsd;
    }

    for (const auto &m : whole) {
        const QVariantMap props = m->properties();
        const int type = GetDiskType(m);
        // DVD media get no record and use up no id.
        if (type == 4)
            continue;
        const QString entryName = QString::fromUtf8(m->name().toUtf8().left(64));
        const bool hasSize = props.contains(QStringLiteral("Size"));
        if (!hasSize) {
            if (sizeMissingHandler)
                sizeMissingHandler();
            else
                fprintf(stderr, "%s: %s\n", qPrintable(QObject::tr("Size Missing")),
                        qPrintable(QObject::tr("kIOMediaSizeKey property missing")));
        }
        const qint64 size = props.value(QStringLiteral("Size")).toLongLong();

        QString rawPath;
        uint32_t blockSize = 512; // a medium without a BSD name can't be asked
        const QString bsd = props.value(QStringLiteral("BSD Name")).toString();
        if (!bsd.isEmpty()) {
            rawPath = (QStringLiteral("/dev/r") + bsd).left(1023);
            // This value stays when the device can't be opened or gives no usable block size; the
            // medium is still listed.
            blockSize = 2048;
            int fd = OpenDrive(rawPath, O_RDONLY);
            uint32_t bs = 0;
            if (fd < 0 || kplatform::getDeviceBlockSize(fd, &bs) != 0 || bs == 0) {
                perror("ioctl");
            } else {
                blockSize = bs;
            }
            if (fd >= 0)
                ::close(fd);
        }

        DriveInfo *r = NewDriveInfo();
        if (!r)
            break;
        SetDriveText(r->devicePath, sizeof r->devicePath, rawPath.toUtf8());
        r->parentId = 0;
        r->driveId = dwGlobalId;
        r->diskType = uint32_t(type);
        // A CD is held to 2048 whatever block size the device reported.
        r->sectorSize = type == 2 ? 2048 : blockSize;
        r->isRemovable = !rawPath.isEmpty() && removablePaths.contains(rawPath);
        if (r->isRemovable)
            r->isIpod = m->name() == QLatin1String("Apple iPod Media");
        if (hasSize) {
            GetSizeString(size / 512, reinterpret_cast<unsigned char *>(r->sizeText), 512);
            // Counted in the record's own sectors, so sectorSize must be set first: a CD of
            // 734003200 bytes has 358400 sectors of 2048, while the size text above is given
            // 1433600 units of 512.
            r->sectorCount = size > 0 ? uint64_t(size) / r->sectorSize : 0; // what its partitions are held to
        }
        SetDriveVolumeName(r, entryName.left(64));
        r->next = nullptr;
        // The first record also becomes the start of the list, which needs pDriveListEnd to be
        // null after FreeDriveList.
        if (pDriveListEnd)
            pDriveListEnd->next = r;
        else
            pDriveListStart = r;
        pDriveListEnd = r;
        // Advanced only after a record is linked, so ids run from 1 without gaps and dwGlobalId
        // ends as the next free one.
        ++dwGlobalId;
    }
}
