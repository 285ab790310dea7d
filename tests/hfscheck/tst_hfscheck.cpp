// The stand-in verifier against the reference verifier's verdicts on real images, against faults
// planted in copies of a healthy volume, and the texts of the tools built on it.
#include "CheckContext.h"
#include "HfsCheck.h"
#include "HfsFormat.h"
#include "TestFixtures.h"
#include "VerifyOutput.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstddef>
#include <cstring>
#include <functional>

using namespace hfscheck;

namespace {

QString verdictName(Verdict v) {
    switch (v) {
    case Verdict::Ok:
        return "appears to be OK";
    case Verdict::NeedsRepair:
        return "was found corrupt and needs to be repaired";
    case Verdict::CouldNotVerify:
        return "could not be verified completely";
    case Verdict::NoSignature:
        break;
    }
    return "no signature";
}

QByteArray fileHash(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// A writable copy of the plain volume with just enough of a reader to plant faults in it.
class PlainImage {
  public:
    explicit PlainImage(const QString &path) : m_file(path) {
        QVERIFY(m_file.open(QIODevice::ReadWrite));
        vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(read(1024, 512).constData()));
        QCOMPARE(vh.catalogFile.extents[1].blockCount, 0u); // one extent: node n at a fixed offset
        const QByteArray head = read(catalogOffset(), 512);
        header = hfs::readHeaderRec(reinterpret_cast<const uint8_t *>(head.constData()) + 14);
    }

    QByteArray read(qint64 offset, qint64 n) {
        m_file.seek(offset);
        return m_file.read(n);
    }
    void write(qint64 offset, const QByteArray &bytes) {
        m_file.seek(offset);
        QCOMPARE(m_file.write(bytes), bytes.size());
        m_file.flush();
    }
    qint64 catalogOffset() const { return qint64(vh.catalogFile.extents[0].startBlock) * vh.blockSize; }
    qint64 nodeOffset(uint32_t n) const { return catalogOffset() + qint64(n) * header.nodeSize; }
    QByteArray node(uint32_t n) { return read(nodeOffset(n), header.nodeSize); }
    void putNode(uint32_t n, const QByteArray &bytes) { write(nodeOffset(n), bytes); }

    void putHeader() {
        QByteArray raw(512, 0);
        hfs::writeVolumeHeader(vh, reinterpret_cast<uint8_t *>(raw.data()));
        write(1024, raw);
    }
    // Both headers: the verifier works from the alternate whenever it is valid.
    void putBothHeaders() {
        putHeader();
        QByteArray raw(512, 0);
        hfs::writeVolumeHeader(vh, reinterpret_cast<uint8_t *>(raw.data()));
        write(m_file.size() - 1024, raw);
    }
    void putTreeHeader() {
        QByteArray n0 = node(0);
        hfs::writeHeaderRec(header, reinterpret_cast<uint8_t *>(n0.data()) + 14);
        putNode(0, n0);
    }

    struct Record {
        uint32_t node;
        int index;
        int offset; // in the node
        int length;
        int keySize;
        int16_t type;
    };
    // Every catalog leaf record, following the leaf chain.
    QList<Record> leafRecords() {
        QList<Record> out;
        for (uint32_t n = header.firstLeafNode; n;) {
            const QByteArray raw = node(n);
            const auto *p = reinterpret_cast<const uint8_t *>(raw.constData());
            const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(p);
            for (int i = 0; i < nd.numRecords; ++i) {
                const int off = hfs::be16(p + header.nodeSize - 2 * (i + 1));
                const int end = hfs::be16(p + header.nodeSize - 2 * (i + 2));
                const int ks = hfs::be16(p + off) + 2;
                out.append({n, i, off, end - off, ks, int16_t(hfs::be16(p + off + ks))});
            }
            n = nd.fLink;
        }
        return out;
    }
    Record firstRecord(int16_t type,
                       const std::function<bool(const QByteArray &, const Record &)> &pick = {}) {
        for (const Record &r : leafRecords()) {
            if (r.type == type && (!pick || pick(node(r.node), r)))
                return r;
        }
        return {0, -1, 0, 0, 0, 0};
    }

    hfs::HFSPlusVolumeHeader vh{};
    hfs::BTHeaderRec header{};

  private:
    QFile m_file;
};

enum class Plant {
    SwapLeafRecords,
    LeafRecordCount,
    Valence,
    FreeBlockCount,
    FileCount,
    FolderCount,
    NextCatalogId,
    UsedBlockMarkedFree,
    OrphanedBlock,
    MapBitCleared,
    FreeNodeCount,
    SiblingLink,
    ThreadParent,
    KeyLength,
    NodeSize,
    TotalBlocks,
    OverlappedExtent,
    IndexKey,
    SubfolderCount,
    JournalNotEmpty,
    OverflowRecordOrphaned,
    OverflowRecordGap,
    AlternateStale,
    InodeChainFlag,
    LinkNeighbourField,
    BitmapTailBit,
    AttributesHeaderOffset,
};

} // namespace

Q_DECLARE_METATYPE(Plant)
Q_DECLARE_METATYPE(Verdict)

class TestHfsCheck : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir m_dir;
    QMap<QString, QString> m_images; // fixture -> decompressed copy (never modified)

    QString image(const QString &rel) {
        if (!m_images.contains(rel))
            m_images.insert(rel, testfix::decompressImage(rel, m_dir.path()));
        return m_images.value(rel);
    }
    QString copyOf(const QString &rel, const QString &name) {
        const QString src = image(rel);
        const QString dst = m_dir.filePath(name);
        QFile::remove(dst);
        if (src.isEmpty() || !QFile::copy(src, dst))
            return {};
        QFile::setPermissions(dst, QFile::ReadOwner | QFile::WriteOwner);
        return dst;
    }
    static VolumeLocation at(const QString &path) { return VolumeLocation{path.toStdString(), 0, 0}; }

    void plant(Plant what, PlainImage &img);
    void compareWithReference(const QString &rel);

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void agreesWithReferenceVerifier_data();
    void agreesWithReferenceVerifier();
    void defectsAgreeWithReference_data();
    void defectsAgreeWithReference();
    void rulesAgreeWithReference_data();
    void rulesAgreeWithReference();
    void headerRepairs_data();
    void headerRepairs();
    void volumeInsideDisk();
    void plantedFaults_data();
    void plantedFaults();
    void attributesFile_data();
    void attributesFile();
    void mapNodes_data();
    void mapNodes();
    void classicVolume_data();
    void classicVolume();
    void classicRecords_data();
    void classicRecords();
    void illegalNames_data();
    void illegalNames();
    void wrapperCopies_data();
    void wrapperCopies();
    void noiseIsBounded();
    void quickCheck();
    void toolTexts();
};

