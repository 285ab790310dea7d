// The stand-in registry, rebuilt from the host description at each query.
#include "IOKitStandIn.h"

#include "HostDescription.h"
#include "PartitionMap.h"

namespace kplatform {
namespace iokit {

namespace {

// Turns the described disks and their partition maps into linked registry objects and answers
// queries over them. build() makes a chain for each disk, from device through driver to whole
// media, and hangs the partitions below the whole media. The links run from child to parent as
// shared pointers, so a returned object keeps its ancestors alive after the lists are gone.
// Nothing is kept between queries, so objects from two calls are distinct even for the same disk.
struct DiskMedia {
    IORegistryObjectPtr whole;
    QList<IORegistryObjectPtr> partitions;
};

// Without partitions the backing files' partition maps aren't read, which spares that work for
// queries that want whole disks.
QList<DiskMedia> build(bool withPartitions)
{
    QList<DiskMedia> out;
    const HostDescription desc = HostDescription::load();
    for (const HostDisk &d : desc.disks) {
        // Most derived class first: className() returns the first entry and conformsTo() searches
        // the list, so the CD and DVD classes are prepended.
        QStringList deviceClasses{QStringLiteral("IOBlockStorageDevice"), QStringLiteral("IOService")};
        QStringList mediaClasses{QStringLiteral("IOMedia"), QStringLiteral("IOStorage"), QStringLiteral("IOService")};
        if (d.mediaKind == QLatin1String("cd")) {
            deviceClasses.prepend(QStringLiteral("IOCDBlockStorageDevice"));
            mediaClasses.prepend(QStringLiteral("IOCDMedia"));
        } else if (d.mediaKind == QLatin1String("dvd")) {
            deviceClasses.prepend(QStringLiteral("IODVDBlockStorageDevice"));
            mediaClasses.prepend(QStringLiteral("IODVDMedia"));
        }
        auto device = IORegistryObjectPtr::create(deviceClasses, d.registryName, QVariantMap{}, IORegistryObjectPtr());
        auto driver = IORegistryObjectPtr::create(QStringList{QStringLiteral("IOBlockStorageDriver"), QStringLiteral("IOStorage"), QStringLiteral("IOService")},
                                                  QStringLiteral("IOBlockStorageDriver"), QVariantMap{}, device);
        const qint64 size = d.byteSize();
        QVariantMap props{
            {QStringLiteral("BSD Name"), d.bsdName},
            {QStringLiteral("Whole"), true},
            {QStringLiteral("Removable"), d.removable},
            {QStringLiteral("Ejectable"), d.ejectable},
            {QStringLiteral("Preferred Block Size"), qint64(d.blockSize)},
        };
        // An unknown size leaves the property out instead of reporting zero bytes.
        if (size > 0)
            props.insert(QStringLiteral("Size"), size);
        DiskMedia dm;
        dm.whole = IORegistryObjectPtr::create(mediaClasses, d.registryName, props, driver);
        if (withPartitions && d.mediaKind == QLatin1String("block")) {
            const PartitionMap map = readPartitionMap(d.backingPath(), d.blockSize);
            for (const PartitionEntry &e : map.entries) {
                // Free space and extended containers get no object, but their slice numbers stay
                // taken: if slice 2 is free, disk1s1 is followed by disk1s3.
                if (e.free || e.extended)
                    continue;
                const QString bsd = QStringLiteral("%1s%2").arg(d.bsdName).arg(e.slice);
                QVariantMap pp{
                    {QStringLiteral("BSD Name"), bsd},
                    {QStringLiteral("Whole"), false},
                    {QStringLiteral("Removable"), d.removable},
                    {QStringLiteral("Ejectable"), d.ejectable},
                    {QStringLiteral("Size"), qint64(e.sectorCount * d.blockSize)},
                    {QStringLiteral("Preferred Block Size"), qint64(d.blockSize)},
                };
                const QString name = e.name.isEmpty() ? QStringLiteral("Untitled %1").arg(e.slice) : e.name;
                dm.partitions.append(IORegistryObjectPtr::create(QStringList{QStringLiteral("IOMedia"), QStringLiteral("IOStorage"), QStringLiteral("IOService")},
                                                                 name, pp, dm.whole));
            }
        }
        out.append(dm);
    }
    return out;
}

} // namespace

QList<IORegistryObjectPtr> allMedia()
{
    QList<IORegistryObjectPtr> out;
    // One build serves both loops, so a partition's parent is the very object listed for its whole
    // disk.
    const QList<DiskMedia> disks = build(true);
    for (const DiskMedia &d : disks)
        out.append(d.whole);
    for (const DiskMedia &d : disks)
        out += d.partitions;
    return out;
}

QList<IORegistryObjectPtr> matchingMedia(const QString &boolProperty, bool value)
{
    QList<IORegistryObjectPtr> out;
    // Just the query for "Whole" equal to true can do without partitions; "Whole" false or another
    // property may match them.
    const bool wantPartitions = !(boolProperty == QLatin1String("Whole") && value);
    for (const IORegistryObjectPtr &m : (wantPartitions ? allMedia() : [] {
             QList<IORegistryObjectPtr> w;
             for (const DiskMedia &d : build(false))
                 w.append(d.whole);
             return w;
         }())) {
        const QVariant v = m->properties().value(boolProperty);
        // An absent property converts to false, so without the validity test a query for false
        // would match objects that lack it.
        if (v.isValid() && v.toBool() == value)
            out.append(m);
    }
    return out;
}

bool waitQuiet(int)
{
    return true;
}

} // namespace iokit
} // namespace kplatform
