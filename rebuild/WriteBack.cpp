// Job 7: the rebuilt catalog, extents and attributes trees written over their forks, after a
// backup of everything that is overwritten; then the allocation bitmap, the journal and both
// headers.
#include "EngineContext.h"
#include "CatalogRebuild.h"
#include "ClassicEngine.h"
#include "DiskIO.h"
#include "DriveInfo.h"
#include "HeaderCopies.h"
#include "HeaderFields.h"
#include "ProcessState.h"
#include "ProgressGate.h"
#include "SafeTempDir.h"
#include "ToolRunner.h"
#include "WorkFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using hfs::be32;
using hfs::put32;

namespace {

using catalogengine::ImageBytes;
using catalogengine::WorkFileReader;
using catalogengine::WorkFileWriter;

constexpr quint32 kPiece = 8192;

ForkMap forkOf(const std::vector<hfs::Extent> &ext, quint32 blockSize, quint64 base = 0) {
    ForkMap m;
    m.extents = ext;
    m.blockSize = blockSize;
    m.base = base;
    return m;
}

// A special file of the rebuilt volume (plain HFS: allocation block 0 lies further into the
// volume, and the volume bitmap's sectors stand for the allocation file). The attributes file
// only when the rebuild made a new tree for it.
ForkMap resultFork(const RebuildResult &res, quint32 fileID) {
    const quint32 bs = vib.blockSize;
    switch (fileID) {
    case hfs::kHFSCatalogFileID:
        return forkOf(res.catalogFork, bs, res.allocationStart);
    case hfs::kHFSExtentsFileID:
        return forkOf(res.extentsFork, bs, res.allocationStart);
    case hfs::kHFSAllocationFileID:
        return res.classic ? classicengine::bitmapFork(res, vib.totalBlocks) : forkOf(res.allocationFork, bs);
    case hfs::kHFSAttributesFileID:
        return forkOf(res.attributesImagePath.isEmpty() ? std::vector<hfs::Extent>() : res.attributesFork,
                      bs);
    default:
        return ForkMap();
    }
}

// The journal checksum of the published format.
quint32 journalChecksum(const uint8_t *p, int len) {
    quint32 cksum = 0; // unsigned: the sum wraps as the format's does
    for (int i = 0; i < len; ++i)
        cksum = (cksum << 8) ^ (cksum + p[i]);
    return ~cksum;
}

quint32 rd32(const uint8_t *p, bool big) {
    return big ? be32(p) : (quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24);
}
quint64 rd64(const uint8_t *p, bool big) {
    return big ? hfs::be64(p) : (quint64(rd32(p, false)) | quint64(rd32(p + 4, false)) << 32);
}
void wr32(uint8_t *p, quint32 v, bool big) {
    if (big) {
        put32(p, v);
        return;
    }
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void wr64(uint8_t *p, quint64 v, bool big) {
    if (big) {
        hfs::put64(p, v);
        return;
    }
    wr32(p, quint32(v), false);
    wr32(p + 4, quint32(v >> 32), false);
}

} // namespace

struct CatalogWriteBack::WriteState {
    const VolumeIO &io;
    const ForkMap &fork;
    const ImageBytes &image;
};

CatalogWriteBack::CatalogWriteBack(QObject *parent) : QObject(parent) {}

bool CatalogWriteBack::OnReplaceCatalogData(const DriveInfo *drive, const QString &tempFolder) {
    return OnReplaceCatalogData(GeometryFromDrive(drive), tempFolder);
}

bool CatalogWriteBack::OnReplaceCatalogData(const VolumeGeometry &geometry, const QString &tempFolder) {
    emit ColorChangeG5();
    m_failure.clear();
    m_backupPath.clear();
    const RebuildResult &res = g_rebuildResult;
    auto fail = [&](const QString &why) {
        m_failure = why;
        return false;
    };
    if (!res.imagesReady)
        return fail(res.error.isEmpty() ? QStringLiteral("there are no rebuilt trees to write") : res.error);

    const quint32 bs = vib.blockSize;
    // The images are read piece by piece as they are written, never whole.
    WorkFileReader catFile(res.catalogImagePath);
    const ImageBytes catImage = ImageBytes::of(catFile);
    if (!catFile.isOpen() || catImage.size == 0)
        return fail(QStringLiteral("the catalog image can't be read"));
    WorkFileReader extFile(res.extentsImagePath);
    const ImageBytes extImage = ImageBytes::of(extFile);
    if (!extFile.isOpen() || extImage.size == 0)
        return fail(QStringLiteral("the extents image can't be read"));
    std::unique_ptr<WorkFileReader> attrFile;
    ImageBytes attrImage;
    if (!res.attributesImagePath.isEmpty()) {
        attrFile = std::make_unique<WorkFileReader>(res.attributesImagePath);
        attrImage = ImageBytes::of(*attrFile);
        if (!attrFile->isOpen() || attrImage.size == 0)
            return fail(QStringLiteral("the attributes image can't be read"));
    }
    const ForkMap catFork = resultFork(res, hfs::kHFSCatalogFileID);
    const ForkMap extFork = resultFork(res, hfs::kHFSExtentsFileID);
    const ForkMap allocFork = resultFork(res, hfs::kHFSAllocationFileID);
    const ForkMap attrFork = resultFork(res, hfs::kHFSAttributesFileID);
    if (catImage.size > catFork.bytes())
        return fail(QStringLiteral("the catalog image is larger than the catalog file"));
    if (extImage.size > extFork.bytes())
        return fail(QStringLiteral("the extents image is larger than the extents file"));
    if (attrImage.size > attrFork.bytes())
        return fail(QStringLiteral("the attributes image is larger than the attributes file"));
    if (quint64(res.bitmap.size()) > allocFork.bytes())
        return fail(QStringLiteral("the allocation bitmap is larger than the allocation file"));

    VolumeIO io;
    if (!io.open(geometry, true))
        return fail(QStringLiteral("the volume can't be opened for writing"));
    const quint64 volBytes = io.volumeBytes();
    if (volBytes < 2048)
        return fail(QStringLiteral("the volume is too small"));

    // Backup: both headers, the old catalog, extents, attributes and allocation forks, in one file of parts
    // (an 8-byte tag and a 64-bit big-endian length, then the bytes), written before anything
    // on the volume is.
    QByteArray primary(512, '\0'), alternate(512, '\0');
    bool attrSame = true; // the attributes file holds the new tree already (an empty one, often)
    if (!io.read(1024, primary.data(), 512) || !io.read(volBytes - 1024, alternate.data(), 512))
        return fail(QStringLiteral("the volume headers can't be read"));
    // No two of the forks written here may overlap, nor any of them a header.
    {
        std::vector<headercopies::Range> ranges;
        headercopies::addHeaders(ranges, volBytes);
        for (const ForkMap *f : {&catFork, &extFork, &attrFork, &allocFork})
            headercopies::addFork(ranges, *f);
        if (!headercopies::disjointInside(ranges, volBytes))
            return fail(QStringLiteral("the special files overlap each other; nothing was written"));
    }
    // The header both copies will get places the special files soundly, or neither is written.
    hfs::HFSPlusVolumeHeader h =
        hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(primary.constData()));
    for (const auto &[id, fork] : res.headerForks) {
        hfs::HFSPlusForkData *f = id == hfs::kHFSAllocationFileID   ? &h.allocationFile
                                  : id == hfs::kHFSExtentsFileID    ? &h.extentsFile
                                  : id == hfs::kHFSCatalogFileID    ? &h.catalogFile
                                  : id == hfs::kHFSAttributesFileID ? &h.attributesFile
                                  : id == hfs::kHFSStartupFileID    ? &h.startupFile
                                                                    : nullptr;
        if (f)
            *f = fork;
    }
    if (res.classic ? !headercopies::mdbLayoutSound(reinterpret_cast<const uint8_t *>(primary.constData()), volBytes)
                    : !headercopies::plusLayoutSound(h, volBytes))
        return fail(QStringLiteral("the volume header places the special files over each other; nothing was written"));
    // The backup holds the headers as they were before the pass restored any of them.
    QByteArray primaryWas = primary, alternateWas = alternate;
    for (const auto &[at, bytes] : res.headerOriginals) {
        if (at == 1024 && bytes.size() == 512)
            primaryWas = bytes;
        else if (at == volBytes - 1024 && bytes.size() == 512)
            alternateWas = bytes;
    }
    if (allocFork.bytes() > (1u << 30))
        return fail(QStringLiteral("the allocation file is too large"));
    QByteArray oldAlloc(int(allocFork.bytes()), '\0');
    if (!allocFork.read(io, 0, oldAlloc.data(), allocFork.bytes()))
        return fail(QStringLiteral("the allocation file can't be read"));
    // The journal header, when the volume keeps a journal inside it.
    quint64 journalHeaderAt = 0;
    QByteArray journalHeader;
    if (!res.classic && (h.attributes & hfs::kHFSVolumeJournaledMask) && h.journalInfoBlock) {
        QByteArray jib(512, '\0');
        if (io.read(quint64(h.journalInfoBlock) * bs, jib.data(), 512)) {
            const auto *j = reinterpret_cast<const uint8_t *>(jib.constData());
            const quint32 flags = be32(j);
            const quint64 offset = hfs::be64(j + 36);
            journalHeader = QByteArray(512, '\0');
            if ((flags & 1) && !(flags & 2) && offset <= volBytes - 512 &&
                io.read(offset, journalHeader.data(), 512))
                journalHeaderAt = offset;
            else
                journalHeader.clear();
        }
    }
    const QString folder = tempFolder.isEmpty() ? strDestinationPath : tempFolder;
    m_backupPath = QDir(folder).filePath(QStringLiteral(".RebuildBackup"));
    {
        kplatform::removeFileNoFollow(m_backupPath);
        const int fd = kplatform::openNoFollow(m_backupPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0)
            return fail(QStringLiteral("the backup file can't be created"));
        WorkFileWriter backup(fd);
        bool good = true;
        auto put = [&](const char *p, qint64 n) { good = good && backup.append(p, size_t(n)); };
        auto head = [&](const char *tag, quint64 length) {
            char h[16] = {};
            memcpy(h, tag, std::min<size_t>(8, strlen(tag)));
            hfs::put64(h + 8, length);
            put(h, 16);
        };
        auto part = [&](const char *tag, const QByteArray &bytes) {
            head(tag, quint64(bytes.size()));
            put(bytes.constData(), bytes.size());
        };
        // A fork in pieces; the catalog's header node as it was before the lost-data folder.
        // With `image`, whether the fork already holds it (and zeros after it) is told in *same.
        QByteArray piece(1 << 20, '\0'), imagePiece;
        auto forkPart = [&](const char *tag, const ForkMap &fork, bool isCatalog,
                            const ImageBytes *image = nullptr, bool *same = nullptr) {
            head(tag, fork.bytes());
            for (quint64 at = 0; good && at < fork.bytes(); at += quint64(piece.size())) {
                const quint64 n = std::min<quint64>(quint64(piece.size()), fork.bytes() - at);
                if (!fork.read(io, at, piece.data(), n)) {
                    good = false;
                    break;
                }
                if (same && *same) {
                    const quint64 from = std::min<quint64>(image->size, at);
                    const quint64 upto = std::min<quint64>(image->size, at + n);
                    imagePiece.resize(qsizetype(upto - from));
                    *same = image->read(from, imagePiece.data(), upto - from) &&
                            memcmp(piece.constData(), imagePiece.constData(), size_t(upto - from)) == 0;
                    for (quint64 i = upto - from; *same && i < n; ++i)
                        *same = piece.at(int(i)) == '\0';
                }
                if (isCatalog && res.plantedSector >= 0 && res.plantedOriginal.size() == 512 &&
                    !res.catalogFork.empty()) {
                    const quint64 planted =
                        quint64(res.plantedSector) - quint64(res.catalogFork.front().startBlock) * bs;
                    if (planted >= at && planted + 512 <= at + n)
                        memcpy(piece.data() + (planted - at), res.plantedOriginal.constData(), 512);
                }
                put(piece.constData(), qint64(n));
            }
        };
        part("KZTBKUP1", QByteArray());
        part("PRIMARY", primaryWas);
        part("ALTERNAT", alternateWas);
        forkPart("CATALOG", catFork, true);
        forkPart("EXTENTS", extFork, false);
        forkPart("ATTRIBS", attrFork, false, &attrImage, &attrSame);
        part("ALLOC", oldAlloc);
        if (!journalHeader.isEmpty()) {
            QByteArray at(8, '\0');
            hfs::put64(at.data(), journalHeaderAt);
            part("JOURNAL", at + journalHeader);
        }
        good = good && backup.sync();
        good = backup.close() && good;
        if (!good)
            return fail(QStringLiteral(
                "the backup of the old catalog, extents and attributes files can't be written"));
    }

