// The I/O Kit stand-in: the registry's media objects, built from the host description and the
// partition maps of the disks.
//
// Each whole disk gives an IOMedia object (IOCDMedia / IODVDMedia for "cd" / "dvd" media) whose
// parents are an IOBlockStorageDriver and an IOBlockStorageDevice (IOCDBlockStorageDevice /
// IODVDBlockStorageDevice); each partition gives an IOMedia object whose parent is its disk's
// IOMedia. Properties: "BSD Name" (QString), "Size" (qint64 bytes), "Whole" (bool),
// "Removable" (bool), "Ejectable" (bool), "Preferred Block Size" (qint64).
#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kplatform {

class IORegistryObject;
using IORegistryObjectPtr = QSharedPointer<const IORegistryObject>;

class IORegistryObject
{
public:
    // Class name ("IOMedia", "IOCDMedia", "IOBlockStorageDevice", ...).
    QString className() const { return m_classes.value(0); }
    // True when the object is of `className` or of a class derived from it (IOObjectConformsTo).
    bool conformsTo(const QString &className) const { return m_classes.contains(className); }
    // IORegistryEntryGetName.
    QString name() const { return m_name; }
    // IORegistryEntryCreateCFProperties.
    QVariantMap properties() const { return m_properties; }
    // The parent in the IOService plane; null at the top.
    IORegistryObjectPtr parent() const { return m_parent; }

    IORegistryObject(QStringList classes, QString name, QVariantMap props, IORegistryObjectPtr parent)
        : m_classes(std::move(classes)), m_name(std::move(name)), m_properties(std::move(props)), m_parent(std::move(parent)) {}

private:
    QStringList m_classes; // most derived first
    QString m_name;
    QVariantMap m_properties;
    IORegistryObjectPtr m_parent;
};

namespace iokit {

// Every IOMedia object (whole media first in host-description order, each followed by nothing;
// then the partitions of each disk in slice order), built fresh from the host description.
QList<IORegistryObjectPtr> allMedia();

// IOServiceGetMatchingServices for IOMedia with a bool property equal to `value`
// ("Whole" true: the whole disks; "Removable" true: the removable media).
QList<IORegistryObjectPtr> matchingMedia(const QString &boolProperty, bool value = true);

// IOKitWaitQuiet: the stand-in registry is always quiet; returns true at once.
bool waitQuiet(int timeoutMs);

} // namespace iokit
} // namespace kplatform
