// The ZIP reader of the update: the central directory is the listing; each entry's local
// header must agree with it (name and method), so that what was checked is what is written.
// Only what an update needs is read: stored and deflated entries, no encryption, no ZIP64, one
// disk. Unix modes come from the external attributes when the entry was made on Unix.
#include "SafeUnzip.h"

#include <QFile>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace kupdate {

// One shared object, handed out by reference so that a change reaches later calls. ListArchive
// copies it at its start, so one listing works with one set of bounds.
UpdateLimits &updateLimits() {
    static UpdateLimits limits;
    return limits;
}

// The traditional format divides by 1024 but writes KB and MB, so the default bound of 1 << 30
// bytes reads as 1 GB.
QString SizeText(qint64 bytes) {
    return QLocale::system().formattedDataSize(bytes, 0, QLocale::DataSizeTraditionalFormat);
}

namespace {

constexpr quint32 kEndOfDirectory = 0x06054b50;
constexpr quint32 kDirectoryHeader = 0x02014b50;
constexpr quint32 kLocalHeader = 0x04034b50;
// The three sizes cover only the fixed part of each record; names, extra fields and comments
// follow and are bounds-checked separately.
constexpr int kEndRecordSize = 22;
constexpr int kDirectoryHeaderSize = 46;
constexpr int kLocalHeaderSize = 30;
constexpr quint16 kUnicodePathField = 0x7075;
constexpr int kMaxLinkTarget = 1024;
constexpr int kMaxLinkExpansions = 40;

// The casts to quint8 keep a byte above 0x7f from being sign-extended into the high bits. The
// bytes 0x34 0x12 give 0x1234 on a host of either byte order, with no alignment needed.
quint16 le16(const char *p) {
    return quint16(quint8(p[0]) | quint8(p[1]) << 8);
}

quint32 le32(const char *p) {
    return quint32(le16(p)) | quint32(le16(p + 2)) << 16;
}

// Returns false so that a check can set the message and leave in one statement. A null `error`
// drops the message.
bool fail(QString *error, const QString &why) {
    if (error)
        *error = why;
    return false;
}

QString shown(const QByteArray &name) {
    return QString::fromUtf8(name);
}

// Owns one read-only descriptor and gives bounds-checked reads at absolute offsets, so the listing
// can jump between the directory, the local headers and link data without keeping a position.
class Archive {
  public:
    explicit Archive(const QString &path) {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // A folder, device or pipe leaves m_size at -1, so isOpen() is false even though the
        // descriptor is open; the destructor still closes it.
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode))
            m_size = st.st_size;
    }
    ~Archive() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0 && m_size >= 0; }
    qint64 size() const { return m_size; }
    bool read(qint64 offset, qint64 length, QByteArray *out) const {
        // Comparing with m_size - offset avoids the overflow that offset + length could have. With
        // a size of 100 and an offset of 90, a length of 10 passes and 20 is refused. A zero
        // length at the very end is allowed.
        if (offset < 0 || length < 0 || offset > m_size || length > m_size - offset)
            return false;
        out->resize(qsizetype(length));
        qint64 done = 0;
        while (done < length) {
            // pread may return less than asked, so the loop goes on from `done`. A result of 0
            // means that the file has become shorter than it was when opened, and counts as a
            // failure.
            const ssize_t n = ::pread(m_fd, out->data() + done, size_t(length - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

  private:
    int m_fd = -1;
    qint64 m_size = -1;
};

// The UTF-8 name of an Info-ZIP Unicode path field, if the extra fields hold one.
bool unicodePathOf(const QByteArray &extra, QByteArray *name) {
    // Each extra field is a 2-byte id, a 2-byte length and that many bytes of data. A field that
    // claims more than is left ends the walk as if no Unicode path were present.
    int at = 0;
    while (at + 4 <= extra.size()) {
        const quint16 id = le16(extra.constData() + at), len = le16(extra.constData() + at + 2);
        if (at + 4 + len > extra.size())
            break;
        // The data starts with a version byte and a 4-byte checksum, which are skipped: a length
        // of 12 leaves a name of 7 bytes.
        if (id == kUnicodePathField && len >= 5) {
            *name = extra.mid(at + 4 + 5, len - 5);
            return true;
        }
        at += 4 + len;
    }
    return false;
}

bool isUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion happens when the result is assigned to a QString, so this variable is needed
    // although its text is not used; hasError() would otherwise report on nothing. Being
    // stateless, the decoder also counts a sequence cut off at the end as an error.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// A stored name is acceptable when it is relative, "/"-separated, and free of empty, "." and
// ".." components and of control characters and backslashes.
bool nameIsClean(const QByteArray &name) {
    if (name.isEmpty() || name.startsWith('/') || name.contains('\\'))
        return false;
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative and be taken for control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return quint8(c) < 0x20 || c == 0x7f; }))
        return false;
    // Splitting turns doubled and trailing slashes into empty parts. The caller removes one final
    // slash first, so "a/" arrives as "a" and passes, while "a//" arrives as "a/" and is refused.
    for (const QByteArray &part : name.split('/'))
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

// Reads an entry's data into memory (only for the small target of a link).
bool readSmallEntry(const Archive &archive, const ArchiveEntry &entry, QByteArray *out) {
    QByteArray packed;
    // Both sizes are bounded before memory is taken for them. The packed side gets twice the
    // target bound and 64 bytes more, because deflate can make very short data longer.
    if (entry.size > kMaxLinkTarget || entry.packedSize > kMaxLinkTarget * 2 + 64 ||
        !archive.read(entry.dataOffset, entry.packedSize, &packed))
        return false;
    if (entry.method == 0) {
        *out = packed;
    } else {
        z_stream zs{};
        // Negative window bits select raw deflate, since ZIP entries carry no zlib header or
        // trailer.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            return false;
        // The spare byte exposes data longer than listed. With a listed size of 10, a stream of 11
        // bytes fits but fails the size comparison below, and one of 12 does not reach
        // Z_STREAM_END. It also gives an empty entry a buffer to inflate into.
        QByteArray plain(qsizetype(entry.size) + 1, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(packed.data());
        zs.avail_in = uInt(packed.size());
        zs.next_out = reinterpret_cast<Bytef *>(plain.data());
        zs.avail_out = uInt(plain.size());
        const int rc = inflate(&zs, Z_FINISH);
        const qint64 produced = qint64(zs.total_out);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END)
            return false;
        plain.truncate(qsizetype(produced));
        *out = plain;
    }
    return out->size() == entry.size &&
           crc32(0, reinterpret_cast<const Bytef *>(out->constData()), uInt(out->size())) == entry.crc;
}

// Follows `target`, the content of the link `linkName`, through the archive's own links, as
// the kernel would once unpacked. True when every step stays inside the top folder.
bool linkStaysInside(const QByteArray &linkName, const QByteArray &target,
                     const QHash<QByteArray, QByteArray> &links) {
    // An embedded NUL would make symlink() see a shorter target than the one checked here.
    if (target.isEmpty() || target.startsWith('/') || target.contains('\0'))
        return false;
    QList<QByteArray> path = linkName.split('/');
    path.removeLast();  // relative to the link's own folder
    if (path.isEmpty()) // the top folder itself may not be a link
        return false;
    QList<QByteArray> pending = target.split('/');
    int expansions = 0;
    while (!pending.isEmpty()) {
        // `path` is the folder reached so far and `pending` what is still to walk. For the link
        // "T/x/l", the walk starts at T/x: the target "../y" goes to T and then T/y and is
        // accepted, while "../../y" meets the second ".." with only T left and is refused. A part
        // that the archive does not hold is no obstacle, so a dangling link inside the folder
        // passes.
        const QByteArray part = pending.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (path.size() <= 1) // would leave the top folder
                return false;
            path.removeLast();
            continue;
        }
        path.append(part);
        const auto it = links.constFind(path.join('/'));
        if (it == links.constEnd())
            continue;
        // The count ends loops such as two links that name each other; without it the walk would
        // not finish.
        if (++expansions > kMaxLinkExpansions || it->startsWith('/'))
            return false;
        // A link is replaced by its target, read relative to the folder that holds it. If "l"
        // leads to "d/e" and "z" is still pending, the parts to walk become d, e, z. Going on in
        // this way lets a later ".." act on the real folder instead of on the link's name.
        path.removeLast();
        pending = it->split('/') + pending;
    }
    return true;
}