    if (!geometry.bsdName.isEmpty()) {
        const QStringList args{QStringLiteral("unmount"), geometry.bsdName};
        kplatform::echoCommandLine(QStringLiteral("diskutil"), args);
        kplatform::runTool(QStringLiteral("diskutil"), args, QString(), kplatform::CaptureMode::Discard);
    }

    // A fork written piece by piece: the image, then zeros to the fork's end.
    WriteState state{io, extFork, extImage};
    m_state = &state;
    // After a failed write the old files come back from the backup, as far as the volume allows.
    auto failWritten = [&](const QString &what) {
        const bool back = rollBack(io, catFork, extFork, attrFork, allocFork);
        // The backup holds the header node as it was; after a failed rollback the catalog's
        // first node may be the new one, which the planted block's undo must not overwrite.
        g_rebuildResult.plantedSector = -1;
        g_rebuildResult.plantedOriginal.clear();
        if (back)
            g_rebuildResult.headerOriginals.clear(); // the backup held them
        return fail(back ? QStringLiteral("%1 failed; the volume was put back as it was").arg(what)
                         : QStringLiteral("%1 failed; the old files are in %2").arg(what, m_backupPath));
    };
    if (!writeFork(io, catFork, catImage, kPiece))
        return failWritten(QStringLiteral("writing the catalog file"));
    const bool extentsWritten = ReplaceExtentsData();
    m_state = nullptr;
    if (!extentsWritten)
        return failWritten(QStringLiteral("writing the extents file"));
    if (!attrSame && !writeFork(io, attrFork, attrImage, kPiece))
        return failWritten(QStringLiteral("writing the attributes file"));

