/*
 * Parses an HFS+ or HFSX volume straight from its image and reports what its catalog and trees
 * hold. The functions that open an image read the volume header first, because the block size in
 * it turns extents into byte positions, then load the extents overflow tree, because the other
 * special files and the data forks may continue there. walkLeaves feeds leaf records to a
 * callback, and listHfsVolume gathers them by ID before it builds paths, resolves hard links and
 * hashes content. The positions it records let filesWithIntactRecords compare two images byte by
 * byte without parsing either.
 */
#include "HfsTestReader.h"

#include "HfsFormat.h"

#include <QCryptographicHash>
#include <QFile>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace testfix {

namespace {

using hfs::be16;
using hfs::be32;
using hfs::be64;

// Counted in allocation blocks from the start of the volume, so both numbers need multiplying by
// the block size before use as bytes.
struct Ext {
    quint32 start, count;
};

// Positions passed in are relative to the volume. blockSize must be set from the volume header
// before readFork is called: while it is 0, every extent yields no bytes.
class Reader {
  public:
    QFile file;
    // Byte where the volume starts in the image. readAt adds it, so code that reports image
    // positions to callers has to add the offset itself.
    qint64 base = 0;
    quint32 blockSize = 0;

    // Gives back len bytes even when the seek fails or the image ends early, with zeros for what
    // is absent, so callers can index fixed offsets without a size check. A 512-byte header read
    // at 1024 from an image of 1100 bytes is 76 real bytes and 436 zeros.
    QByteArray readAt(qint64 pos, qint64 len) {
        if (!file.seek(base + pos))
            return QByteArray(int(len), '\0');
        QByteArray b = file.read(len);
        if (b.size() < len)
            b.append(QByteArray(int(len - b.size()), '\0'));
        return b;
    }

    // Takes the 80-byte fork data of a header or file record: logical size at 0, total blocks at
    // 12, then eight pairs of start and count from 16.
    static std::vector<Ext> forkExtents(const uint8_t *fork80) {
        std::vector<Ext> v;
        for (int i = 0; i < 8; ++i) {
            // The first empty extent ends the list: counts 5, 3, 0, 9 give two extents and the 9
            // is never looked at.
            const quint32 c = be32(fork80 + 20 + 8 * i);
            if (!c)
                break;
            v.push_back({be32(fork80 + 16 + 8 * i), c});
        }
        return v;
    }

    QByteArray readFork(const std::vector<Ext> &ext, quint64 len) {
        // A damaged record may give any size: no fork is larger than the image.
        len = std::min<quint64>(len, quint64(file.size()));
        QByteArray out;
        out.reserve(int(len));
        for (const Ext &e : ext) {
            if (quint64(out.size()) >= len)
                break;
            // The last extent is cut to the length asked for: with 4096-byte blocks, extents of 2
            // and 3 blocks and a length of 10000, the reads are 8192 and 1808 bytes. If the
            // extents run out first, the result is simply shorter than len.
            const quint64 want = std::min<quint64>(quint64(e.count) * blockSize, len - quint64(out.size()));
            out += readAt(qint64(e.start) * blockSize, qint64(want));
        }
        return out;
    }
};

// Leaf records of a tree along its leaf chain: (node bytes, record offset, record end).
template <typename Visit>
bool walkLeaves(Reader &r, const std::vector<Ext> &fork, quint64 forkBytes, QString *err, Visit visit,
                const uint8_t **base = nullptr) {
    // Static so that the node pointers given to visit, and *base, still point at live bytes after
    // the return. They last until the same instantiation runs again on this thread, so a visitor
    // copies what it wants to keep.
    static thread_local QByteArray all;
    all = r.readFork(fork, forkBytes);
    // Set before the first visit, since visitors subtract it from a node pointer to get the node's
    // position in the tree file.
    if (base)
        *base = reinterpret_cast<const uint8_t *>(all.constData());
    if (all.size() < 512) {
        *err = "tree file empty";
        return false;
    }
    const auto *h = reinterpret_cast<const uint8_t *>(all.constData());
    // Byte 8 of a node is its kind, a signed value: 1 is a header node and -1 a leaf.
    if (int8_t(h[8]) != 1) {
        *err = "no header node";
        return false;
    }
    const quint32 n = be16(h + 32);
    if (n < 512 || quint64(n) > forkBytes) {
        *err = "bad node size";
        return false;
    }
    // The header record follows the 14-byte node descriptor, which puts the first leaf's number at
    // 24 and the node size at 32. Node 0 is the header itself, so 0 can mark the end of the chain,
    // and an empty tree starts with 0 and succeeds without a visit.
    quint32 node = be32(h + 24);
    std::set<quint32> seen;
    while (node != 0) {
        // A damaged forward link may lead back to an earlier node. The set of visited nodes turns
        // that into an error instead of an endless loop.
        if (!seen.insert(node).second || quint64(node + 1) * n > quint64(all.size())) {
            *err = "broken leaf chain";
            return false;
        }
        const auto *b = h + quint64(node) * n;
        if (int8_t(b[8]) != -1) {
            *err = "leaf chain reaches a node that is not a leaf";
            return false;
        }
        const quint32 count = be16(b + 10);
        for (quint32 i = 0; i < count; ++i) {
            // Record offsets are stored backwards from the end of the node, and the next entry
            // bounds the current record. In a 4096-byte node record 0 starts at the offset held at
            // 4094 and ends at the one held at 4092. The last record ends at the extra entry for
            // free space.
            const quint32 off = be16(b + n - 2 - 2 * i);
            const quint32 end = be16(b + n - 4 - 2 * i);
            if (off < 14 || end > n || end <= off) {
                *err = "bad record offsets";
                return false;
            }
            // Records are passed on before later nodes are checked, so a walk that returns false
            // may already have visited some. A caller that wants all or nothing must drop them.
            visit(b, off, end);
        }
        node = be32(b);
    }
    return true;
}

// Extents overflow records: (fileID, fork, startBlock) -> extents, and where each record lies
// (offset in the extents file).
struct Overflow {
    // Comes from the volume header alone: the extents file can't be continued by records stored in
    // itself.
    std::vector<Ext> extFork;
    std::map<std::tuple<quint32, quint8, quint32>, std::vector<Ext>> extents;
    std::map<std::tuple<quint32, quint8, quint32>, qint64> at;