// Goes on after a short write from where it stopped. A zero length succeeds without a call to
// write.
bool writeAll(int fd, const char *data, qint64 length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

// Writes one file entry to `fd`, checking its inflated length and checksum: data that would
// grow past the listed size stops at once.
bool unpackFile(const Archive &archive, const ArchiveEntry &entry, int fd, QString *error) {
    const QString damaged =
        QStringLiteral("The update archive is damaged: %1 does not unpack to what its listing says.")
            .arg(shown(entry.name));
    constexpr qint64 kChunk = 1 << 16;
    QByteArray in, out(kChunk, '\0');
    quint32 crc = crc32(0, nullptr, 0);
    qint64 written = 0, offset = 0;
    // Counts before it writes, so the chunk that would pass the listed size never reaches the
    // file. Both methods send their data through here, which keeps the length and the checksum in
    // step with what is written.
    auto put = [&](const char *data, qint64 length) {
        written += length;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(length));
        return written <= entry.size && writeAll(fd, data, length);
    };
    bool ok = true;
    if (entry.method == 0) {
        // An entry of 150000 bytes is copied as 65536, 65536 and 18928. An empty one skips the
        // loop and is judged by the final comparison alone.
        while (ok && offset < entry.packedSize) {
            const qint64 take = std::min(kChunk, entry.packedSize - offset);
            ok = archive.read(entry.dataOffset + offset, take, &in) && put(in.constData(), in.size());
            offset += take;
        }
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            return fail(error, damaged);
        bool ended = false;
        while (ok && !ended) {
            if (zs.avail_in == 0) {
                const qint64 take = std::min(kChunk, entry.packedSize - offset);
                if (take <= 0 || !archive.read(entry.dataOffset + offset, take, &in)) {
                    ok = false; // the data ends before the stream does
                    break;
                }
                offset += take;
                zs.next_in = reinterpret_cast<Bytef *>(in.data());
                zs.avail_in = uInt(in.size());
            }
            // The whole buffer is offered again each round, because put() has already used its
            // content. What inflate produced is the buffer size less avail_out: 65536 with 60000
            // left means 5536 bytes.
            zs.next_out = reinterpret_cast<Bytef *>(out.data());
            zs.avail_out = uInt(out.size());
            const int rc = inflate(&zs, Z_NO_FLUSH);
            ok =
                (rc == Z_OK || rc == Z_STREAM_END) && put(out.constData(), out.size() - qint64(zs.avail_out));
            ended = rc == Z_STREAM_END;
        }
        inflateEnd(&zs);
    }
    // Growth beyond the listed size was stopped in put(); this catches data that is too short or
    // has the right length with wrong content.
    if (!ok || written != entry.size || crc != entry.crc)
        return fail(error, damaged);
    return true;
}

} // namespace