    // Allocation bitmap: the blocks of what the new trees keep, and every bit past the last block
    // clear (as the format keeps them; the system's verifier reads them up to the end of the last
    // block's group of 1024).
    QByteArray bitmap(oldAlloc.size(), '\0');
    memcpy(bitmap.data(), res.bitmap.constData(), size_t(res.bitmap.size()));
    const quint64 nbits = vib.totalBlocks;
    if (nbits % 8 && quint64(bitmap.size()) > nbits / 8)
        bitmap[int(nbits / 8)] = char(uint8_t(bitmap[int(nbits / 8)]) & uint8_t(0xFF00 >> (nbits % 8)));
    if (!writeFork(io, allocFork, ImageBytes::of(bitmap), kPiece))
        return failWritten(QStringLiteral("writing the allocation file"));

    // A journal with transactions in it is marked empty, so that no replay undoes the rebuild.
    if (!journalHeader.isEmpty()) {
        QByteArray jh = journalHeader;
        auto *p = reinterpret_cast<uint8_t *>(jh.data());
        const bool big = be32(p) == 0x4A4E4C78;
        const bool little = rd32(p, false) == 0x4A4E4C78;
        if ((big || little) && rd64(p + 8, big) != rd64(p + 16, big)) {
            wr64(p + 8, rd64(p + 16, big), big);
            wr32(p + 36, 0, big);
            wr32(p + 36, journalChecksum(p, 44), big);
            if (!io.write(journalHeaderAt, jh.constData(), 512))
                return failWritten(QStringLiteral("writing the journal header"));
        }
    }