    // A fork's own extents, then the overflow records that continue it.
    std::vector<Ext> fullFork(quint32 id, quint8 forkType, const uint8_t *fork80) const {
        std::vector<Ext> v = Reader::forkExtents(fork80);
        quint64 have = 0;
        for (const Ext &e : v)
            have += e.count;
        // An overflow record is keyed by the number of fork blocks that come before it. If the
        // first eight extents cover 40 blocks of a total of 55, the record with start block 40 is
        // looked up, and its 15 blocks end the loop.
        const quint32 total = be32(fork80 + 12);
        while (have < total) {
            // A lost record leaves the fork short, and readFork then returns fewer bytes than the
            // logical size.
            auto it = extents.find({id, forkType, quint32(have)});
            if (it == extents.end())
                break;
            for (const Ext &e : it->second) {
                v.push_back(e);
                have += e.count;
            }
        }
        return v;
    }
};

// Needs r.blockSize set. The walk's error is dropped, and records visited before it stay in the
// maps.
Overflow readOverflow(Reader &r, const uint8_t *vh) {
    Overflow ov;
    QString err;
    ov.extFork = Reader::forkExtents(vh + 192);
    // An unreadable extents tree leaves files with their own eight extents only (their content
    // then differs from the manifest, which is what a test wants to see).
    const uint8_t *extBase = nullptr;
    walkLeaves(
        r, ov.extFork, be64(vh + 192), &err,
        [&](const uint8_t *b, quint32 off, quint32) {
            // The key is a 2-byte length of 10, the fork type at 2, the file ID at 4 and the start
            // block at 8. The eight extents therefore begin at 12.
            if (be16(b + off) != 10)
                return;
            std::vector<Ext> v;
            for (int i = 0; i < 8; ++i) {
                const quint32 c = be32(b + off + 16 + 8 * i);
                if (!c)
                    break;
                v.push_back({be32(b + off + 12 + 8 * i), c});
            }
            ov.extents[{be32(b + off + 4), b[off + 2], be32(b + off + 8)}] = v;
            ov.at[{be32(b + off + 4), b[off + 2], be32(b + off + 8)}] = qint64(b - extBase) + off;
        },
        &extBase);
    return ov;
}

} // namespace

