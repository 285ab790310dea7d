// A host of its own for the rebuild thread and job thread tests: a temporary host root with the
// temporary folder, a disk backed by an image copy, its DriveInfo record, and the tools found on
// PATH - small scripted tools whose answers a test sets, or the project's stand-in tools.
#pragma once

#include "DiskIO.h"
#include "DriveInfo.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "TestFixtures.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace rebuildtest {

// The scripted tools: every call is logged; the answers come from files in the tools folder.
//   repair.txt   printed by `diskutil repairVolume`
//   mountable    present: `diskutil mount` mounts the volume
//   mount_from   N: the N-th and later `diskutil mount` mount it
//   verify.txt   printed by `diskutil verifyVolume`
//   quick.txt    printed by `fsck_hfs -q`
//   repair.gate  run by `diskutil repairVolume` before it answers (a testfix::ToolGate's wait)
inline const char *kFakeDiskutil = R"SH(#!/bin/sh
echo "diskutil $*" >> "$FAKE_DIR/calls.log"
case "$1" in
  repairVolume)
    [ -f "$FAKE_DIR/repair.gate" ] && . "$FAKE_DIR/repair.gate"
    cat "$FAKE_DIR/repair.txt" 2>/dev/null ;;
  mount)
    [ -f "$FAKE_DIR/mountable" ] && touch "$FAKE_DIR/mounted"
    if [ -f "$FAKE_DIR/mount_from" ] && [ "$(grep -c '^diskutil mount' "$FAKE_DIR/calls.log")" -ge "$(cat "$FAKE_DIR/mount_from")" ]; then
      touch "$FAKE_DIR/mounted"
    fi ;;
  unmount) rm -f "$FAKE_DIR/mounted" ;;
  info)
    echo "   Device Identifier:        $2"
    if [ -f "$FAKE_DIR/mounted" ]; then echo "   Mount Point:              /Volumes/Test"
    else echo "   Mount Point:              "; fi ;;
  verifyVolume) cat "$FAKE_DIR/verify.txt" 2>/dev/null ;;
  *) echo "done $1 $2" ;;
esac
exit 0
)SH";

inline const char *kFakeFsck = R"SH(#!/bin/sh
echo "fsck_hfs $*" >> "$FAKE_DIR/calls.log"
cat "$FAKE_DIR/quick.txt" 2>/dev/null
exit 0
)SH";

