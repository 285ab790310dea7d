// Temporary host root for the disk-layer tests.
#include "DisksTestHost.h"

#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFileInfo>

DisksTestHost::DisksTestHost()
{
    // qgetenv() gives an empty value for both an unset and an empty variable; this flag tells the
    // destructor whether to restore or remove it.
    m_hadRoot = qEnvironmentVariableIsSet("KESTRUNE_HOST_ROOT");
    m_oldRoot = qgetenv("KESTRUNE_HOST_ROOT");
    // Set before hostPath() is called, so that the temporary folder lands under the new root.
    qputenv("KESTRUNE_HOST_ROOT", m_dir.path().toUtf8());
    QDir(m_dir.path()).mkpath(QStringLiteral("images"));
    strDestinationPath = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    kplatform::ensureSafeTempDir(strDestinationPath);
    const QString tools = toolsDir();
    if (!tools.isEmpty())
        kplatform::prependStandInToolsToPath(tools);
}

DisksTestHost::~DisksTestHost()
{
    if (m_hadRoot)
        qputenv("KESTRUNE_HOST_ROOT", m_oldRoot);
    else
        qunsetenv("KESTRUNE_HOST_ROOT");
    // The root is deleted with m_dir after this body, so the path must not outlive it.
    strDestinationPath.clear();
}

QString DisksTestHost::toolsDir()
{
    const QString bin = qEnvironmentVariable("KESTRUNE_BIN_DIR");
    const QString dir = bin + QStringLiteral("/hosttools");
    // Without the check on `bin`, an unset variable would lead to "/hosttools" on the real
    // machine.
    return !bin.isEmpty() && QFileInfo(dir).isDir() ? dir : QString();
}

QString DisksTestHost::addFixtureDisk(const QString &relPath, const QString &bsdName, bool removable)
{
    const QString image = testfix::decompressImage(relPath, m_dir.path() + QStringLiteral("/images"));
    if (image.isEmpty())
        return QString();
    kplatform::HostDisk d;
    d.bsdName = bsdName;
    // Stored relative to the root, though the caller gets the full path: "volumes/plain" becomes
    // "images/plain.img".
    d.backingFile = QStringLiteral("images/") + QFileInfo(image).fileName();
    d.registryName = QStringLiteral("Test Media ") + bsdName;
    d.mediaName = d.registryName;
    d.removable = removable;
    d.ejectable = removable;
    d.protocol = removable ? QStringLiteral("USB") : QStringLiteral("SATA");
    // The disk is only in memory until save() writes the description.
    description.disks << d;
    return image;
}

void DisksTestHost::addDisk(const kplatform::HostDisk &disk)
{
    description.disks << disk;
}

bool DisksTestHost::save()
{
    return description.save();
}