    // Both headers: counts, free blocks, the next CNID and the encodings of the new catalog.
    h.fileCount = res.fileCount;
    h.folderCount = res.folderCount;
    h.freeBlocks = res.freeBlocks;
    h.nextCatalogID = catalogengine::mergedNextCatalogId(h.nextCatalogID, res.nextCatalogID,
                                                         h.attributes & hfs::kHFSCatalogNodeIDsReusedMask);
    h.encodingsBitmap |= res.encodingsBitmap;
    if (!res.classic) {
        const hfs::HFSPlusVolumeHeader other =
            hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(alternate.constData()));
        const bool otherValid = (other.signature == hfs::kHFSPlusSigWord && other.version == 4) ||
                                (other.signature == hfs::kHFSXSigWord && other.version == 5);
        headerfields::settle(h, otherValid && other.blockSize && other.blockSize % 512 == 0 ? &other : nullptr);
    }
    QByteArray newHeader = primary;
    if (res.classic) {
        const auto *other = reinterpret_cast<const uint8_t *>(alternate.constData());
        classicengine::updateMdb(reinterpret_cast<uint8_t *>(newHeader.data()), res,
                                 hfs::be16(other) == hfs::kHFSSigWord ? other : nullptr);
        h.nextCatalogID = be32(newHeader.constData() + 30);
    } else {
        hfs::writeVolumeHeader(h, reinterpret_cast<uint8_t *>(newHeader.data()));
    }
    if (!io.write(1024, newHeader.constData(), 512) || !io.write(volBytes - 1024, newHeader.constData(), 512))
        return failWritten(QStringLiteral("writing the volume headers"));
    if (!io.sync())
        return failWritten(QStringLiteral("flushing the volume"));
    vib.fileCount = h.fileCount;
    vib.folderCount = h.folderCount;
    vib.freeBlocks = h.freeBlocks;
    vib.nextCatalogID = h.nextCatalogID;
    vib.encodingsBitmap = h.encodingsBitmap;
    g_rebuildResult.plantedSector = -1; // the planted block went with the old catalog
    g_rebuildResult.plantedOriginal.clear();
    g_rebuildResult.headerOriginals.clear();
    return true;
}