class Host
{
public:
    Host()
    {
        root = dir.path();
        qputenv("KESTRUNE_HOST_ROOT", root.toUtf8());
        tempFolder = root + "/var/tmp/.KZTTemp/";
        QDir().mkpath(tempFolder);
        QFile::setPermissions(tempFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(root + "/var/folders");
        QDir().mkpath(root + "/images");
        strDestinationPath = tempFolder;
        m_savedPath = qgetenv("PATH");
    }
    ~Host()
    {
        qputenv("PATH", m_savedPath);
        if (drive)
            std::free(drive);
        strDestinationPath.clear();
    }

    // Copies a fixture image (e.g. "volumes/plain") into the host; empty on failure.
    QString addImage(const QString &relPath)
    {
        image = testfix::decompressImage(relPath, root + "/images");
        return image;
    }

    // Copies a fixture volume into partition 1 (type 0xAF) of an MBR disk, at `startSector`
    // (512-byte sectors); `image` is then the whole disk. Empty on failure.
    QString addImageInMbrDisk(const QString &relPath, quint32 startSector = 2048)
    {
        const QString vol = testfix::decompressImage(relPath, root + "/images");
        QFile v(vol);
        if (vol.isEmpty() || !v.open(QIODevice::ReadOnly))
            return QString();
        const QByteArray volume = v.readAll();
        v.close();
        QFile::remove(vol);
        QByteArray mbr(512, 0);
        auto le32 = [&mbr](int off, quint32 x) { for (int i = 0; i < 4; ++i) mbr[off + i] = char(x >> (8 * i)); };
        mbr[446 + 4] = char(0xAF);
        le32(446 + 8, startSector);
        le32(446 + 12, quint32(volume.size() / 512));
        mbr[510] = char(0x55);
        mbr[511] = char(0xAA);
        image = root + "/images/disk.img";
        QFile d(image);
        if (!d.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        d.write(mbr);
        d.write(QByteArray(int(startSector - 1) * 512, 0));
        d.write(volume);
        d.write(QByteArray(2048 * 512, 0));
        return image;
    }

    // Describes a disk "disk2" backed by `image` and makes its DriveInfo record: the volume spans
    // `sectorCount` sectors of `sectorSize` bytes from `startSector` (0 count: the whole image).
    DriveInfo *describe(uint32_t sectorSize = 512, uint64_t startSector = 0, uint64_t sectorCount = 0,
                        uint8_t fsKind = 0, const QString &bsd = QStringLiteral("disk2"))
    {
        kplatform::HostDescription hd;
        kplatform::HostDisk disk;
        disk.bsdName = QStringLiteral("disk2");
        disk.backingFile = image;
        disk.blockSize = sectorSize;
        disk.protocol = QStringLiteral("Disk Image");
        disk.volumes.insert(bsd, kplatform::HostVolume());
        hd.disks.append(disk);
        QString err;
        if (!hd.save(&err))
            qWarning("host description: %s", qPrintable(err));
        // The device links, even while the stand-in layer is being written.
        QDir().mkpath(root + "/dev");
        QFile::remove(root + "/dev/rdisk2");
        QFile::remove(root + "/dev/disk2");
        QFile::link(image, root + "/dev/rdisk2");
        QFile::link(image, root + "/dev/disk2");

        std::free(drive);
        drive = static_cast<DriveInfo *>(std::calloc(1, sizeof(DriveInfo)));
        std::strcpy(drive->devicePath, "/dev/rdisk2");
        std::strncpy(drive->bsdName, bsd.toLatin1().constData(), sizeof drive->bsdName - 1);
        drive->sectorSize = sectorSize;
        drive->startSector = startSector;
        drive->sectorCount = sectorCount ? sectorCount : uint64_t(QFileInfo(image).size()) / sectorSize - startSector;
        drive->fileSystemKind = fsKind;
        drive->parentId = 1;
        return drive;
    }

    // The scripted tools first on PATH.
    void useFakeTools()
    {
        fakeDir = root + "/faketools";
        QDir().mkpath(fakeDir);
        writeScript(fakeDir + "/diskutil", kFakeDiskutil);
        writeScript(fakeDir + "/fsck_hfs", kFakeFsck);
        qputenv("FAKE_DIR", fakeDir.toUtf8());
        qputenv("PATH", (fakeDir + ":" + QString::fromLocal8Bit(m_savedPath)).toUtf8());
    }
    void setFake(const QString &name, const QByteArray &content)
    {
        QFile f(fakeDir + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QStringList calls() const
    {
        QFile f(fakeDir + "/calls.log");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // The project's stand-in tools first on PATH; false when they are not built.
    bool useStandInTools()
    {
        const QString bin = qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/hosttools";
        if (!QFileInfo(bin + "/diskutil").isExecutable() || !QFileInfo(bin + "/fsck_hfs").isExecutable())
            return false;
        qputenv("KESTRUNE_TOOLS_DIR", bin.toUtf8());
        qputenv("PATH", (bin + ":" + QString::fromLocal8Bit(m_savedPath)).toUtf8());
        return true;
    }

    QByteArray readImage(qint64 offset, qint64 length) const
    {
        QFile f(image);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
            return {};
        return f.read(length);
    }
    void writeImage(qint64 offset, const QByteArray &bytes) const
    {
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(offset));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
    }
    QByteArray imageBytes() const
    {
        QFile f(image);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    qint64 imageSize() const { return QFileInfo(image).size(); }

    QTemporaryDir dir;
    QString root;
    QString tempFolder;
    QString image;
    QString fakeDir;
    DriveInfo *drive = nullptr;

private:
    static void writeScript(const QString &path, const char *text)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QByteArray m_savedPath;
};

// A hand-over asked on another thread while the running job waits at `gate`: its answer (1 or 0),
// or -1 when it gave none (a hand-over that waited for the job would hang while the gate is
// closed). Opens the gate before it returns.
inline int handOverWhileHeld(testfix::ToolGate &gate, const std::function<bool()> &handOver) {
    std::atomic<int> answer{-1};
    QThread *asker = QThread::create([&] { answer = handOver() ? 1 : 0; });
    asker->start();
    const bool answered = QTest::qWaitFor([&] { return answer.load() >= 0; }, 60000);
    const int got = answered ? answer.load() : -1;
    gate.open();
    asker->wait();
    delete asker;
    return got;
}

// Offsets of the bytes that differ between two equally long buffers, in 512-byte sectors.
inline QList<qint64> changedSectors(const QByteArray &a, const QByteArray &b)
{
    QList<qint64> out;
    const qint64 n = qMin(a.size(), b.size());
    for (qint64 s = 0; s * 512 < n; ++s) {
        if (std::memcmp(a.constData() + s * 512, b.constData() + s * 512, size_t(qMin<qint64>(512, n - s * 512))) != 0)
            out.append(s);
    }
    return out;
}

} // namespace rebuildtest
