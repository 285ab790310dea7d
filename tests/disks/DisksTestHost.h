// A temporary host root for the disk-layer tests: fixture disks as whole disks, the host
// description, the dev links, the temporary folder and the stand-in tools on PATH.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include "HostDescription.h"

class DisksTestHost
{
public:
    // Makes the host root and points KESTRUNE_HOST_ROOT and strDestinationPath at it.
    DisksTestHost();
    ~DisksTestHost();

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }

    // Decompresses fixtures/<relPath>.img.xz into the root and adds it as disk `bsdName`.
    // Returns the image path; empty on failure.
    QString addFixtureDisk(const QString &relPath, const QString &bsdName, bool removable = false);
    // Adds an existing file of the root as disk `bsdName`.
    void addDisk(const kplatform::HostDisk &disk);
    // Writes machine.json and the dev links.
    bool save();

    kplatform::HostDescription description;

    // The stand-in tools folder (KESTRUNE_BIN_DIR/hosttools), put first on PATH; empty if missing.
    static QString toolsDir();

private:
    QTemporaryDir m_dir;
    QByteArray m_oldRoot;
    bool m_hadRoot = false;
};
