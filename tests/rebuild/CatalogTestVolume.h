// Runs the catalog engine on a bare volume image without the rebuild thread: the volume header
// (primary, else alternate) into vib and the fork extent lists, then lost-data folder, scan,
// images and, when asked, the write-back.
#pragma once

#include "CatalogRebuild.h"
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "EngineState.h"
#include "HfsCheck.h"
#include "HfsFormat.h"
#include "HfsTestReader.h"
#include "ProcessState.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace catalogtest {

// Plain HFS counts allocation blocks from its first allocation block: block 0 is a real start.
inline void fillList(ExtentInfo *&head, const hfs::HFSPlusForkData &fork, bool classic = false) {
    FreeExtentList(head);
    ExtentInfo **tail = &head;
    for (const auto &e : fork.extents) {
        if ((e.startBlock == 0 && !classic) || e.blockCount == 0)
            break;
        *tail = new ExtentInfo{e.startBlock, e.blockCount, nullptr};
        tail = &(*tail)->next;
    }
}

// Loads the header of the volume image into vib and the lists; the geometry of the volume, on a
// disk of `sectorSize`-byte sectors.
inline bool loadImage(const QString &image, VolumeGeometry *geo, quint32 sectorSize = 512) {
    QFile f(image);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = f.size();
    QByteArray vh;
    f.seek(1024);
    vh = f.read(512);
    if (hfs::be16(vh.constData()) != hfs::kHFSPlusSigWord && hfs::be16(vh.constData()) != hfs::kHFSXSigWord) {
        f.seek(size - 1024);
        vh = f.read(512);
    }
    if (vh.size() != 512)
        return false;
    // Plain HFS: the master directory block as the engine's header, as the rebuild thread makes it.
    f.seek(1024);
    const QByteArray mdb = f.read(512);
    if (mdb.size() == 512 && classicengine::isPlainHfsMdb(reinterpret_cast<const uint8_t *>(mdb.constData()))) {
        vib = classicengine::headerFromMdb(reinterpret_cast<const uint8_t *>(mdb.constData()));
        FreeExtentList(First_Allocation_Extents);
        FreeExtentList(m_pFirstAttribute_extent);
        fillList(First_ExtentFile_extent, vib.extentsFile, true);
        fillList(First_Catalog_extent, vib.catalogFile, true);
        vh.clear();
    } else {
        vib = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(vh.constData()));
    if (vib.signature != hfs::kHFSPlusSigWord && vib.signature != hfs::kHFSXSigWord)
        return false;
    fillList(First_Allocation_Extents, vib.allocationFile);
    fillList(First_ExtentFile_extent, vib.extentsFile);
    fillList(First_Catalog_extent, vib.catalogFile);
    fillList(m_pFirstAttribute_extent, vib.attributesFile);
    }
    SECTSIZE = sectorSize;
    geo->devicePath = QFileInfo(image).absoluteFilePath();
    geo->startSector = 0;
    geo->sectorCount = quint64(size) / sectorSize;
    geo->sectorSize = sectorSize;
    geo->blockSize = vib.blockSize;
    return true;
}

struct RunResult {
    bool loaded = false;
    bool planted = false;
    bool imagesReady = false;
    bool written = false;
    QString error;
};

// The whole engine on an image: temp and work folders under `root`.
inline RunResult runEngine(const QString &image, const QString &root, bool writeBack = true,
                           quint32 sectorSize = 512) {
    RunResult r;
    VolumeGeometry geo;
    bStopFlag = false;
    CatalogHeaderInfo = false;
    bNotRepairable = false;
    r.loaded = loadImage(image, &geo, sectorSize);
    if (!r.loaded)
        return r;
    const QString temp = root + "/var/tmp/.KZTTemp";
    const QString work = root + "/var/folders";
    QDir().mkpath(temp);
    QDir().mkpath(work);
    CatalogRebuild engine;
    engine.SetVolume(geo);
    engine.SetFolders(temp, work);
    r.planted = engine.OrphanFolder();
    if (!r.planted)
        return r;
    engine.CatalogScan();
    r.imagesReady = engine.ImagesReady();
    r.error = engine.LastError();
    if (!r.imagesReady || !writeBack)
        return r;
    CatalogWriteBack wb;
    r.written = wb.OnReplaceCatalogData(geo, temp);
    if (!r.written)
        r.error = wb.FailureText();
    return r;
}

inline hfscheck::CheckReport check(const QString &image) {
    hfscheck::VolumeLocation loc;
    loc.path = image.toStdString();
    return hfscheck::checkVolume(loc);
}