namespace {

// The messages of a verifier's text (what it says between its banner and its verdict, leaving out
// the steps, the volume name and the detail lines under a message).
QStringList messagesOf(const QStringList &lines) {
    QStringList out;
    for (const QString &line : lines.mid(2, lines.size() - 3)) {
        if (line.startsWith("** ") || line.startsWith("   The volume name is ") || line.startsWith("(") ||
            line.startsWith("   ("))
            continue;
        out.append(line.trimmed());
    }
    return out;
}

// Every fixture image of a folder with the reference verifier's output beside it.
void addReferenceRows(const QStringList &folders) {
    QTest::addColumn<QString>("rel");
    int rows = 0;
    for (const QString &folder : folders) {
        const QDir dir(testfix::fixturesDir() + "/" + folder);
        for (const QString &f : dir.entryList({"*.img.xz"}, QDir::Files, QDir::Name)) {
            const QString name = f.chopped(QStringLiteral(".img.xz").size());
            QTest::newRow(qPrintable(folder + "/" + name)) << folder + "/" + name;
            ++rows;
        }
    }
    if (rows == 0)
        QTest::newRow("fixtures missing") << QString(folders.first() + "/none");
}

// Where the stand-in is deliberately stricter than the reference, which passes these defects: the
// verdict and the first message it gives instead.
struct Stricter {
    Verdict verdict;
    const char *firstMessage;
};
const QMap<QString, Stricter> kStricter = {
    {"defects/duplicate-cnid", {Verdict::NeedsRepair, "Duplicate catalog node ID (id = 39)"}},
    {"defects/extents-orphan-record", {Verdict::NeedsRepair, "Orphaned extent record (id = 200)"}},
    {"defects/thread-wrong-parent",
     {Verdict::NeedsRepair, "Thread record does not match its catalog record (id = 20)"}},
};

} // namespace