// On failure ok stays false and error is set, but the record counters may already hold what was
// counted before a broken node.
HfsListing listHfsVolume(const QString &imagePath, qint64 offset, const QStringList &keepContentsUnder) {
    HfsListing out;
    Reader r;
    r.file.setFileName(imagePath);
    r.base = offset;
    if (!r.file.open(QIODevice::ReadOnly)) {
        out.error = "can't open image";
        return out;
    }
    // The volume header lies 1024 bytes into the volume.
    const QByteArray vhb = r.readAt(1024, 512);
    const auto *vh = reinterpret_cast<const uint8_t *>(vhb.constData());
    const quint16 sig = be16(vh);
    if (sig != hfs::kHFSPlusSigWord && sig != hfs::kHFSXSigWord) {
        out.error = "no HFS+ signature";
        return out;
    }
    r.blockSize = be32(vh + 40);

    Overflow ov = readOverflow(r, vh);
    auto &overflow = ov.extents;
    auto &overflowAt = ov.at;
    const std::vector<Ext> &extFork = ov.extFork;
    auto fullFork = [&](quint32 id, quint8 forkType, const uint8_t *fork80) {
        return ov.fullFork(id, forkType, fork80);
    };
    QString err;

    // File 4 is the catalog, fork type 0 the data fork. The length read comes from the blocks of
    // its extents and not from the logical size, so a leaf beyond that size but inside the
    // allocated blocks is still reached.
    std::vector<Ext> catFork = fullFork(4, 0, vh + 272);
    quint64 catBytes = 0;
    for (const Ext &e : catFork)
        catBytes += quint64(e.count) * r.blockSize;
    struct Entry {
        quint32 parent;
        QString name;
        bool folder;
        QByteArray data;
        qint64 forkOffset; // of the record in the catalog file
        int length;
    };
    // Keyed by catalog node ID. If two records carry the same ID the later one replaces the
    // earlier, though both are counted.
    std::map<quint32, Entry> entries;
    err.clear();
    const uint8_t *catBase = nullptr;
    if (!walkLeaves(
            r, catFork, catBytes, &err,
            [&](const uint8_t *b, quint32 off, quint32 end) {
                const quint32 kl = be16(b + off);
                // The key and the 2-byte record type after it must fit in the record, otherwise
                // the key length can't be used to find the data.
                if (off + 2 + kl + 2 > end)
                    return;
                const uint8_t *data = b + off + 2 + kl;
                const quint16 type = be16(data);
                // Thread records map an ID back to its parent and name. Paths here are built from
                // the folder and file records, so threads are only counted.
                if (type == 3 || type == 4) {
                    ++out.threadRecords;
                    return;
                }
                if (type != 1 && type != 2)
                    return;
                // The key holds its length, the parent ID at 2, the name length in 16-bit units at
                // 6 and the name from 8.
                const quint32 nameLen = be16(b + off + 6);
                QString name;
                for (quint32 i = 0; i < nameLen; ++i)
                    name.append(QChar(be16(b + off + 8 + 2 * i)));
                // A folder record has 88 bytes and a file record 248, copied here because the
                // walk's buffer is reused. A file with a five-letter name has a key length of 6 +
                // 10 = 16, so its span is 2 + 16 + 248 = 266 bytes.
                Entry e{be32(b + off + 2),
                        name,
                        type == 1,
                        QByteArray(reinterpret_cast<const char *>(data), type == 1 ? 88 : 248),
                        qint64(b - catBase) + off,
                        int(2 + kl + (type == 1 ? 88 : 248))};
                entries[be32(data + 8)] = e;
                if (type == 1 && be32(data + 8) != 2)
                    ++out.folderRecords;
                if (type == 2)
                    ++out.fileRecords;
            },
            &catBase)) {
        out.error = "catalog: " + err;
        return out;
    }

    // The name starts with four NUL characters, which a plain string literal would be cut at.
    const QString privateName = QString(4, QChar(0)) + "HFS+ Private Data";
    quint32 privateId = 0;
    for (const auto &[id, e] : entries)
        if (e.folder && e.parent == 2 && e.name == privateName)
            privateId = id;
    std::map<QString, quint32> inodes; // "iNode<n>" in the private folder
    // privateId 0 means the volume has no private folder. Without the last test, a record with
    // parent 0 would then pass for an indirect node.
    for (const auto &[id, e] : entries)
        if (!e.folder && e.parent == privateId && privateId)
            inodes[e.name] = id;

    // Climbs from parent to parent up to the root, ID 2. It fails when a parent has no record or
    // the climb meets the private folder, which keeps indirect node files out of the listing. The
    // guard ends a cycle of parents: ok needs fewer than 1000 steps. Names are composed to NFC to
    // match the manifest's paths.
    auto pathOf = [&](quint32 id, bool *ok) {
        QStringList parts;
        int guard = 0;
        while (id != 2 && guard++ < 1000) {
            auto it = entries.find(id);
            if (it == entries.end() || id == privateId) {
                *ok = false;
                return QString();
            }
            parts.prepend(it->second.name.normalized(QString::NormalizationForm_C));
            id = it->second.parent;
        }
        *ok = guard < 1000;
        return parts.join('/');
    };

    for (const auto &[id, e] : entries) {
        bool ok = false;
        const QString path = pathOf(id, &ok);
        if (!ok || id == 2)
            continue;
        // Done before the link tests below, so symbolic links and hard links without an indirect
        // node have an ID here but no entry in files.
        out.ids.insert(path, id);
        if (e.folder) {
            out.folders << path;
            continue;
        }
        const auto *d = reinterpret_cast<const uint8_t *>(e.data.constData());
        const quint32 fdType = be32(d + 48), fdCreator = be32(d + 52);
        if (fdType == 0x736C6E6B && fdCreator == 0x72686170) // 'slnk' 'rhap'
            continue;
        quint32 fileId = id;
        // A hard link's own record has no content. Its number at byte 44 names the file that does:
        // 57 leads to "iNode57". From here fileId and d describe that file, while id and path stay
        // those of the link.
        if (fdType == 0x686C6E6B && fdCreator == 0x6866732B) { // 'hlnk' 'hfs+': the indirect node
            auto in = inodes.find(QString("iNode%1").arg(be32(d + 44)));
            if (in == inodes.end())
                continue;
            fileId = in->second;
            d = reinterpret_cast<const uint8_t *>(entries[fileId].data.constData());
        }
        // Image positions of the record and of its ancestors' records, of the indirect node file
        // of a hard link, and of the overflow records of the data fork.
        auto imagePos = [&](const std::vector<Ext> &fork, qint64 forkOffset) {
            // With 4096-byte blocks and extents (100, 2) and (300, 4), fork position 10000 is past
            // the first 8192 bytes, so it lies 1808 bytes into block 300: 1230608, plus the
            // volume's offset. A position past the last extent gives -1, which
            // filesWithIntactRecords counts as damaged.
            qint64 at = 0;
            for (const Ext &x : fork) {
                const qint64 len = qint64(x.count) * r.blockSize;
                if (forkOffset < at + len)
                    return offset + qint64(x.start) * r.blockSize + (forkOffset - at);
                at += len;
            }
            return qint64(-1);
        };
        QList<QPair<qint64, int>> spans;
        for (quint32 a = id; a != 2 && entries.count(a) && spans.size() < 1000; a = entries[a].parent)
            spans.append({imagePos(catFork, entries[a].forkOffset), entries[a].length});
        if (fileId != id)
            spans.append({imagePos(catFork, entries[fileId].forkOffset), entries[fileId].length});
        {
            // Follows the same start-block keys as fullFork, but collects where the records lie
            // instead of their extents.
            quint64 have = 0;
            for (const Ext &e : Reader::forkExtents(d + 88))
                have += e.count;
            for (auto o = overflowAt.find({fileId, 0, quint32(have)}); o != overflowAt.end();
                 o = overflowAt.find({fileId, 0, quint32(have)})) {
                // 76 bytes are the 12-byte key and eight extents of 8 bytes.
                spans.append({imagePos(extFork, o->second), 76});
                quint64 added = 0;
                for (const Ext &e : overflow[o->first])
                    added += e.count;
                // A record without extents would leave the key unchanged and be found again for
                // ever.
                if (added == 0)
                    break;
                have += added;
            }
        }
        out.recordSpans.insert(path, spans);
        const quint64 size = be64(d + 88);
        const std::vector<Ext> data = fullFork(fileId, 0, d + 88);
        QList<QPair<qint64, qint64>> dataSpans;
        quint64 left = size;
        // Spans stop at the logical size and leave out the slack of the last block: 5000 bytes in
        // one extent of two 4096-byte blocks give one span of 5000. An empty file gets an empty
        // list.
        for (const Ext &e : data) {
            const quint64 len = std::min<quint64>(left, quint64(e.count) * r.blockSize);
            if (len == 0)
                break;
            dataSpans.append({offset + qint64(e.start) * r.blockSize, qint64(len)});
            left -= len;
        }
        out.dataSpans.insert(path, dataSpans);
        const QByteArray content = r.readFork(data, size);
        ManifestEntry m;
        // The size is the one the record claims, even when its extents yield less content for the
        // hash.
        m.size = qint64(size);
        m.sha256 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        out.files.insert(path, m);
        // A plain prefix test: without a closing slash, "mach_kernel" also matches longer names
        // that begin with it.
        for (const QString &prefix : keepContentsUnder)
            if (path.startsWith(prefix)) {
                out.contents.insert(path, content);
                break;
            }
    }
    out.ok = true;
    return out;
}