bool CatalogWriteBack::RestoreBackup(const VolumeGeometry &geometry, const QString &tempFolder) {
    const RebuildResult &res = g_rebuildResult;
    const QString folder = tempFolder.isEmpty() ? strDestinationPath : tempFolder;
    m_backupPath = QDir(folder).filePath(QStringLiteral(".RebuildBackup"));
    VolumeIO io;
    if (!io.open(geometry, true))
        return false;
    return rollBack(io, resultFork(res, hfs::kHFSCatalogFileID), resultFork(res, hfs::kHFSExtentsFileID),
                    resultFork(res, hfs::kHFSAttributesFileID), resultFork(res, hfs::kHFSAllocationFileID));
}

// Writes the backup's parts back over the forks and headers they came from; true when every
// part was read and written.
bool CatalogWriteBack::rollBack(const VolumeIO &io, const ForkMap &catFork, const ForkMap &extFork,
                                const ForkMap &attrFork, const ForkMap &allocFork) {
    QFile f(m_backupPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool good = true;
    while (good && !f.atEnd()) {
        const QByteArray head = f.read(16);
        if (head.size() != 16)
            return false;
        const QString tag = QString::fromLatin1(head.left(8)).remove(QChar(0));
        const quint64 length = hfs::be64(head.constData() + 8);
        const ForkMap *fork = tag == QLatin1String("CATALOG")   ? &catFork
                              : tag == QLatin1String("EXTENTS") ? &extFork
                              : tag == QLatin1String("ATTRIBS") ? &attrFork
                              : tag == QLatin1String("ALLOC")   ? &allocFork
                                                                : nullptr;
        if (fork) {
            if (length != fork->bytes())
                return false;
            for (quint64 at = 0; good && at < length;) {
                const QByteArray piece = f.read(qint64(std::min<quint64>(1 << 20, length - at)));
                if (piece.isEmpty())
                    return false;
                quint64 done = 0;
                while (good && done < quint64(piece.size())) {
                    quint64 vol = 0, run = 0;
                    good = fork->volumePos(at + done, &vol, &run);
                    const quint64 n = std::min<quint64>(run, quint64(piece.size()) - done);
                    good = good && io.write(vol, piece.constData() + done, n);
                    done += n;
                }
                at += quint64(piece.size());
            }
        } else if (tag == QLatin1String("JOURNAL")) {
            const QByteArray bytes = f.read(qint64(length));
            good =
                bytes.size() == 8 + 512 && io.write(hfs::be64(bytes.constData()), bytes.constData() + 8, 512);
        } else if (tag == QLatin1String("PRIMARY") || tag == QLatin1String("ALTERNAT")) {
            const QByteArray bytes = f.read(qint64(length));
            good = bytes.size() == 512 &&
                   io.write(tag == QLatin1String("PRIMARY") ? 1024 : io.volumeBytes() - 1024,
                            bytes.constData(), 512);
        } else if (!f.seek(f.pos() + qint64(length))) {
            return false;
        }
    }
    return good && io.sync();
}

// The extents overflow file: the image in pieces of 4096 bytes, then zeros to the fork's end.
bool CatalogWriteBack::ReplaceExtentsData() {
    if (!m_state)
        return false;
    return writeFork(m_state->io, m_state->fork, m_state->image, 4096);
}

// A fork written piece by piece over its extents in order: the image, then zeros to the end, every
// write checked.
bool CatalogWriteBack::writeFork(const VolumeIO &io, const ForkMap &fork, const ImageBytes &image, quint32 piece) {
    const quint32 bs = fork.blockSize;
    QByteArray zeros(int(piece), '\0');
    quint64 forkPos = 0;
    quint64 forkBytes = 0;
    for (const auto &e : fork.extents)
        forkBytes += quint64(e.blockCount) * bs;
    ProgressGate written;
    for (const auto &e : fork.extents) {
        const quint64 len = quint64(e.blockCount) * bs;
        const quint64 n = (len + piece - 1) / piece;
        for (quint64 k = 0; k < n; ++k) {
            if (k % 10 == 0)
                QCoreApplication::processEvents();
            const quint64 at = k * piece;
            const quint64 size = std::min<quint64>(piece, len - at);
            QByteArray buf = zeros.left(int(size));
            if (forkPos < image.size &&
                !image.read(forkPos, buf.data(), std::min<quint64>(size, image.size - forkPos)))
                return false;
            if (!io.write(fork.base + quint64(e.startBlock) * bs + at, buf.constData(), size))
                return false;
            forkPos += size;
            // Progress over the whole fork, so the bar only moves forward from extent to extent.
            const double percent = 100.0 * double(forkPos) / double(forkBytes);
            if (written.Pass(percent)) {
                if (written.IsFirst())
                    emit SetValue2(100.0);
                emit SetValue3(percent);
            }
        }
    }
    return true;
}