void TestHfsCheck::compareWithReference(const QString &rel) {
    QFile refFile(testfix::fixturesDir() + "/" + rel + ".fsck.txt");
    QVERIFY(refFile.open(QIODevice::ReadOnly));
    const QStringList ref = QString::fromUtf8(refFile.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(ref.size() >= 3);

    const QString path = image(rel);
    QVERIFY(!path.isEmpty());
    QElapsedTimer timer;
    timer.start();
    const CheckReport r = checkVolume(at(path));
    qInfo().noquote() << rel << "checked in" << timer.elapsed() << "ms";
    if (QFileInfo(path).size() > 64 * 1024 * 1024 || rel.startsWith("defects/")) { // not needed again
        QFile::remove(path);
        m_images.remove(rel);
    }
    const ToolOutput out = fsckVerifyOutput("/dev/rdisk9s9", r);
    const QStringList mine = QString::fromStdString(out.text).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(out.exitCode, r.verdict == Verdict::Ok ? kFsckOk : kFsckCorrupt);
    const QString firstMessage = r.messages.empty() ? QString() : QString::fromStdString(r.messages.front());

    if (kStricter.contains(rel)) {
        // The reference's lines, but for its verdict, are all there, in order, around our own.
        const Stricter expected = kStricter.value(rel);
        QCOMPARE(r.verdict, expected.verdict);
        QCOMPARE(firstMessage, QString(expected.firstMessage));
        int at = 1;
        for (const QString &line : ref.mid(1, ref.size() - 2)) {
            while (at < mine.size() && mine[at] != line)
                ++at;
            QVERIFY2(at < mine.size(), qPrintable("missing: " + line));
        }
        return;
    }
    // The verdict, the first message, then the whole text after the device line.
    QVERIFY2(ref.last().contains(verdictName(r.verdict)),
             qPrintable(ref.last() + " / " + verdictName(r.verdict)));
    QCOMPARE(firstMessage, messagesOf(ref).value(0));
    QCOMPARE(mine.mid(1), ref.mid(1));
}

void TestHfsCheck::agreesWithReferenceVerifier_data() {
    addReferenceRows({"volumes", "damaged"});
}

void TestHfsCheck::agreesWithReferenceVerifier() {
    QFETCH(QString, rel);
    compareWithReference(rel);
}

// Volumes with one precise defect each: the reference's verdict and messages, but for the rows
// where the stand-in is stricter.
void TestHfsCheck::defectsAgreeWithReference_data() {
    addReferenceRows({"defects"});
}

void TestHfsCheck::defectsAgreeWithReference() {
    QFETCH(QString, rel);
    compareWithReference(rel);
}

// One image per rule of the reference verifier: its verdict and every line it prints.
void TestHfsCheck::rulesAgreeWithReference_data() {
    addReferenceRows({"rules"});
}

void TestHfsCheck::rulesAgreeWithReference() {
    QFETCH(QString, rel);
    compareWithReference(rel);
}

// The plain volume inside a GPT disk: the check keeps to the partition's byte range.
void TestHfsCheck::volumeInsideDisk() {
    const QString disk = image("disks/disk-gpt");
    QVERIFY(!disk.isEmpty());
    const CheckReport inside =
        checkVolume(VolumeLocation{disk.toStdString(), 18432ull * 512, 32768ull * 512});
    QCOMPARE(inside.verdict, Verdict::Ok);
    QCOMPARE(QString::fromStdString(inside.volumeName), QString("plain"));
    // A range longer than the volume: the alternate header is not 1024 bytes before its end.
    const CheckReport longer =
        checkVolume(VolumeLocation{disk.toStdString(), 18432ull * 512, 32776ull * 512});
    QCOMPARE(longer.verdict, Verdict::NeedsRepair);
    QCOMPARE(longer.messages, std::vector<std::string>{"Volume header needs minor repair"});
    // The EFI partition holds FAT, not HFS.
    QCOMPARE(checkVolume(VolumeLocation{disk.toStdString(), 2048ull * 512, 16384ull * 512}).verdict,
             Verdict::NoSignature);
    QCOMPARE(checkVolume(at(disk)).verdict, Verdict::NoSignature);
}

void TestHfsCheck::plant(Plant what, PlainImage &img) {
    switch (what) {
    case Plant::SwapLeafRecords: {
        // Two neighbouring file records of the same size (Bulk/item-N.dat) change places.
        const auto recs = img.leafRecords();
        for (int i = 0; i + 1 < recs.size(); ++i) {
            const auto &a = recs[i], &b = recs[i + 1];
            if (a.node == b.node && a.type == hfs::kHFSPlusFileRecord && b.type == a.type &&
                a.length == b.length) {
                QByteArray n = img.node(a.node);
                const QByteArray first = n.mid(a.offset, a.length);
                n.replace(a.offset, a.length, n.mid(b.offset, b.length));
                n.replace(b.offset, b.length, first);
                img.putNode(a.node, n);
                return;
            }
        }
        QFAIL("no two file records of one size");
    }
    case Plant::LeafRecordCount:
        img.header.leafRecords += 1;
        img.putTreeHeader();
        return;
    case Plant::Valence: {
        const auto r =
            img.firstRecord(hfs::kHFSPlusFolderRecord, [](const QByteArray &n, const PlainImage::Record &r) {
                return hfs::be32(n.constData() + r.offset + r.keySize + 4) > 2;
            });
        QVERIFY(r.index >= 0);
        QByteArray n = img.node(r.node);
        auto *v = reinterpret_cast<uint8_t *>(n.data()) + r.offset + r.keySize + 4;
        hfs::put32(v, hfs::be32(v) - 1);
        img.putNode(r.node, n);
        return;
    }
    case Plant::FreeBlockCount:
        img.vh.freeBlocks -= 5;
        img.putHeader();
        return;
    case Plant::FileCount:
        img.vh.fileCount += 3;
        img.putHeader();
        return;
    case Plant::FolderCount:
        img.vh.folderCount -= 1;
        img.putHeader();
        return;
    case Plant::NextCatalogId:
        img.vh.nextCatalogID = 20;
        img.putHeader();
        return;
    case Plant::UsedBlockMarkedFree:
    case Plant::OrphanedBlock: {
        const qint64 bitmap = qint64(img.vh.allocationFile.extents[0].startBlock) * img.vh.blockSize;
        uint32_t block = 0;
        if (what == Plant::UsedBlockMarkedFree) {
            // The first block of the largest file's data fork.
            const auto r = img.firstRecord(
                hfs::kHFSPlusFileRecord, [](const QByteArray &n, const PlainImage::Record &r) {
                    return hfs::be32(n.constData() + r.offset + r.keySize + 88 + 12) > 100; // totalBlocks
                });
            QVERIFY(r.index >= 0);
            block = hfs::be32(img.node(r.node).constData() + r.offset + r.keySize + 88 + 16);
        } else {
            block = img.vh.totalBlocks - 2; // free space near the end, before the alternate header's block
        }
        QByteArray byte = img.read(bitmap + block / 8, 1);
        const bool wasSet = byte[0] & (0x80 >> (block % 8));
        QCOMPARE(wasSet, what == Plant::UsedBlockMarkedFree);
        byte[0] = char(byte[0] ^ (0x80 >> (block % 8)));
        img.write(bitmap + block / 8, byte);
        return;
    }
    case Plant::MapBitCleared: {
        QByteArray n0 = img.node(0);
        const int mapOffset = 14 + 106 + 128;
        const uint32_t leaf = img.header.firstLeafNode;
        n0[mapOffset + leaf / 8] = char(n0[mapOffset + leaf / 8] & ~(0x80 >> (leaf % 8)));
        img.putNode(0, n0);
        return;
    }
    case Plant::FreeNodeCount:
        img.header.freeNodes -= 1;
        img.putTreeHeader();
        return;
    case Plant::SiblingLink: {
        QByteArray n = img.node(img.header.firstLeafNode);
        hfs::put32(n.data(), 0);
        img.putNode(img.header.firstLeafNode, n);
        return;
    }
    case Plant::ThreadParent: {
        const auto r = img.firstRecord(hfs::kHFSPlusFileThreadRecord);
        QVERIFY(r.index >= 0);
        QByteArray n = img.node(r.node);
        auto *p = reinterpret_cast<uint8_t *>(n.data()) + r.offset + r.keySize + 4;
        hfs::put32(p, hfs::be32(p) + 1);
        img.putNode(r.node, n);
        return;
    }
    case Plant::KeyLength: {
        const auto r = img.firstRecord(hfs::kHFSPlusFileRecord);
        QByteArray n = img.node(r.node);
        hfs::put16(n.data() + r.offset, 600);
        img.putNode(r.node, n);
        return;
    }
    case Plant::NodeSize:
        img.header.nodeSize = 3000;
        img.putTreeHeader();
        return;
    case Plant::TotalBlocks:
        img.vh.totalBlocks *= 2;
        img.putBothHeaders();
        return;
    case Plant::OverlappedExtent: {
        // A file's data fork claims the catalog's first block.
        const auto r =
            img.firstRecord(hfs::kHFSPlusFileRecord, [](const QByteArray &n, const PlainImage::Record &r) {
                return hfs::be32(n.constData() + r.offset + r.keySize + 88 + 12) == 1;
            });
        QVERIFY(r.index >= 0);
        QByteArray n = img.node(r.node);
        hfs::put32(n.data() + r.offset + r.keySize + 88 + 16, img.vh.catalogFile.extents[0].startBlock);
        img.putNode(r.node, n);
        return;
    }
    case Plant::SubfolderCount: {
        // HFSX folders keep their subfolder count.
        const auto r =
            img.firstRecord(hfs::kHFSPlusFolderRecord, [](const QByteArray &n, const PlainImage::Record &r) {
                return hfs::be16(n.constData() + r.offset + r.keySize + 2) & 0x0010;
            });
        QVERIFY(r.index >= 0);
        QByteArray n = img.node(r.node);
        auto *p = reinterpret_cast<uint8_t *>(n.data()) + r.offset + r.keySize + 84;
        hfs::put32(p, hfs::be32(p) + 1);
        img.putNode(r.node, n);
        return;
    }
    case Plant::JournalNotEmpty: {
        // A journal with a transaction left in it: a replay would undo whatever was written since.
        const qint64 jib = qint64(img.vh.journalInfoBlock) * img.vh.blockSize;
        QByteArray info = img.read(jib, 180);
        hfs::put32(info.data(), 1); // in the file system, initialised
        img.write(jib, info);
        const qint64 journal = qint64(hfs::be64(info.constData() + 36));
        QByteArray jh(512, 0);
        const uint32_t le[] = {0x4a4e4c78, 0x12345678};
        std::memcpy(jh.data(), le, sizeof le); // little-endian host
        const uint64_t startEnd[] = {512, 4096, 512 * 1024};
        std::memcpy(jh.data() + 8, startEnd, sizeof startEnd);
        img.write(journal, jh);
        return;
    }
    case Plant::OverflowRecordOrphaned:
    case Plant::OverflowRecordGap: {
        // plain's extents overflow file: one leaf holding two records each for two fragmented files.
        const qint64 fork = qint64(img.vh.extentsFile.extents[0].startBlock) * img.vh.blockSize;
        const hfs::BTHeaderRec h =
            hfs::readHeaderRec(reinterpret_cast<const uint8_t *>(img.read(fork, 512).constData()) + 14);
        QCOMPARE(h.treeDepth, uint16_t(1));
        QCOMPARE(h.leafRecords, 4u);
        const qint64 leaf = fork + qint64(h.rootNode) * h.nodeSize;
        QByteArray n = img.read(leaf, h.nodeSize);
        const int record = what == Plant::OverflowRecordOrphaned ? 3 : 0;
        const int off = hfs::be16(n.constData() + h.nodeSize - 2 * (record + 1));
        if (what == Plant::OverflowRecordOrphaned)
            hfs::put32(n.data() + off + 4, 0x00FFFFFF); // a file that doesn't exist, still last in order
        else // the file's first overflow record no longer starts where its own extents end
            hfs::put32(n.data() + off + 8, hfs::be32(n.constData() + off + 8) + 4);
        img.write(leaf, n);
        return;
    }
    case Plant::AlternateStale: {
        // The alternate header still puts the catalog where it was before it moved: the verifier
        // believes it, as the system's does.
        const qint64 alternate = img.vh.totalBlocks * qint64(img.vh.blockSize) - 1024;
        QByteArray raw = img.read(alternate, 512);
        hfs::HFSPlusVolumeHeader alt =
            hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(raw.constData()));
        alt.catalogFile.extents[0].startBlock += 1;
        hfs::writeVolumeHeader(alt, reinterpret_cast<uint8_t *>(raw.data()));
        img.write(alternate, raw);
        return;
    }
    case Plant::BitmapTailBit: {
        // One block fewer: the old last block's bit, still set, now lies past the last block but in
        // the last group of 1024 the verifier compares; the new last block is marked as the header's.
        img.vh.totalBlocks -= 1;
        img.putBothHeaders();
        const qint64 bitmap = qint64(img.vh.allocationFile.extents[0].startBlock) * img.vh.blockSize;
        const uint32_t last = img.vh.totalBlocks - 1;
        QByteArray byte = img.read(bitmap + last / 8, 1);
        QCOMPARE(uint8_t(byte[0]) & 0x01, 0x01); // the old last block
        byte[0] = char(byte[0] | (0x80 >> (last % 8)));
        img.write(bitmap + last / 8, byte);
        return;
    }
    case Plant::AttributesHeaderOffset: {
        const qint64 fork = qint64(img.vh.attributesFile.extents[0].startBlock) * img.vh.blockSize;
        QVERIFY(fork > 0);
        const QByteArray head = img.read(fork, 512);
        const uint16_t nodeSize =
            hfs::readHeaderRec(reinterpret_cast<const uint8_t *>(head.constData()) + 14).nodeSize;
        img.write(fork + nodeSize - 2, QByteArray("\0\x0d", 2)); // 14 -> 13
        return;
    }
    case Plant::InodeChainFlag:
    case Plant::LinkNeighbourField: {
        // plain's hard link: two link files ('hlnk', 'hfs+') and their indirect node "iNode...".
        const bool inode = what == Plant::InodeChainFlag;
        const auto r = img.firstRecord(
            hfs::kHFSPlusFileRecord, [inode](const QByteArray &n, const PlainImage::Record &r) {
                const char *d = n.constData() + r.offset + r.keySize;
                if (inode)
                    return QByteArray(n.constData() + r.offset + 8, 10) == QByteArray("\0i\0N\0o\0d\0e", 10);
                return QByteArray(d + 48, 8) == "hlnkhfs+";
            });
        QVERIFY(r.index >= 0);
        QByteArray n = img.node(r.node);
        char *flags = n.data() + r.offset + r.keySize + 2;
        if (inode)
            hfs::put16(flags, hfs::be16(flags) | hfs::kHFSHasLinkChainMask);
        else // a link outside any chain that names a previous link (its owner field)
            hfs::put32(n.data() + r.offset + r.keySize + 32, 999);
        img.putNode(r.node, n);
        return;
    }
    case Plant::IndexKey: {
        // The root's second index record names a key that its child does not begin with.
        QByteArray n = img.node(img.header.rootNode);
        const int off = hfs::be16(n.constData() + img.header.nodeSize - 4);
        const int nameLength = hfs::be16(n.constData() + off + 6);
        QVERIFY(nameLength > 0);
        char *lastUnit = n.data() + off + 8 + 2 * (nameLength - 1);
        hfs::put16(lastUnit, hfs::be16(lastUnit) - 1);
        img.putNode(img.header.rootNode, n);
        return;
    }
    }
}