// An image that can't be opened gives an empty list, and a header without a usable block size
// gives the two header ranges only.
QList<QPair<qint64, qint64>> structureRanges(const QString &imagePath, qint64 offset, qint64 volumeBytes) {
    QList<QPair<qint64, qint64>> out;
    Reader r;
    r.file.setFileName(imagePath);
    r.base = offset;
    if (!r.file.open(QIODevice::ReadOnly))
        return out;
    if (volumeBytes <= 0)
        volumeBytes = r.file.size() - offset;
    out.append({offset + 1024, 512});
    out.append({offset + volumeBytes - 1024, 512});
    QByteArray vhb = r.readAt(1024, 512);
    // When the first header has lost its signature, the alternate one, 1024 bytes before the
    // volume's end, supplies the layout.
    if (be16(vhb.constData()) != hfs::kHFSPlusSigWord && be16(vhb.constData()) != hfs::kHFSXSigWord)
        vhb = r.readAt(volumeBytes - 1024, 512);
    const auto *vh = reinterpret_cast<const uint8_t *>(vhb.constData());
    r.blockSize = be32(vh + 40);
    if (r.blockSize < 512)
        return out;
    const Overflow ov = readOverflow(r, vh);
    auto add = [&](const std::vector<Ext> &fork) {
        for (const Ext &e : fork)
            out.append({offset + qint64(e.start) * r.blockSize, qint64(e.count) * r.blockSize});
    };
    add(ov.extFork);
    add(ov.fullFork(hfs::kHFSCatalogFileID, 0, vh + 272));
    add(ov.fullFork(hfs::kHFSAllocationFileID, 0, vh + 112));
    add(ov.fullFork(hfs::kHFSAttributesFileID, 0, vh + 352));
    if (be32(vh + 4) & hfs::kHFSVolumeJournaledMask) {
        // The header's field at 12 is the block number of the journal info block, whose field at
        // 36 is the journal's byte offset in the volume. Only the journal's first 512 bytes are
        // added, not the whole journal.
        const QByteArray jib = r.readAt(qint64(be32(vh + 12)) * r.blockSize, 512);
        out.append({offset + qint64(be64(jib.constData() + 36)), 512});
    }
    return out;
}