// Works in two passes. The first checks each entry by itself and collects kinds and link targets;
// the second checks how entries relate, which needs the full set because a folder or link may be
// listed after what lies below it. *entries is assigned only once everything has passed.
bool ListArchive(const QString &zipPath, const QString &topFolder, QList<ArchiveEntry> *entries,
                 QString *error) {
    const UpdateLimits limits = updateLimits();
    const QString damaged = QStringLiteral("The update archive is damaged or not a ZIP archive.");
    Archive archive(zipPath);
    if (!archive.isOpen())
        return fail(error, QStringLiteral("The update archive is missing."));
    if (archive.size() > limits.maxBytes)
        return fail(error,
                    QStringLiteral("The update archive is larger than %1.").arg(SizeText(limits.maxBytes)));

    // The end-of-directory record: the last one, within the largest comment's reach.
    QByteArray tail;
    // At most 22 + 65535 = 65557 bytes are read, as the comment's length is a 16-bit field.
    const qint64 tailSize = std::min<qint64>(archive.size(), kEndRecordSize + 0xffff);
    if (!archive.read(archive.size() - tailSize, tailSize, &tail))
        return fail(error, damaged);
    int end = -1;
    // Goes backwards and accepts a signature only when its comment length leads exactly to the end
    // of the file, so the same four bytes elsewhere in the tail are passed over. A file of fewer
    // than 22 bytes starts the loop below zero and finds nothing.
    for (int i = int(tail.size()) - kEndRecordSize; i >= 0 && end < 0; --i)
        if (le32(tail.constData() + i) == kEndOfDirectory &&
            i + kEndRecordSize + le16(tail.constData() + i + 20) == tail.size())
            end = i;
    if (end < 0)
        return fail(error, damaged);
    const char *eocd = tail.constData() + end;
    const quint16 count = le16(eocd + 10);
    const quint32 dirSize = le32(eocd + 12), dirOffset = le32(eocd + 16);
    // Both disk numbers must be 0, and the count for this disk must equal the total; otherwise the
    // archive is one part of a split set.
    if (le16(eocd + 4) != 0 || le16(eocd + 6) != 0 || le16(eocd + 8) != count)
        return fail(error, damaged);
    // ZIP64 archives put all-ones values in these fields and keep the real ones in another record,
    // so they must not be used as a count or an offset.
    if (count == 0xffff || dirOffset == 0xffffffffu)
        return fail(error, QStringLiteral("The update archive is in a form that is not supported (ZIP64)."));
    if (count > limits.maxEntries)
        return fail(error,
                    QStringLiteral("The update archive holds more than %1 entries.").arg(limits.maxEntries));
    QByteArray dir;
    if (!archive.read(dirOffset, dirSize, &dir))
        return fail(error, damaged);

    // Names are compared as bytes from here on, so the top folder is put in the same form once.
    const QByteArray top = QFile::encodeName(topFolder);
    QList<ArchiveEntry> list;
    QHash<QByteArray, ArchiveEntry::Kind> kinds;
    QHash<QByteArray, QByteArray> linkTargets;
    qint64 total = 0;
    int at = 0;
    for (int i = 0; i < count; ++i) {
        // The size test comes first, so that the signature and the fields below are read only from
        // a complete header.
        if (at + kDirectoryHeaderSize > dir.size() || le32(dir.constData() + at) != kDirectoryHeader)
            return fail(error, damaged);
        const char *h = dir.constData() + at;
        const quint16 madeBy = le16(h + 4), flags = le16(h + 8), method = le16(h + 10);
        const quint16 nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
        const quint32 packed = le32(h + 20), size = le32(h + 24), external = le32(h + 38),
                      local = le32(h + 42);
        if (at + kDirectoryHeaderSize + nameLen + extraLen + commentLen > dir.size())
            return fail(error, damaged);
        const QByteArray rawName = dir.mid(at + kDirectoryHeaderSize, nameLen);
        QByteArray name = rawName;
        const QByteArray extra = dir.mid(at + kDirectoryHeaderSize + nameLen, extraLen);
        // Moves on to the next header already here; `h` still points at the current one for the
        // fields read further down.
        at += kDirectoryHeaderSize + nameLen + extraLen + commentLen;

        if (!isUtf8(name))
            return fail(error, QStringLiteral("The update archive holds a name that is not UTF-8 text."));
        QByteArray unicodeName;
        // Unpackers differ on which of the two names they use. Refusing a difference means that
        // the name checked is the name any of them would write.
        if (unicodePathOf(extra, &unicodeName) && unicodeName != name)
            return fail(
                error,
                QStringLiteral("The update archive gives %1 a second, different name.").arg(shown(name)));
        if (packed == 0xffffffffu || size == 0xffffffffu || local == 0xffffffffu)
            return fail(error,
                        QStringLiteral("The update archive is in a form that is not supported (ZIP64)."));
        // Bit 0 marks encryption and bit 6 strong encryption.
        if (flags & 0x41)
            return fail(error, QStringLiteral("The update archive is encrypted."));
        if (method != 0 && method != 8)
            return fail(
                error, QStringLiteral("The update archive uses a compression method that is not supported."));

        ArchiveEntry entry;
        // A high byte of 3 means that the entry was made on Unix, and then the upper half of the
        // external attributes is its st_mode. For example, 0x81A40000 gives 0100644, a regular
        // file with mode 0644. For other systems the mode stays 0 and the name's final slash alone
        // marks a folder.
        const unsigned unixMode = (madeBy >> 8) == 3 ? external >> 16 : 0;
        const bool folder = name.endsWith('/') || S_ISDIR(unixMode);
        if (name.endsWith('/'))
            name.chop(1);
        if (!nameIsClean(name))
            return fail(error, QStringLiteral("The update archive holds \"%1\", a name that is absolute, "
                                              "contains \"..\" or is not a plain path.")
                                   .arg(shown(name)));
        // The slash is part of the comparison: with the top folder "T.app", the name "T.app/a"
        // passes and "T.appx/a" does not.
        if (name != top && !name.startsWith(top + '/'))
            return fail(error, QStringLiteral("The update archive holds \"%1\", which lies outside %2.")
                                   .arg(shown(name), topFolder));
        entry.name = name;
        // The link test comes before the folder test, so a link whose name ends in a slash is
        // still checked as a link.
        if (S_ISLNK(unixMode))
            entry.kind = ArchiveEntry::Link;
        else if (folder)
            entry.kind = ArchiveEntry::Folder;
        else if (unixMode == 0 || S_ISREG(unixMode))
            entry.kind = ArchiveEntry::File;
        else
            return fail(error,
                        QStringLiteral(
                            "The update archive holds \"%1\", which is neither a file, a folder nor a link.")
                            .arg(shown(name)));
        // Without a Unix mode, folders get 0755 and files 0644.
        entry.mode = unixMode ? (unixMode & 07777) : (entry.kind == ArchiveEntry::Folder ? 0755 : 0644);
        if (entry.kind == ArchiveEntry::Link)
            entry.mode = 0777;
        entry.method = method;
        entry.crc = le32(h + 16);
        entry.packedSize = packed;
        entry.size = size;
        if (entry.kind == ArchiveEntry::Folder && size != 0)
            return fail(error, damaged);
        if (method == 0 && packed != size)
            return fail(error, damaged);

        // The local header must name the same entry; the data follows it.
        QByteArray localHeader;
        // Only the signature, method and names are compared. The sizes and checksum come from the
        // directory, because a local header may hold zeros there when they follow the data.
        if (!archive.read(local, kLocalHeaderSize, &localHeader) ||
            le32(localHeader.constData()) != kLocalHeader || le16(localHeader.constData() + 8) != method)
            return fail(error, damaged);
        // The local extra field may differ in length from the directory's, so the data offset has
        // to be worked out from the local lengths.
        const quint16 localNameLen = le16(localHeader.constData() + 26),
                      localExtraLen = le16(localHeader.constData() + 28);
        QByteArray localName, localExtra;
        if (!archive.read(qint64(local) + kLocalHeaderSize, localNameLen, &localName) ||
            !archive.read(qint64(local) + kLocalHeaderSize + localNameLen, localExtraLen, &localExtra))
            return fail(error, damaged);
        if (localName != rawName || (unicodePathOf(localExtra, &unicodeName) && unicodeName != rawName))
            return fail(
                error,
                QStringLiteral("The update archive gives %1 a second, different name.").arg(shown(rawName)));
        entry.dataOffset = qint64(local) + kLocalHeaderSize + localNameLen + localExtraLen;
        // The sum is 64-bit, so 32-bit values from the archive cannot wrap it past this
        // comparison.
        if (entry.dataOffset + entry.packedSize > archive.size())
            return fail(error, damaged);

        // Adds up the listed sizes. The bound holds for the disk too, because unpackFile writes no
        // entry beyond its listed size.
        total += entry.size;
        if (total > limits.maxBytes)
            return fail(
                error,
                QStringLiteral("The update archive unpacks to more than %1.").arg(SizeText(limits.maxBytes)));
        // The final slash is already gone, so a folder "a/" and a file "a" count as the same name.
        if (kinds.contains(name))
            return fail(error, QStringLiteral("The update archive holds %1 twice.").arg(shown(name)));
        kinds.insert(name, entry.kind);
        if (entry.kind == ArchiveEntry::Link) {
            // Depends on dataOffset and the sizes set above. The target is kept in the entry, so
            // the text checked in the second pass is the text later given to symlink().
            if (!readSmallEntry(archive, entry, &entry.linkTarget))
                return fail(error, damaged);
            linkTargets.insert(name, entry.linkTarget);
        }
        list.append(entry);
    }

    for (const ArchiveEntry &entry : list) {
        // Every folder on the way must be a folder: never a file, and never a link.
        for (int slash = entry.name.indexOf('/'); slash >= 0; slash = entry.name.indexOf('/', slash + 1)) {
            // For "T/b/c" this looks up T and then T/b. A parent that is not listed is accepted as
            // an implied folder, which UnpackArchive creates.
            const auto it = kinds.constFind(entry.name.left(slash));
            if (it == kinds.constEnd() || *it == ArchiveEntry::Folder)
                continue;
            if (*it == ArchiveEntry::Link)
                return fail(error, QStringLiteral("The update archive holds %1 below the link %2.")
                                       .arg(shown(entry.name), shown(entry.name.left(slash))));
            return fail(error, QStringLiteral("The update archive holds %1 below the file %2.")
                                   .arg(shown(entry.name), shown(entry.name.left(slash))));
        }
        // Runs only after the first pass, since a target may lead through links listed later.
        if (entry.kind == ArchiveEntry::Link && !linkStaysInside(entry.name, entry.linkTarget, linkTargets))
            return fail(
                error,
                QStringLiteral("The update archive holds the link %1, which points outside %2 (to \"%3\").")
                    .arg(shown(entry.name), topFolder, shown(entry.linkTarget)));
    }
    *entries = list;
    return true;
}