void TestHfsCheck::plantedFaults_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<Plant>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<bool>("repairable");
    const QString plain = "volumes/plain";
    const auto NR = Verdict::NeedsRepair;
    const auto CNV = Verdict::CouldNotVerify;
    auto row = [&](const char *name, const QString &fixture, Plant p, const char *message, Verdict v,
                   bool repairable) {
        QTest::newRow(name) << fixture << p << QString(message) << v << repairable;
    };
    row("leaf records swapped", plain, Plant::SwapLeafRecords, "Keys out of order", NR, false);
    row("leaf record count", plain, Plant::LeafRecordCount, "Invalid leaf record count", NR, false);
    row("valence", plain, Plant::Valence, "Invalid directory item count", NR, false);
    row("free block count", plain, Plant::FreeBlockCount, "Invalid volume free block count", NR, true);
    row("file count", plain, Plant::FileCount, "Invalid volume file count", NR, true);
    row("folder count", plain, Plant::FolderCount, "Invalid volume directory count", NR, true);
    row("next catalog ID", plain, Plant::NextCatalogId, "Volume header needs minor repair", NR, true);
    row("alternate header stale", plain, Plant::AlternateStale, "Invalid B-tree node size", CNV, false);
    row("used block marked free", plain, Plant::UsedBlockMarkedFree,
        "Volume bitmap needs minor repair for under-allocation", NR, false);
    row("orphaned block", plain, Plant::OrphanedBlock, "Volume bitmap needs minor repair for orphaned blocks",
        NR, false);
    row("map bit of a leaf cleared", plain, Plant::MapBitCleared, "Invalid map node", NR, false);
    row("free node count", plain, Plant::FreeNodeCount, "Invalid B-tree header", NR, false);
    row("leaf chain broken", plain, Plant::SiblingLink, "Invalid sibling link", NR, false);
    row("thread names another parent", plain, Plant::ThreadParent,
        "Thread record does not match its catalog record (id = ", NR, false);
    row("inode alone in the link chain", plain, Plant::InodeChainFlag, "Incorrect number of file hard links",
        NR, false);
    row("link naming a previous link", plain, Plant::LinkNeighbourField,
        "Incorrect number of file hard links", NR, false);
    row("key length", plain, Plant::KeyLength, "Invalid key length", CNV, false);
    row("node size", plain, Plant::NodeSize, "Invalid B-tree node size", CNV, false);
    row("total blocks", plain, Plant::TotalBlocks, "Invalid number of allocation blocks", CNV, false);
    row("overlapped extent", plain, Plant::OverlappedExtent, "Overlapped extent allocation (id = ", NR,
        false);
    row("index key", plain, Plant::IndexKey, "Invalid index key", NR, false);
    row("overflow record of no file", plain, Plant::OverflowRecordOrphaned, "Incorrect block count for file ",
        NR, false);
    row("overflow record out of place", plain, Plant::OverflowRecordGap, "Incorrect block count for file ",
        NR, false);
    // The attributes tree is read once only: a header node whose first record can't start there
    // ends the check.
    row("attributes header node's first record offset", plain, Plant::AttributesHeaderOffset,
        "Invalid node structure", CNV, false);
    row("bitmap bit past the last block", plain, Plant::BitmapTailBit,
        "Volume bitmap needs minor repair for orphaned blocks", NR, false);
    row("HFSX subfolder count", "volumes/casesens", Plant::SubfolderCount,
        "Incorrect folder count in a directory (id = ", NR, false);
    row("journal not empty", "volumes/journaled", Plant::JournalNotEmpty,
        "Journal need to be replayed but volume is read-only", NR, false);
}

void TestHfsCheck::plantedFaults() {
    QFETCH(QString, fixture);
    QFETCH(Plant, fault);
    QFETCH(QString, message);
    QFETCH(Verdict, verdict);
    QFETCH(bool, repairable);

    const QString path = copyOf(fixture, "planted.img");
    QVERIFY(!path.isEmpty());
    {
        PlainImage img(path);
        if (QTest::currentTestFailed())
            return;
        plant(fault, img);
        if (QTest::currentTestFailed())
            return;
    }
    const CheckReport r = checkVolume(at(path));
    QVERIFY(!r.messages.empty());
    QVERIFY2(QString::fromStdString(r.messages.front()).startsWith(message),
             qPrintable(QString::fromStdString(r.messages.front())));
    QCOMPARE(r.verdict, verdict);

    const QByteArray before = fileHash(path);
    bool repaired = false;
    const CheckReport after = repairVolume(at(path), &repaired);
    QCOMPARE(repaired, repairable);
    if (repairable) {
        QCOMPARE(after.verdict, Verdict::Ok);
        QCOMPARE(checkVolume(at(path)).verdict, Verdict::Ok);
    } else {
        // Nothing it can't prove right is touched.
        QCOMPARE(after.verdict, verdict);
        QCOMPARE(fileHash(path), before);
    }
}

