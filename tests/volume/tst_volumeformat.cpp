// Formatting: the volumes newfs_hfs and hdiutil create make, for each kind of volume and block
// size; the trees the writer refuses rather than write wrongly; and crafted volumes the reader
// reads without trusting them.
#include "CatalogRecords.h"
#include "HfsFormat.h"
#include "VolumeReader.h"
#include "VolumeTestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace hfswriter;

namespace {

// Zero-filled data for trees made in memory.
class Zeros : public DataSource {
  public:
    // The requested place is ignored and the buffer filled with zeros, so a tree can claim files
    // of any size without data behind them.
    bool read(uint32_t, uint64_t, char *buf, size_t len, QString *) override {
        memset(buf, 0, len);
        return true;
    }
};

// The parent is an index into the tree's items. The root goes in first as item 0, so a file with
// parent 0 lies in the root.
TreeItem item(TreeItem::Kind kind, uint32_t parent, const QString &name, uint64_t size = 0) {
    TreeItem t;
    t.kind = kind;
    t.parent = parent;
    t.name = name;
    t.mode = kind == TreeItem::Folder ? 0755 : 0644;
    t.size = size;
    return t;
}

} // namespace

// The rows of a test reuse one image name in the temporary folder. That works because sparseFile
// truncates the image first, so each row starts from zeros and not from the volume of the row
// before.
class TstVolumeFormat : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    // The expected catalog node size follows the journal and not the block size: 8192 bytes for
    // the journaled rows and 4096 for the others, even with 512-byte blocks.
    void formats_data() {
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<bool>("journaled");
        QTest::addColumn<uint>("blockSize");
        QTest::addColumn<uint>("catalogNodeSize");
        QTest::newRow("HFS+") << false << false << 4096u << 4096u;
        QTest::newRow("HFSX") << true << false << 4096u << 4096u;
        QTest::newRow("journaled HFS+") << false << true << 4096u << 8192u;
        QTest::newRow("journaled HFSX, 8192-byte blocks") << true << true << 8192u << 8192u;
        QTest::newRow("512-byte blocks") << false << false << 512u << 4096u;
        QTest::newRow("journaled, 512-byte blocks") << false << true << 512u << 8192u;
    }
    // Formats an empty image and looks at the result in three ways: through the verifier, through
    // the raw headers, and through readVolumeTree, which must give back the options that went in.
    void formats() {
        QFETCH(bool, caseSensitive);
        QFETCH(bool, journaled);
        QFETCH(uint, blockSize);
        QFETCH(uint, catalogNodeSize);
        const QString image = m_dir.path() + "/format.img";
        QVERIFY(voltest::sparseFile(image, 24 << 20));
        FormatOptions f;
        f.volumeName = QStringLiteral("Fresh Volume ü");
        f.caseSensitive = caseSensitive;
        f.journaled = journaled;
        f.blockSize = blockSize;
        f.rootUid = 0;
        // A value other than 0, so the check on the root item's group below shows that it was
        // really written and read back.
        f.rootGid = 80;
        QString error;
        QVERIFY2(formatVolume({image, 0, 0}, f, &error), qPrintable(error));

        const hfscheck::CheckReport r = e2e::verify(image);
        QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
        // HFS Plus keeps names decomposed, the ü as a u and a combining mark, so the name is
        // composed again before it is compared.
        QCOMPARE(QString::fromStdString(r.volumeName).normalized(QString::NormalizationForm_C),
                 QStringLiteral("Fresh Volume ü"));

        VolumeReader reader;
        QVERIFY2(reader.open({image, 0, 0}, &error), qPrintable(error));
        const hfs::HFSPlusVolumeHeader &vh = reader.header();
        QCOMPARE(vh.signature, caseSensitive ? hfs::kHFSXSigWord : hfs::kHFSPlusSigWord);
        QCOMPARE(vh.blockSize, blockSize);
        QCOMPARE(bool(vh.attributes & hfs::kHFSVolumeJournaledMask), journaled);
        hfs::BTHeaderRec cat{}, ext{}, attr{};
        QVERIFY(reader.treeHeader(hfs::kHFSCatalogFileID, &cat));
        QVERIFY(reader.treeHeader(hfs::kHFSExtentsFileID, &ext));
        QVERIFY(reader.treeHeader(hfs::kHFSAttributesFileID, &attr));
        QCOMPARE(uint(cat.nodeSize), catalogNodeSize);
        QCOMPARE(uint(ext.nodeSize), 4096u);
        QCOMPARE(cat.keyCompareType, caseSensitive ? hfs::kHFSBinaryCompare : hfs::kHFSCaseFolding);
        // The attributes tree must exist, as treeHeader found it, but a fresh volume has no
        // records in it.
        QCOMPARE(attr.leafRecords, 0u);

        VolumeTree vt;
        QVERIFY2(readVolumeTree({image, 0, 0}, &vt, &error), qPrintable(error));
        QCOMPARE(int(vt.tree.items.size()), 1); // the root alone; the journal files are the volume's
        QCOMPARE(vt.format.volumeName.normalized(QString::NormalizationForm_C),
                 QStringLiteral("Fresh Volume ü"));
        QCOMPARE(vt.tree.items[0].gid, 80u);
        QCOMPARE(vt.format.caseSensitive, caseSensitive);
        QCOMPARE(vt.format.journaled, journaled);
        if (!journaled)
            return;
        // The journal info block names a journal inside the volume whose header says it is empty.
        QByteArray jib(180, '\0');
        QVERIFY(reader.file().read(quint64(vh.journalInfoBlock) * blockSize, jib.data(), 180));
        QCOMPARE(hfs::be32(jib.constData()), kJournalInFSMask);
        // Both are bytes, not blocks. The offset counts from the start of the volume, which here
        // is also the start of the image.
        const quint64 offset = hfs::be64(jib.constData() + 36), size = hfs::be64(jib.constData() + 44);
        QCOMPARE(size, defaultJournalBytes(24 << 20));
        QByteArray h(44, '\0');
        QVERIFY(reader.file().read(offset, h.data(), 44));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData()), 0x4a4e4c78u);
        // Start and end at the same place mean that there is nothing to replay.
        QCOMPARE(qFromLittleEndian<quint64>(h.constData() + 8),
                 qFromLittleEndian<quint64>(h.constData() + 16));
        QCOMPARE(qFromLittleEndian<quint64>(h.constData() + 24), size);
        const quint32 sum = qFromLittleEndian<quint32>(h.constData() + 36);
        // The checksum is taken over the 44 header bytes with its own four bytes at 36 set to
        // zero, so the stored value is saved first and then cleared.
        memset(h.data() + 36, 0, 4);
        QCOMPARE(journalChecksum(reinterpret_cast<const uint8_t *>(h.constData()), 44), sum);
    }

    // Trees the writer must refuse, with a reason that names the trouble.
    void refusals_data() {
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<QStringList>("names"); // files in the root
        QTest::addColumn<qint64>("size");       // of each file
        QTest::addColumn<QString>("reason");    // empty: the tree is written
        QTest::newRow("names one by case on HFS+")
            << false << QStringList{"notes.txt", "NOTES.txt"} << 10ll << "are one name on this volume";
        QTest::newRow("names one by case on HFSX")
            << true << QStringList{"notes.txt", "NOTES.txt"} << 10ll << "";
        // The two spellings differ as given but become the same once decomposed, so they clash
        // even where case counts.
        QTest::newRow("composed and decomposed forms")
            << true << QStringList{"caf\u00e9", "cafe\u0301"} << 10ll << "are one name on this volume";
        // Each é becomes two characters once decomposed, so 128 of them make 256, one over the
        // limit of 255.
        QTest::newRow("a name too long once decomposed")
            << false << QStringList{QString(128, QChar(0xE9))} << 10ll << "1 to 255 characters";
        // 20 MiB of data against an image of 16 MiB.
        QTest::newRow("more data than space")
            << false << QStringList{"big.bin"} << qint64(20 << 20) << "not enough free space";
    }
    // Puts files of the given names and size in the root of a new volume. An empty reason means
    // that the write must succeed and the volume verify; otherwise it must fail with an error
    // containing the reason.
    void refusals() {
        QFETCH(bool, caseSensitive);
        QFETCH(QStringList, names);
        QFETCH(qint64, size);
        QFETCH(QString, reason);
        const QString image = m_dir.path() + "/refusal.img";
        QVERIFY(voltest::sparseFile(image, 16 << 20));
        Tree tree;
        tree.items.push_back(item(TreeItem::Folder, 0, QString()));
        for (const QString &n : names)
            tree.items.push_back(item(TreeItem::File, 0, n, quint64(size)));
        FormatOptions f;
        f.caseSensitive = caseSensitive;
        Zeros zeros;
        QString error;
        const bool written = writeVolume({image, 0, 0}, f, tree, &zeros, WriteOptions(), &error);
        if (reason.isEmpty()) {
            QVERIFY2(written, qPrintable(error));
            const hfscheck::CheckReport r = e2e::verify(image);
            QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
        } else {
            QVERIFY(!written);
            QVERIFY2(error.contains(reason), qPrintable(error));
        }
    }

    // Hard links whose shared file is a symbolic link (its target as long as the crafted fork
    // says): the tree can't hold them, so they are left out and listed, and nothing is read on
    // the fork's word.
    void hardLinksToSymbolicLinks_data() {
        QTest::addColumn<quint64>("targetBytes");
        QTest::newRow("a short target") << quint64(5);
        QTest::newRow("a target of a terabyte") << (quint64(1) << 40);
    }
    // Writes a volume with two hard links to one file, then patches that file's catalog record in
    // the image to make it a symbolic link, and reads the tree back. With a terabyte claimed in a
    // 16 MiB image, a reader that went by the fork's size would ask for far more than is there.
    void hardLinksToSymbolicLinks() {
        QFETCH(quint64, targetBytes);
        const QString image = m_dir.path() + "/links.img";
        QVERIFY(voltest::sparseFile(image, 16 << 20));
        Tree tree;
        tree.items.push_back(item(TreeItem::Folder, 0, QString()));
        for (const char *name : {"a", "b"}) {
            tree.items.push_back(item(TreeItem::File, 0, name, 5));
            // The same group number makes "a" and "b" two names of one shared file.
            tree.items.back().linkGroup = 0;
        }
        tree.items.push_back(item(TreeItem::File, 0, "plain.txt", 5));
        Zeros zeros;
        QString error;
        QVERIFY2(writeVolume({image, 0, 0}, FormatOptions(), tree, &zeros, WriteOptions(), &error),
                 qPrintable(error));

        // The indirect node's record made a symbolic link's, in place.
        std::vector<QByteArray> records;
        {
            // The reader lives in this block alone, so it is gone before the image is changed
            // below.
            VolumeReader reader;
            QVERIFY(reader.open({image, 0, 0}, &error));
            QVERIFY(reader.leafRecords(hfs::kHFSCatalogFileID, &records, nullptr, &error));
        }
        QByteArray old, crafted;
        for (const QByteArray &r : records) {
            CatalogEntry e;
            // The shared file of a group of hard links is stored under a name beginning with
            // "iNode", which is how its record is told from those of the links.
            if (parseCatalogRecord(reinterpret_cast<const uint8_t *>(r.constData()), size_t(r.size()), &e) &&
                !e.folder && QString::fromStdU16String(e.name).startsWith("iNode")) {
                old = r;
                e.mode = S_IFLNK | 0755;
                // The fork's first eight bytes are its logical size; the rest of the fork, with
                // its blocks, stays as it was.
                hfs::put64(e.dataFork, targetBytes);
                crafted = catalogRecord(e);
            }
        }
        QVERIFY(!old.isEmpty());
        // The new record goes over the old one, so it must have the same length or it would run
        // into its neighbour in the node.
        QCOMPARE(crafted.size(), old.size());
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The record is found by its bytes in the whole image, which spares the test from working
        // out its node and offset.
        const qint64 at = f.readAll().indexOf(old);
        QVERIFY(at > 0);
        QVERIFY(f.seek(at));
        QCOMPARE(f.write(crafted), qint64(crafted.size()));
        f.close();

        VolumeTree vt;
        QVERIFY2(readVolumeTree({image, 0, 0}, &vt, &error), qPrintable(error));
        // The root and plain.txt are left. Both links are missing from the tree, and unkept must
        // hold one note for each of them.
        QCOMPARE(int(vt.tree.items.size()), 2);
        QCOMPARE(vt.tree.items[1].name, QStringLiteral("plain.txt"));
        QCOMPARE(vt.unkept.size(), 2);
        for (const QString &note : vt.unkept)
            QVERIFY2(note.startsWith("hard link /") && note.contains("symbolic link"), qPrintable(note));
    }
};

QTEST_GUILESS_MAIN(TstVolumeFormat)
#include "tst_volumeformat.moc"