QList<QByteArray> treeLeafRecords(const QString &imagePath, quint32 fileId, QString *error, qint64 offset) {
    // Stands in for a null error, so the code below can write and test *error freely.
    QString ignored;
    if (!error)
        error = &ignored;
    QList<QByteArray> out;
    Reader r;
    r.file.setFileName(imagePath);
    r.base = offset;
    if (!r.file.open(QIODevice::ReadOnly)) {
        *error = "can't open image";
        return out;
    }
    const QByteArray vhb = r.readAt(1024, 512);
    const auto *vh = reinterpret_cast<const uint8_t *>(vhb.constData());
    r.blockSize = be32(vh + 40);
    // Where the volume header keeps the tree's fork data.
    const int at = fileId == hfs::kHFSExtentsFileID      ? 192
                   : fileId == hfs::kHFSCatalogFileID    ? 272
                   : fileId == hfs::kHFSAttributesFileID ? 352
                                                         : -1;
    if (at < 0) {
        *error = "not a B-tree file";
        return out;
    }
    // A message left by an earlier call would make a good walk look failed at the end.
    error->clear();
    const Overflow ov = readOverflow(r, vh);
    const std::vector<Ext> fork =
        fileId == hfs::kHFSExtentsFileID ? ov.extFork : ov.fullFork(fileId, 0, vh + at);
    walkLeaves(r, fork, be64(vh + at), error, [&](const uint8_t *b, quint32 off, quint32 end) {
        out << QByteArray(reinterpret_cast<const char *>(b + off), int(end - off));
    });
    // Drops the records gathered before the walk broke off, so a partial tree is never returned.
    if (!error->isEmpty())
        out.clear();
    return out;
}

QStringList filesWithIntactRecords(const HfsListing &healthy, const QByteArray &healthyBytes,
                                   const QByteArray &damagedBytes) {
    QStringList intact;
    // The same positions are used in both images, so the volume must start at the same byte in
    // each. Where the damaged image ends early, mid() returns fewer bytes and the comparison
    // fails.
    for (auto it = healthy.recordSpans.cbegin(); it != healthy.recordSpans.cend(); ++it) {
        bool same = true;
        for (const auto &span : it.value()) {
            if (span.first < 0 ||
                damagedBytes.mid(span.first, span.second) != healthyBytes.mid(span.first, span.second))
                same = false;
        }
        if (same)
            intact << it.key();
    }
    return intact;
}

} // namespace testfix