// Header faults the repair sets right (all on copies of plain): afterwards the volume verifies, the
// primary header holds the true counts, and both headers put the special files in the same places.
// With the primary header lost, the independent reader then finds every file.
void TestHfsCheck::headerRepairs_data() {
    QTest::addColumn<QString>("rel");
    QTest::addColumn<bool>("readIndependently");
    QTest::newRow("plain-primary-header") << "damaged/plain-primary-header" << true;
    for (const char *name : {"alt-header-signature", "vh-catalog-extent", "vh-encodings-bitmap",
                             "vh-next-catalog-id", "vh-file-count", "vh-free-blocks"})
        QTest::newRow(name) << QString("defects/") + name << false;
}

void TestHfsCheck::headerRepairs() {
    QFETCH(QString, rel);
    QFETCH(bool, readIndependently);
    const QString path = copyOf(rel, "header.img");
    QVERIFY(!path.isEmpty());
    const RepairOutcome out = repairVolumeWithLog(at(path));
    QCOMPARE(out.first.verdict, Verdict::NeedsRepair);
    QVERIFY(out.repairedSomething);
    QCOMPARE(out.after.verdict, Verdict::Ok);

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    f.seek(1024);
    const QByteArray primary = f.read(512);
    f.seek(f.size() - 1024);
    const QByteArray alternate = f.read(512);
    QCOMPARE(primary.left(2), QByteArray("H+"));
    QCOMPARE(alternate.left(2), QByteArray("H+"));
    QCOMPARE(alternate.mid(112), primary.mid(112)); // the five special files' fork data
    const hfs::HFSPlusVolumeHeader vh =
        hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(primary.constData()));
    QVERIFY(vh.encodingsBitmap & 1); // every name of plain is in encoding 0
    QCOMPARE(vh.nextCatalogID, 147u);
    QCOMPARE(vh.fileCount, 106u);
    QCOMPARE(vh.folderCount, 25u);
    QFile::remove(m_images.take(rel));

    if (!readIndependently)
        return;
    const testfix::VmListing listing = testfix::hfsplusVmList(path);
    QVERIFY_READER(listing);
    QVERIFY(listing.mounted);
    const auto expected = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QCOMPARE(testfix::compareManifests(expected, listing.files), QStringList());
}

// An extended attribute planted into the (empty) attributes B-tree of a copy of plain: one leaf
// with one inline attribute, laid out as the published format describes.
void TestHfsCheck::attributesFile_data() {
    QTest::addColumn<bool>("ownerExists");
    QTest::addColumn<bool>("flagged"); // the owner's has-attributes flag
    QTest::addColumn<QString>("message");
    QTest::newRow("attribute of a file") << true << true << "";
    QTest::newRow("attribute of a file not flagged")
        << true << false << "Incorrect number of extended attributes";
    QTest::newRow("attribute of no file") << false << false << "Incorrect number of extended attributes";
}

void TestHfsCheck::attributesFile() {
    QFETCH(bool, ownerExists);
    QFETCH(bool, flagged);
    QFETCH(QString, message);
    const QString path = copyOf("volumes/plain", "attributes.img");
    QVERIFY(!path.isEmpty());
    uint32_t owner = 0;
    {
        PlainImage img(path);
        const auto file = img.firstRecord(hfs::kHFSPlusFileRecord);
        QVERIFY(file.index >= 0);
        QByteArray fileNode = img.node(file.node);
        owner = ownerExists ? hfs::be32(fileNode.constData() + file.offset + file.keySize + 8) : 99999;
        if (flagged) {
            char *flags = fileNode.data() + file.offset + file.keySize + 2;
            hfs::put16(flags, hfs::be16(flags) | 0x0004);
            img.putNode(file.node, fileNode);
        }

        const qint64 fork = qint64(img.vh.attributesFile.extents[0].startBlock) * img.vh.blockSize;
        QByteArray n0 = img.read(fork, 512);
        hfs::BTHeaderRec h = hfs::readHeaderRec(reinterpret_cast<const uint8_t *>(n0.constData()) + 14);
        QCOMPARE(h.treeDepth, uint16_t(0));
        QByteArray leaf(h.nodeSize, 0);
        auto *p = reinterpret_cast<uint8_t *>(leaf.data());
        p[8] = uint8_t(hfs::kBTLeafNode);
        p[9] = 1;
        hfs::put16(p + 10, 1);
        const QString name = "user.test";
        uint8_t *rec = p + 14;
        hfs::put16(rec, uint16_t(12 + 2 * name.size()));
        hfs::put32(rec + 4, owner);
        hfs::put16(rec + 12, uint16_t(name.size()));
        for (int i = 0; i < name.size(); ++i)
            hfs::put16(rec + 14 + 2 * i, name.at(i).unicode());
        uint8_t *data = rec + 14 + 2 * name.size();
        hfs::put32(data, 0x10); // inline data
        hfs::put32(data + 12, 4);
        std::memcpy(data + 16, "abcd", 4);
        const int end = int(data + 20 - p);
        hfs::put16(p + h.nodeSize - 2, 14);
        hfs::put16(p + h.nodeSize - 4, uint16_t(end));
        img.write(fork + h.nodeSize, leaf);

        QByteArray head = img.read(fork, h.nodeSize);
        h.treeDepth = 1;
        h.rootNode = h.firstLeafNode = h.lastLeafNode = 1;
        h.leafRecords = 1;
        h.freeNodes -= 1;
        hfs::writeHeaderRec(h, reinterpret_cast<uint8_t *>(head.data()) + 14);
        head[14 + 106 + 128] = char(head[14 + 106 + 128] | 0x40); // node 1 in use
        img.write(fork, head);
    }
    const CheckReport r = checkVolume(at(path));
    QCOMPARE(r.verdict, message.isEmpty() ? Verdict::Ok : Verdict::NeedsRepair);
    QCOMPARE(r.messages.empty() ? QString() : QString::fromStdString(r.messages.front()), message);
}

// A B-tree with more nodes than the header's map record can describe: the rest of the map is in
// a map node chained from the header. Built in memory (512-byte nodes, 2100 nodes, map record of
// the header for 2048) and walked as the extents overflow file.
void TestHfsCheck::mapNodes_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    QTest::newRow("sound") << ""
                           << "";
    QTest::newRow("no map node") << "unchain"
                                 << "Invalid map node linkage";
    QTest::newRow("map node not marked in use") << "unmark"
                                                << "Invalid map node";
    QTest::newRow("free node marked in map node") << "overmark"
                                                  << "Invalid map node";
    QTest::newRow("map node of another kind") << "kind"
                                              << "Invalid map node";
    QTest::newRow("map chain past the last node") << "chain on"
                                                  << "Invalid map node linkage";
}