// Needs `destDir` to exist already. A failure leaves what has been unpacked so far in place, so
// clearing the folder is up to the caller.
bool UnpackArchive(const QString &zipPath, const QString &topFolder, const QString &destDir, QString *error) {
    QList<ArchiveEntry> entries;
    if (!ListArchive(zipPath, topFolder, &entries, error))
        return false;
    Archive archive(zipPath);
    if (!archive.isOpen())
        return fail(error, QStringLiteral("The update archive is missing."));
    const QByteArray dest = QFile::encodeName(destDir);
    auto cantWrite = [&](const QByteArray &name) {
        return fail(error, QStringLiteral("The update could not be unpacked: %1: %2.")
                               .arg(shown(name), QString::fromLocal8Bit(strerror(errno))));
    };
    // Folders (listed or implied) are made private while files go in; their modes come last.
    QSet<QByteArray> made;
    // mkdir fails on a name that already exists, so `made` tells folders created by this run from
    // anything else in the way. On a file system that ignores case, two folders differing only in
    // case therefore end in a failure instead of being merged.
    auto makeFolder = [&](const QByteArray &name) {
        if (made.contains(name))
            return true;
        if (::mkdir((dest + '/' + name).constData(), 0700) != 0)
            return false;
        made.insert(name);
        return true;
    };
    // Goes from the top down, because mkdir creates one level at a time: T first, then T/b for the
    // entry "T/b/c".
    auto makeParents = [&](const QByteArray &name) {
        for (int slash = name.indexOf('/'); slash >= 0; slash = name.indexOf('/', slash + 1))
            if (!makeFolder(name.left(slash)))
                return false;
        return true;
    };
    for (const ArchiveEntry &entry : entries) {
        // Leaving links for the second loop means that no folder or file of this archive is
        // created through one of them.
        if (entry.kind == ArchiveEntry::Link)
            continue;
        if (!makeParents(entry.name))
            return cantWrite(entry.name);
        if (entry.kind == ArchiveEntry::Folder) {
            // A folder listed after its content was already created by makeParents; makeFolder
            // then finds it in `made` and succeeds.
            if (!makeFolder(entry.name))
                return cantWrite(entry.name);
            continue;
        }
        const QByteArray path = dest + '/' + entry.name;
        // O_EXCL refuses a path that already exists, and 0600 keeps the unfinished file to its
        // owner.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return cantWrite(entry.name);
        const bool ok = unpackFile(archive, entry, fd, error);
        // The mode is set once the content has passed its checks. fchmod ignores the umask, so the
        // listed bits are applied exactly, and even a read-only file could be filled first.
        const bool moded = ok && ::fchmod(fd, entry.mode) == 0;
        ::close(fd);
        if (!ok)
            return false;
        if (!moded)
            return cantWrite(entry.name);
    }
    for (const ArchiveEntry &entry : entries) {
        if (entry.kind != ArchiveEntry::Link)
            continue;
        // Parents are still needed here, since a folder that holds nothing but links may not exist
        // yet. The target is stored as text, so the order in which links are created does not
        // matter.
        if (!makeParents(entry.name) ||
            ::symlink(entry.linkTarget.constData(), (dest + '/' + entry.name).constData()) != 0)
            return cantWrite(entry.name);
    }
    // Deepest folders first, so that a folder without write permission is closed last.
    QList<ArchiveEntry> folders;
    for (const ArchiveEntry &entry : entries)
        if (entry.kind == ArchiveEntry::Folder)
            folders.append(entry);
    // More slashes means deeper: "T/b/c" with two comes before "T/b" with one. The other way
    // round, a parent losing its search permission would make the chmod below it fail.
    std::sort(folders.begin(), folders.end(), [](const ArchiveEntry &a, const ArchiveEntry &b) {
        return a.name.count('/') > b.name.count('/');
    });
    for (const ArchiveEntry &entry : folders)
        if (::chmod((dest + '/' + entry.name).constData(), entry.mode) != 0)
            return cantWrite(entry.name);
    // Implied folders get the usual mode of a bundle's folders.
    QSet<QByteArray> listed;
    for (const ArchiveEntry &entry : folders)
        listed.insert(entry.name);
    // `made` also holds the listed folders, whose own modes were just set and must not be
    // overwritten. The remaining ones would otherwise keep 0700 and stay closed to other accounts.
    for (const QByteArray &name : made)
        if (!listed.contains(name) && ::chmod((dest + '/' + name).constData(), 0755) != 0)
            return cantWrite(name);
    return true;
}

} // namespace kupdate