inline QString messages(const hfscheck::CheckReport &rep) {
    QStringList m;
    for (const auto &s : rep.messages)
        m << QString::fromStdString(s);
    return m.join("; ");
}

} // namespace catalogtest

namespace catalogtest {

// One catalog leaf record of an image (single-extent catalogs), with its image offset.
struct FoundRecord {
    qint64 offset = 0; // of the key length field
    int length = 0;
    quint16 type = 0;
    quint32 parent = 0; // key parent (folder/file) or thread parent
    quint32 cnid = 0;   // folder/file ID or thread key parent
    QString name;
    quint32 node = 0;
};

inline std::vector<FoundRecord> findRecords(const QByteArray &img) {
    std::vector<FoundRecord> out;
    const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
    const quint32 bs = hfs::be32(vh + 40);
    const qint64 start = qint64(hfs::be32(vh + 272 + 16)) * bs;
    const qint64 bytes = qint64(hfs::be32(vh + 272 + 20)) * bs;
    const auto *cat = reinterpret_cast<const uint8_t *>(img.constData()) + start;
    const quint32 n = hfs::be16(cat + 32);
    for (qint64 k = 1; k * n < bytes; ++k) {
        const uint8_t *b = cat + k * n;
        if (int8_t(b[8]) != -1)
            continue;
        for (quint32 i = 0; i < hfs::be16(b + 10); ++i) {
            const quint32 off = hfs::be16(b + n - 2 - 2 * i), end = hfs::be16(b + n - 4 - 2 * i);
            const quint32 kl = hfs::be16(b + off);
            const uint8_t *d = b + off + 2 + kl;
            FoundRecord r;
            r.offset = start + k * n + off;
            r.length = int(end - off);
            r.type = hfs::be16(d);
            r.node = quint32(k);
            const uint8_t *nm;
            quint32 len;
            if (r.type <= 2) {
                r.parent = hfs::be32(b + off + 2);
                r.cnid = hfs::be32(d + 8);
                len = hfs::be16(b + off + 6);
                nm = b + off + 8;
            } else {
                r.cnid = hfs::be32(b + off + 2);
                r.parent = hfs::be32(d + 4);
                len = hfs::be16(d + 8);
                nm = d + 10;
            }
            for (quint32 c = 0; c < len; ++c)
                r.name.append(QChar(hfs::be16(nm + 2 * c)));
            out.push_back(r);
        }
    }
    return out;
}

inline const FoundRecord *findRecord(const std::vector<FoundRecord> &recs, quint16 type,
                                     const QString &name) {
    for (const auto &r : recs)
        if (r.type == type && r.name == name)
            return &r;
    return nullptr;
}

inline QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeAll(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// The journal header's checksum and its little-endian fields (as an Intel host writes them).
inline quint32 journalChecksum(const QByteArray &h) {
    quint32 c = 0;
    for (int i = 0; i < 44; ++i)
        c = (c << 8) ^ (c + uint8_t(i >= 36 && i < 40 ? 0 : h[i]));
    return ~c;
}

inline quint32 le32(const char *p) {
    return quint32(uint8_t(p[0])) | quint32(uint8_t(p[1])) << 8 | quint32(uint8_t(p[2])) << 16 |
           quint32(uint8_t(p[3])) << 24;
}
inline void putLe32(char *p, quint32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = char(v >> (8 * i));
}

// Gives the journal of a journaled image a header (as an Intel host writes it) with a transaction
// left in it: start behind end. Returns the header's byte position, -1 when there is no journal.
inline qint64 addJournalTransaction(const QString &image) {
    QByteArray img = readAll(image);
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    if (!(h.attributes & hfs::kHFSVolumeJournaledMask))
        return -1;
    const qint64 jib = qint64(h.journalInfoBlock) * h.blockSize;
    const qint64 jh = qint64(hfs::be64(img.constData() + jib + 36));
    QByteArray head(512, '\0');
    putLe32(head.data(), 0x4A4E4C78);
    putLe32(head.data() + 4, 0x12345678);
    putLe32(head.data() + 8, 512);
    putLe32(head.data() + 16, 512 + 4096);
    putLe32(head.data() + 24, quint32(hfs::be64(img.constData() + jib + 44)));
    putLe32(head.data() + 32, 4096);
    putLe32(head.data() + 40, 512);
    putLe32(head.data() + 36, journalChecksum(head));
    img.replace(jh, 512, head);
    writeAll(image, img);
    return jh;
}

} // namespace catalogtest