void TestHfsCheck::mapNodes() {
    QFETCH(QString, change);
    QFETCH(QString, message);
    constexpr uint32_t kNodeSize = 512, kNodes = 2100, kMapNode = 2;
    CheckReport report;
    detail::Context c(report);
    c.totalBlocks = 1000;
    detail::BTree &t = c.extents;
    t.fileId = hfs::kHFSExtentsFileID;
    t.nodeSize = kNodeSize;
    t.nodeCount = kNodes;
    t.present = true;
    t.data.assign(size_t(kNodes) * kNodeSize, 0);
    auto node = [&](uint32_t n) { return t.data.data() + size_t(n) * kNodeSize; };
    auto offsets = [&](uint8_t *n, std::initializer_list<uint16_t> list) {
        int i = 1;
        for (uint16_t o : list)
            hfs::put16(n + kNodeSize - 2 * i++, o);
    };

    t.header = {};
    t.header.treeDepth = 1;
    t.header.rootNode = t.header.firstLeafNode = t.header.lastLeafNode = 1;
    t.header.leafRecords = 1;
    t.header.nodeSize = kNodeSize;
    t.header.maxKeyLength = 10;
    t.header.totalNodes = kNodes;
    t.header.freeNodes = kNodes - 3;
    t.header.attributes = hfs::kBTBigKeysMask;
    uint8_t *h = node(0);
    hfs::put32(h, change == "unchain" ? 0 : kMapNode);
    h[8] = uint8_t(hfs::kBTHeaderNode);
    hfs::put16(h + 10, 3);
    hfs::writeHeaderRec(t.header, h + 14);
    offsets(h, {14, 120, 248, 504});
    h[248] = change == "unmark" ? 0xC0 : 0xE0; // nodes 0, 1 and the map node

    uint8_t *leaf = node(1);
    leaf[8] = uint8_t(hfs::kBTLeafNode);
    leaf[9] = 1;
    hfs::put16(leaf + 10, 1);
    hfs::put16(leaf + 14, 10);      // key length
    hfs::put32(leaf + 14 + 4, 16);  // file ID
    hfs::put32(leaf + 14 + 12, 10); // first extent: blocks 10..14
    hfs::put32(leaf + 14 + 16, 5);
    offsets(leaf, {14, 14 + 12 + 64});

    uint8_t *map = node(kMapNode);
    map[8] = uint8_t(change == "kind" ? hfs::kBTIndexNode : hfs::kBTMapNode);
    hfs::put16(map + 10, 1);
    offsets(map, {14, uint16_t(kNodeSize - 6)});
    if (change == "overmark")
        map[14 + 1] = 0x01; // node 2048 + 15
    if (change == "chain on")
        hfs::put32(map, 3); // the map already covers every node

    try {
        detail::checkExtentsFile(c);
    } catch (const detail::StopCheck &) {
    }
    QCOMPARE(report.messages.empty() ? QString() : QString::fromStdString(report.messages.front()), message);
}

// Names of file and folder keys the verifier calls illegal: "." and "..", characters and sequences
// its decomposition fixer rewrites (when the rewrite fits 255 units), combining marks out of order.
void TestHfsCheck::illegalNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("illegal");
    QTest::newRow("dot") << "." << true;
    QTest::newRow("dot dot") << ".." << true;
    QTest::newRow("three dots") << "..." << false;
    QTest::newRow("marks in order") << QString::fromUtf16(u"e\u0327\u0301") << false;
    QTest::newRow("marks out of order") << QString::fromUtf16(u"e\u0301\u0327") << true;
    QTest::newRow("marks in two runs") << QString::fromUtf16(u"e\u0301a\u0327") << false;
    QTest::newRow("old precomposed") << QString::fromUtf16(u"\u0233") << true;
    QTest::newRow("old precomposed, too long to rewrite")
        << QString(254, 'a') + QString::fromUtf16(u"\u022A") << false;
    QTest::newRow("vertical line for a tonos") << QString::fromUtf16(u"\u03B1\u030D") << true;
    QTest::newRow("Thai sara am in two") << QString::fromUtf16(u"\u0E4D\u0E32") << true;
    QTest::newRow("CJK is never looked at") << QString::fromUtf16(u"\u3105\u0301\u0327") << true;
    QTest::newRow("slash, colon, nul") << QString::fromUtf16(u"a/b:c\u0000") << false;
}

void TestHfsCheck::illegalNames() {
    QFETCH(QString, name);
    QFETCH(bool, illegal);
    QCOMPARE(detail::illegalName(
                 std::u16string_view(reinterpret_cast<const char16_t *>(name.utf16()), size_t(name.size()))),
             illegal);
}

// The two master directory blocks of an HFS wrapper must lead to the volume in use; one whose
// embedded extent misses the volume by a block still finds it, and the wrapper needs repair.
void TestHfsCheck::wrapperCopies_data() {
    QTest::addColumn<bool>("first"); // the copy at sector 2, else the one in the last but one sector
    QTest::addColumn<int>("offset"); // of the big-endian field changed: 0 the signature (cleared),
                                     // 126 the embedded start block, 128 its block count (+1)
    QTest::addColumn<QStringList>("messages");
    const QString mdb = "Master Directory Block needs minor repair";
    QTest::newRow("second copy lost") << false << 0 << QStringList{mdb};
    QTest::newRow("second copy's embedded length") << false << 128 << QStringList{mdb + " (7, 0)"};
    QTest::newRow("first copy's embedded start")
        << true << 126 << QStringList{"HFS wrapper volume needs repair (4294967295, 0)", mdb + " (7, 0)"};
}

void TestHfsCheck::wrapperCopies() {
    QFETCH(bool, first);
    QFETCH(int, offset);
    QFETCH(QStringList, messages);
    const QString path = copyOf("volumes/wrapped", "wrapper.img");
    QVERIFY(!path.isEmpty());
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const qint64 at = (first ? 1024 : f.size() - 1024) + offset;
        f.seek(at);
        QByteArray field = f.read(2);
        hfs::put16(reinterpret_cast<uint8_t *>(field.data()),
                   offset ? hfs::be16(reinterpret_cast<const uint8_t *>(field.constData())) + 1 : 0);
        f.seek(at);
        f.write(field);
    }
    const CheckReport r = checkVolume(at(path));
    QCOMPARE(r.verdict, Verdict::NeedsRepair);
    QStringList found; // each message with the "(A, B)" line under it
    for (size_t i = 0; i < r.log.size(); ++i) {
        if (r.log[i].kind != LogLine::Message)
            continue;
        QString m = QString::fromStdString(r.log[i].text);
        if (i + 1 < r.log.size() && r.log[i + 1].kind == LogLine::Detail)
            m += " " + QString::fromStdString(r.log[i + 1].text);
        found.append(m);
    }
    QCOMPARE(found, messages);
}

