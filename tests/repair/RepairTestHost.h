// A host of its own for the repair window tests and renders: a temporary host root with the
// temporary and work folders, an in-memory drive list, and scripted `diskutil` and `fsck_hfs`
// whose answers per volume identifier the test writes (or the project's stand-in tools).
#pragma once

#include "DriveInfo.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class RepairTestHost
{
public:
    // Makes the host root, points KESTRUNE_HOST_ROOT and strDestinationPath at it, empties the
    // drive list and puts the scripted tools first on PATH.
    RepairTestHost();
    ~RepairTestHost();

    QString root() const { return m_dir.path(); }
    // A fixed path ("/var/tmp/.KZTTemp/TmpFile") under this root.
    QString path(const QString &fixedPath) const;

    // Appends a whole disk and returns it (its id is the parent of the volumes added after it).
    DriveInfo *addDisk(const QString &name, bool removable = false);
    // Appends a volume of the last disk. `info` is what `diskutil info <bsd>` prints (empty:
    // nothing, as a tool that fails), `quick` what `fsck_hfs -q` prints.
    DriveInfo *addVolume(const QString &name, const QString &bsd, const QByteArray &info,
                         const QByteArray &quick = "** QUICKCHECK ONLY; FILESYSTEM CLEAN\n");
    // Frees the drive list.
    void clearDrives();

    // Typical `diskutil info` output for a volume.
    static QByteArray infoText(const QString &bsd, const QString &name, bool mounted = true,
                               const QString &protocol = QStringLiteral("SATA"),
                               const QString &partitionType = QStringLiteral("Apple_HFS"),
                               const QString &smart = QStringLiteral("Verified"));

    // A B-tree header node with the five figures the comparison sheet reads, in a file of
    // `totalBytes` (at least 512).
    static QByteArray headerNode(uint16_t depth, uint32_t leaves, uint16_t nodeSize, uint16_t maxKey,
                                 uint32_t freeNodes, int totalBytes = 512);

    // Writes a file under the root (fixed path), making its folder.
    void writeFile(const QString &fixedPath, const QByteArray &bytes) const;
    bool exists(const QString &fixedPath) const;

    // The project's stand-in tools first on PATH (instead of the scripted ones); false when
    // they are not built.
    bool useStandInTools();

private:
    QTemporaryDir m_dir;
    QString m_fakeDir;
    QByteArray m_savedPath;
    QByteArray m_savedRoot;
    uint32_t m_nextId = 1;
    uint32_t m_lastDisk = 0;
};