// Plain HFS master directory blocks (hfs-standard: 16384 sectors, 16375 blocks of 512 bytes, the
// bitmap at sector 3, the blocks from sector 7; the alternate at sector 16382, which the check reads
// the volume from). Each row sets one field of the primary, the alternate or both; the first message
// and the line after it are the reference verifier's. The repair touches nothing on plain HFS.
void TestHfsCheck::classicVolume_data() {
    // offset in the master directory block; -1: a catalog block marked free; -2: the catalog header
    // node's first record offset 14 -> 13
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("width");
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("copies"); // 1 the primary, 2 the alternate, 3 both
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("next"); // the line after the message
    using M = hfs::HFSMasterDirectoryBlock;
    const Verdict NR = Verdict::NeedsRepair, CNV = Verdict::CouldNotVerify;
    const QString mdb = "Master Directory Block needs minor repair", volume = "(4294967295, 16382)";
    QTest::newRow("file count") << int(offsetof(M, drFilCnt)) << 4 << 2u << 1 << NR << mdb << "(1, 0)";
    QTest::newRow("folder count") << int(offsetof(M, drDirCnt)) << 4 << 2u << 1 << NR << mdb << "(1, 0)";
    QTest::newRow("catalog block marked free")
        << -1 << 0 << 0u << 0 << NR << "Volume bitmap needs minor repair for under-allocation"
        << "** Checking volume information.";
    // Plain HFS trees are read once only (no second node size to try).
    QTest::newRow("catalog header node's first record offset")
        << -2 << 0 << 0u << 0 << CNV << "Invalid node structure"
        << "(4, 0)";
    QTest::newRow("primary lost") << int(offsetof(M, drSigWord)) << 2 << 0u << 1 << NR << mdb << "(1, 0)";
    // The primary is the one a mount reads: its block size must be the alternate's.
    QTest::newRow("primary's block size")
        << int(offsetof(M, drAlBlkSiz)) << 4 << 1024u << 1 << NR << mdb << "(1, 0)";
    QTest::newRow("primary's catalog elsewhere")
        << int(offsetof(M, drCTExtRec)) << 2 << 200u << 1 << NR << mdb << "(6, 0)";
    QTest::newRow("embedded volume missing")
        << int(offsetof(M, drEmbedSigWord)) << 2 << 0x1234u << 1 << CNV << "Invalid volume header"
        << "(1, 0)";
    QTest::newRow("block size") << int(offsetof(M, drAlBlkSiz)) << 4 << 1000u << 2 << CNV
                                << "Invalid allocation block size" << volume;
    QTest::newRow("block count") << int(offsetof(M, drNmAlBlks)) << 2 << 16378u << 2 << CNV
                                 << "Invalid number of allocation blocks" << volume;
    QTest::newRow("bitmap start") << int(offsetof(M, drVBMSt)) << 2 << 2u << 2 << CNV
                                  << "Invalid VBM start block" << volume;
    QTest::newRow("first block") << int(offsetof(M, drAlBlSt)) << 2 << 6u << 2 << CNV
                                 << "Invalid allocation block start" << volume;
    QTest::newRow("extents file size")
        << int(offsetof(M, drXTFlSize)) << 4 << 65536u << 3 << CNV << "Invalid extent file PEOF"
        << "(3, 0)";
    // The catalog's extent would reach the last block.
    QTest::newRow("catalog extent") << int(offsetof(M, drCTExtRec) + 2) << 2 << 16248u << 3 << CNV
                                    << "Invalid extent entry"
                                    << "(4, 0)";
}

void TestHfsCheck::classicVolume() {
    QFETCH(int, field);
    QFETCH(int, width);
    QFETCH(uint, value);
    QFETCH(int, copies);
    QFETCH(Verdict, verdict);
    QFETCH(QString, message);
    QFETCH(QString, next);
    const QString path = copyOf("volumes/hfs-standard", "standard.img");
    QVERIFY(!path.isEmpty());
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(1024);
        QByteArray raw = f.read(512);
        hfs::HFSMasterDirectoryBlock mdb;
        std::memcpy(&mdb, raw.constData(), sizeof mdb);
        hfs::swapMasterDirectoryBlock(mdb);
        if (field >= 0) {
            for (const qint64 at : {qint64(1024), f.size() - 1024}) {
                if (!(copies & (at == 1024 ? 1 : 2)))
                    continue;
                f.seek(at);
                raw = f.read(512);
                auto *p = reinterpret_cast<uint8_t *>(raw.data()) + field;
                if (width == 2)
                    hfs::put16(p, uint16_t(value));
                else
                    hfs::put32(p, value);
                f.seek(at);
                f.write(raw);
            }
        } else if (field == -2) {
            f.seek(qint64(mdb.drAlBlSt) * 512 + qint64(mdb.drCTExtRec[0]) * mdb.drAlBlkSiz + 510);
            f.write(QByteArray("\0\x0d", 2));
        } else {
            const uint32_t block = mdb.drCTExtRec[0];
            const qint64 at = qint64(mdb.drVBMSt) * 512 + block / 8;
            f.seek(at);
            QByteArray byte = f.read(1);
            byte[0] = char(byte[0] & ~(0x80 >> (block % 8)));
            f.seek(at);
            f.write(byte);
        }
    }
    const CheckReport r = checkVolume(at(path));
    QVERIFY(r.plainHfs);
    QCOMPARE(r.verdict, verdict);
    QVERIFY(!r.messages.empty());
    QCOMPARE(QString::fromStdString(r.messages.front()), message);
    const QStringList lines = QString::fromStdString(fsckVerifyOutput("/dev/rdisk9s9", r).text).split('\n');
    const qsizetype line = lines.indexOf("   " + message);
    QVERIFY(line > 0);
    QCOMPARE(lines.value(line + 1), next);
    const QByteArray before = fileHash(path);
    bool repaired = true;
    repairVolume(at(path), &repaired);
    QVERIFY(!repaired);
    QCOMPARE(fileHash(path), before);
}

// Plain HFS catalog records (volumes/classic): names in the Mac Roman order of the format (a name
// with a marked letter out of place), the unused fields of file records, record kinds, and the
// names "." and ".." (a shorter name in the same key, so that the records keep their places), and
// folder threads (the records of a folder follow its thread).
void TestHfsCheck::classicRecords_data() {
    QTest::addColumn<QByteArray>("find");
    QTest::addColumn<QByteArray>("replace");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QString>("message");
    const Verdict NR = Verdict::NeedsRepair;
    // ":Names:" starts with "\x8Alpha" (a-umlaut); with u-umlaut it sorts after "elan".
    QTest::newRow("marked letter out of order")
        << QByteArray("\x05\x8Alpha") << QByteArray("\x05\x9Flpha") << NR << "Keys out of order";
    // The file record of ":Documents:Read Me": its data fork's first-block field set.
    QTest::newRow("first-block field") << QByteArray("\x07Read Me\x02\0", 10) << QByteArray() << NR
                                       << "Reserved fields in the catalog record have incorrect data";
    QTest::newRow("record kind") << QByteArray("\x07Read Me\x02\0", 10) << QByteArray("\x07Read Me\x05\0", 10)
                                 << Verdict::CouldNotVerify << "Invalid catalog record type";
    QTest::newRow("name .") << QByteArray("\x05\x8Alpha") << QByteArray("\x01.lpha") << NR << "Illegal name";
    QTest::newRow("name ..") << QByteArray("\x05\x8Alpha") << QByteArray("\x02..pha") << NR << "Illegal name";
    // The thread of ":Names:" (key: 364 and no name; data: parent 2, name "Names").
    const QByteArray key("\x07\0\0\0\x01\x6c\0\0", 8);
    const QByteArray thread = key + QByteArray("\x03\0\0\0\0\0\0\0\0\0\0\0\0\x02\x05Names", 20);
    QTest::newRow("folder thread of file kind")
        << thread << key + "\x04" << Verdict::CouldNotVerify << "Missing thread record (id = 364)";
    QTest::newRow("thread parent reserved")
        << thread << key + QByteArray("\x03\0\0\0\0\0\0\0\0\0\0\0\0\x05", 14) << Verdict::CouldNotVerify
        << "Invalid file or directory ID found";
    QTest::newRow("name .a") << QByteArray("\x05\x8Alpha") << QByteArray("\x02.apha") << Verdict::Ok << "";
}

void TestHfsCheck::classicRecords() {
    QFETCH(QByteArray, find);
    QFETCH(QByteArray, replace);
    QFETCH(Verdict, verdict);
    QFETCH(QString, message);
    const QString path = copyOf("volumes/classic", "names.img");
    QVERIFY(!path.isEmpty());
    QCOMPARE(checkVolume(at(path)).verdict, Verdict::Ok);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        const int at = bytes.indexOf(find);
        QVERIFY(at > 0);
        if (replace.isEmpty())
            bytes[at + 8 + 25] = 1; // the record data follows the name: its first-block field
        else
            bytes.replace(at, replace.size(), replace);
        f.seek(0);
        f.write(bytes);
    }
    const CheckReport r = checkVolume(at(path));
    QCOMPARE(r.verdict, verdict);
    QCOMPARE(r.messages.empty() ? QString() : QString::fromStdString(r.messages.front()), message);
}

// Random runs of bytes over the live part of the catalog's nodes (descriptors, records, offsets):
// every check ends with a verdict, and never reads outside what it was given.
void TestHfsCheck::noiseIsBounded() {
    const QString path = copyOf("volumes/plain", "noise.img");
    QVERIFY(!path.isEmpty());
    PlainImage img(path);
    QList<QPair<qint64, qint64>> live; // byte ranges in use: records and offsets tables of tree nodes
    for (uint32_t n = 1; n < img.header.totalNodes; ++n) {
        const QByteArray raw = img.node(n);
        const auto *p = reinterpret_cast<const uint8_t *>(raw.constData());
        const hfs::BTNodeDescriptor nd = hfs::readNodeDescriptor(p);
        if (nd.numRecords == 0)
            continue;
        const int freeStart = hfs::be16(p + img.header.nodeSize - 2 * (nd.numRecords + 1));
        live.append({img.nodeOffset(n), freeStart});
        const int table = 2 * (nd.numRecords + 1);
        live.append({img.nodeOffset(n) + img.header.nodeSize - table, table});
    }
    QVERIFY(live.size() > 10);
    QRandomGenerator rng(20261217);
    int seen = 0;
    const int rounds = 60;
    for (int round = 0; round < rounds; ++round) {
        const auto &range = live[int(rng.bounded(qint64(live.size())))];
        const qint64 length = qMin<qint64>(16, range.second);
        const qint64 where = range.first + rng.bounded(range.second - length + 1);
        const QByteArray saved = img.read(where, length);
        QByteArray noise(int(length), 0);
        for (char &ch : noise)
            ch = char(rng.bounded(256));
        img.write(where, noise);
        const CheckReport r = checkVolume(at(path));
        QVERIFY(r.verdict != Verdict::NoSignature);
        seen += r.verdict != Verdict::Ok;
        img.write(where, saved);
    }
    qDebug() << "damage seen in" << seen << "of" << rounds;
    QVERIFY(seen > rounds / 2);
    QCOMPARE(checkVolume(at(path)).verdict, Verdict::Ok);
}

void TestHfsCheck::quickCheck() {
    const std::string clean = "** QUICKCHECK ONLY; FILESYSTEM CLEAN\n";
    const std::string dirty = "** QUICKCHECK ONLY; FILESYSTEM DIRTY\n";
    const CheckReport journaled = checkVolume(at(image("volumes/journaled")), true);
    QCOMPARE(fsckQuickOutput(journaled).text, clean);
    QCOMPARE(fsckQuickOutput(journaled, true).text, clean); // the journal keeps a mounted volume consistent
    const CheckReport plain = checkVolume(at(image("volumes/plain")), true);
    QCOMPARE(fsckQuickOutput(plain).text, clean);
    QCOMPARE(fsckQuickOutput(plain, true).text, dirty); // mounted without a journal
    QCOMPARE(fsckQuickOutput(checkVolume(at(image("volumes/hfs-standard")), true)).exitCode, kFsckOk);
    QCOMPARE(fsckQuickOutput(checkVolume(at(image("volumes/wrapped")), true)).text, clean);

    // Not unmounted cleanly.
    const QString dirtyImage = copyOf("volumes/plain", "dirty.img");
    {
        PlainImage img(dirtyImage);
        img.vh.attributes &= ~hfs::kHFSVolumeUnmountedMask;
        img.putHeader();
    }
    const ToolOutput d = fsckQuickOutput(checkVolume(at(dirtyImage), true));
    QCOMPARE(d.text, dirty);
    QCOMPARE(d.exitCode, kFsckDirty);

    const QString zeros = m_dir.filePath("zeros.img");
    QFile z(zeros);
    QVERIFY(z.open(QIODevice::WriteOnly));
    z.write(QByteArray(64 * 1024, 0));
    z.close();
    const CheckReport none = checkVolume(at(zeros), true);
    QCOMPARE(none.verdict, Verdict::NoSignature);
    QCOMPARE(fsckQuickOutput(none).text, std::string("** QUICKCHECK ONLY; NO HFS SIGNATURE FOUND\n"));
    QCOMPARE(checkVolume(at(m_dir.filePath("missing.img")), true).verdict, Verdict::NoSignature);
}

// What the engine and the windows search for in the tools' output.
void TestHfsCheck::toolTexts() {
    QCOMPARE(rawDevicePath("/dev/disk2s2"), std::string("/dev/rdisk2s2"));
    QCOMPARE(rawDevicePath("/tmp/host/dev/disk0s1"), std::string("/tmp/host/dev/rdisk0s1"));

    const CheckReport ok = checkVolume(at(image("volumes/plain")));
    const ToolOutput v = diskutilVerifyOutput("disk2s2", ok);
    const QString vt = QString::fromStdString(v.text);
    QVERIFY(vt.startsWith("Started filesystem verification on disk2s2 plain\n"));
    QVERIFY(vt.contains("\nThe volume plain appears to be OK.\n"));
    QVERIFY(vt.endsWith("Finished filesystem verification on disk2s2 plain\n"));
    QCOMPARE(v.exitCode, kDiskutilOk);

    const QString big = copyOf("volumes/plain", "toolarge.img");
    {
        PlainImage img(big);
        img.vh.totalBlocks += 1;
        img.putBothHeaders();
    }
    const ToolOutput bad = diskutilVerifyOutput("disk2s2", checkVolume(at(big)));
    const QString bt = QString::fromStdString(bad.text);
    QVERIFY(bt.contains("\nInvalid number of allocation blocks\n"));
    QVERIFY(bt.contains("could not be verified completely."));
    QVERIFY(bt.endsWith("Error: -69845: File system verify or repair failed\n"));
    QVERIFY(!bt.contains("appears to be OK"));
    QCOMPARE(bad.exitCode, kDiskutilFailed);
    const ToolOutput refused = diskutilRepairOutput("disk2s2", repairVolumeWithLog(at(big)));
    QVERIFY(QString::fromStdString(refused.text).contains("could not be repaired."));
    QCOMPARE(refused.exitCode, kDiskutilFailed);

    const QString counts = copyOf("volumes/plain", "counts.img");
    {
        PlainImage img(counts);
        img.vh.fileCount = 7;
        img.putHeader();
    }
    const ToolOutput fixed = diskutilRepairOutput("disk2s2", repairVolumeWithLog(at(counts)));
    const QString ft = QString::fromStdString(fixed.text);
    QVERIFY(ft.contains("Invalid volume file count\n(It should be 106 instead of 7)\n"));
    QVERIFY(ft.contains("The volume plain was repaired successfully.\n"));
    QCOMPARE(fixed.exitCode, kDiskutilOk);
}

KESTRUNE_READER_GUILESS_MAIN(TestHfsCheck)
#include "tst_hfscheck.moc"
