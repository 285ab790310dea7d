// The volume writer judged from outside: one host folder holding every kind of item is written
// into an HFS Plus volume, another (names differing only by case) into a journaled HFSX volume.
// The stand-in verifier must find both sound, the Linux driver (hfsplus-vm) must see exactly the
// items that went in (type, mode, owner, group, hard-link count, size, link target, content),
// and the volume read back into a folder must give the same items again.
#include "HostTree.h"
#include "TestFixtures.h"
#include "VolumeReader.h"
#include "VolumeTestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <future>

using namespace hfswriter;

namespace {

// Makes the folders above the item but not the item itself, and returns its full path, so that a
// caller can write to it at once.
QString mk(const QString &root, const QString &rel) {
    const QString p = root + QLatin1Char('/') + rel;
    QDir().mkpath(QFileInfo(p).path());
    return p;
}

// A failed check returns from this helper alone: the failure is recorded, but the caller goes on.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

// Filled four bytes at a time, with the last copy cut to what is left: for n = 6 the second round
// copies 2 bytes. Random content makes blocks written in the wrong order change the hash.
QByteArray randomBytes(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; i += 4) {
        const quint32 v = QRandomGenerator::global()->generate();
        memcpy(b.data() + i, &v, size_t(std::min(4, n - i)));
    }
    return b;
}

// One kind of item: what it makes in the host folder, and the paths that must come back.
struct Kind {
    // Serves both as the name of the test row and as the key under which initTestCase stores the
    // paths, so it must be unique.
    const char *row;
    bool hfsx; // goes to the case-sensitive volume
    // Gives paths relative to root, with "/" between the parts.
    std::function<QStringList(const QString &root)> make;
};

// The list is built on the first call and shared by initTestCase and kindsOfItems_data. Kinds for
// the same volume are made in one folder, so their names must not clash, and on the HFS Plus
// volume not even by case.
const std::vector<Kind> &kinds() {
    static const std::vector<Kind> k = {
        {"empty folder", false,
         [](const QString &r) {
             QDir().mkpath(r + "/Empty Folder");
             return QStringList{"Empty Folder"};
         }},
        {"empty file", false,
         [](const QString &r) {
             writeFile(mk(r, "empty.txt"), QByteArray());
             return QStringList{"empty.txt"};
         }},
        {"large fragmented file", false,
         [](const QString &r) {
             // 3 << 20 is 3145728 bytes, enough to be cut into more pieces than a catalog record
             // can list.
             writeFile(mk(r, "Large/fragmented.bin"), randomBytes(3 << 20));
             return QStringList{"Large", "Large/fragmented.bin"};
         }},
        {"deep path", false,
         [](const QString &r) {
             QString rel;
             QStringList paths;
             // Each round adds one level and notes its path without the slash at the end: "level
             // 00", then "level 00/level 01", and so on down to level 23. Every folder on the way
             // is checked, not just the file at the bottom.
             for (int i = 0; i < 24; ++i) {
                 rel += QStringLiteral("level %1/").arg(i, 2, 10, QLatin1Char('0'));
                 paths << rel.chopped(1);
             }
             writeFile(mk(r, rel + "deep.txt"), "at the bottom\n");
             return paths << rel + "deep.txt";
         }},
        {"long name", false,
         [](const QString &r) {
             // 251 letters and the four characters of ".txt" make 255, the longest name HFS Plus
             // allows.
             const QString name = QString(251, QLatin1Char('n')) + ".txt";
             writeFile(mk(r, name), "255 characters\n");
             return QStringList{name};
         }},
        {"non-ASCII names", false,
         [](const QString &r) {
             const QStringList names = {
                 QStringLiteral("Café crème.txt"), QStringLiteral("日本語のファイル.txt"),
                 QStringLiteral("Ünïcødé/Ñandú ①.txt"), QStringLiteral("한글 이름.txt")};
             for (const QString &n : names)
                 writeFile(mk(r, n), n.toUtf8());
             // The folder is made by mk as the parent of one of the files, so it isn't among the
             // names and is added here.
             return QStringList(names) << QStringLiteral("Ünïcødé");
         }},
        {"colon in a name", false,
         [](const QString &r) {
             writeFile(mk(r, "10:30 meeting.txt"), "a colon is a slash on the volume\n");
             return QStringList{"10:30 meeting.txt"};
         }},
        {"symbolic links", false,
         [](const QString &r) {
             writeFile(mk(r, "Links/target.txt"), "pointed at\n");
             // The first argument is stored as the link's text and need not exist. The three links
             // cover a neighbour, an absolute path to nothing and the parent folder, and the text
             // must come back unchanged.
             QFile::link("target.txt", r + "/Links/relative");
             QFile::link("/nowhere/at/all", r + "/Links/dangling");
             QFile::link("..", r + "/Links/up");
             return QStringList{"Links", "Links/target.txt", "Links/relative", "Links/dangling", "Links/up"};
         }},
        {"hard links", false,
         [](const QString &r) {
             // The three names lie in two folders, and each must report a link count of 3. The
             // folders aren't in the returned list, but everyItemAndNoOther covers them.
             writeFile(mk(r, "Hard/one.txt"), "one content, three names\n");
             QDir().mkpath(r + "/Hard/Other");
             ::link(QFile::encodeName(r + "/Hard/one.txt").constData(),
                    QFile::encodeName(r + "/Hard/two.txt").constData());
             ::link(QFile::encodeName(r + "/Hard/one.txt").constData(),
                    QFile::encodeName(r + "/Hard/Other/three.txt").constData());
             return QStringList{"Hard/one.txt", "Hard/two.txt", "Hard/Other/three.txt"};
         }},
        {"owners other than the user", false,
         [](const QString &r) {
             writeFile(mk(r, "Owned/staff.txt"), "owned by 501:20\n");
             QString why;
             kplatform::setSystemOwner(r + "/Owned/staff.txt", 501, 20, &why);
             kplatform::setSystemOwner(r + "/Owned", 0, 80, &why);
             // The link gets an owner unlike that of the file it points to, 70:70 against 501:20,
             // so code that follows the link instead of reading it shows up.
             QFile::link("staff.txt", r + "/Owned/link");
             kplatform::setSystemOwner(r + "/Owned/link", 70, 70, &why);
             return QStringList{"Owned", "Owned/staff.txt", "Owned/link"};
         }},
        {"modes", false,
         [](const QString &r) {
             // The modes are set after the writing, since a write can clear the setuid bit.
             // Setting them with chmod also keeps the umask out of it.
             writeFile(mk(r, "Modes/setuid"), "#!/bin/sh\n");
             writeFile(mk(r, "Modes/private"), "secret\n");
             ::chmod(QFile::encodeName(r + "/Modes/setuid").constData(), 04755);
             ::chmod(QFile::encodeName(r + "/Modes/private").constData(), 0600);
             ::chmod(QFile::encodeName(r + "/Modes").constData(), 01777);
             return QStringList{"Modes", "Modes/setuid", "Modes/private"};
         }},
        {"names differing only by case (HFSX)", true,
         [](const QString &r) {
             // The contents differ as well, so two names that changed places would be noticed by
             // their hashes. The host's own file system must tell case apart for this kind to
             // work.
             writeFile(mk(r, "Docs/case.txt"), "lower\n");
             writeFile(mk(r, "Docs/CASE.txt"), "UPPER, and longer\n");
             writeFile(mk(r, "Docs/Case.txt"), "Mixed\n");
             return QStringList{"Docs", "Docs/case.txt", "Docs/CASE.txt", "Docs/Case.txt"};
         }},
    };
    return k;
}

} // namespace

// initTestCase does the writing, the reading back and the driver runs once, and the slots that
// check the two volumes only read the members it fills. In each pair index 0 is the HFS Plus
// volume and 1 the journaled HFSX one.
class TstVolumeWriter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_src[2];   // host folders: HFS+, HFSX
    QString m_image[2]; // their volumes
    QString m_back[2];  // the volumes read back into folders
    QMap<QString, voltest::HostItem> m_host[2];
    QMap<QString, QStringList> m_paths; // row -> paths
    testfix::VmTree m_vmTree[2];
    // The driver's listing with content hashes, taken for the HFS Plus volume alone.
    testfix::VmListing m_vmList;
    WriteResult m_result[2];

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        for (int v = 0; v < 2; ++v) {
            m_src[v] = m_dir.path() + (v ? "/hfsx" : "/plus");
            m_back[v] = m_dir.path() + (v ? "/hfsx-back" : "/plus-back");
            m_image[v] = m_dir.path() + (v ? "/hfsx.img" : "/plus.img");
            QDir().mkpath(m_src[v]);
            QDir().mkpath(m_back[v]);
        }
        // Every item is made before the folders are scanned, and the paths are stored here because
        // the data function of kindsOfItems needs them when it runs later.
        for (const Kind &k : kinds())
            m_paths[k.row] = k.make(m_src[k.hfsx ? 1 : 0]);
        for (int v = 0; v < 2; ++v) {
            // What went in, recorded straight from the host folder and not from the scanned tree
            // that is written, so an error in the scan can't hide itself.
            m_host[v] = voltest::hostItems(m_src[v]);
            HostTree ht;
            QString error;
            QVERIFY2(scanHostTree(m_src[v], &ht, &error), qPrintable(error));
            QVERIFY(voltest::sparseFile(m_image[v], v ? (16 << 20) : (64 << 20)));
            FormatOptions f;
            f.volumeName = v ? QStringLiteral("Case Vol") : QStringLiteral("Kinds Vol");
            f.caseSensitive = v == 1;
            f.journaled = v == 1;
            WriteOptions o;
            // True of a sparse file that was just made, since its unwritten parts read as zeros.
            // It must not be set for an image with old data in it.
            o.targetZeroed = true;
            // With 4096-byte blocks the 3 MiB file takes 768 blocks, and pieces of 64 make 12
            // extents. Eight fit in the catalog record, so four go to the extents overflow file,
            // which the check after this loop asks for.
            o.fragmentBlocks = 64; // the large file needs more than eight extents
            const auto data = hostDataSource(ht);
            QVERIFY2(writeVolume({m_image[v], 0, 0}, f, ht.tree, data.get(), o, &error, &m_result[v]),
                     qPrintable(error));
        }
        QVERIFY2(m_result[0].overflowRecords > 0,
                 "the large file did not spill into the extents overflow file");
        // The Linux driver's views, in parallel: each boot takes a while.
        auto tree0 = std::async(std::launch::async, testfix::hfsplusVmTree, m_image[0]);
        auto tree1 = std::async(std::launch::async, testfix::hfsplusVmTree, m_image[1]);
        auto list0 = std::async(std::launch::async, testfix::hfsplusVmList, m_image[0]);
        // Meanwhile: each volume read back into a folder, as attach does.
        for (int v = 0; v < 2; ++v) {
            VolumeTree vt;
            QString error;
            QVERIFY2(readVolumeTree({m_image[v], 0, 0}, &vt, &error), qPrintable(error));
            // The call can succeed and still report things it couldn't keep, so the list is
            // checked as well as the result; the same goes for the skipped items of extractTree.
            QVERIFY2(vt.unkept.isEmpty(), qPrintable(vt.unkept.join("; ")));
            QStringList skipped;
            const auto data = volumeDataSource({m_image[v], 0, 0}, vt);
            QVERIFY2(extractTree(vt, data.get(), m_back[v], &skipped, &error), qPrintable(error));
            QVERIFY2(skipped.isEmpty(), qPrintable(skipped.join("; ")));
        }
        // get() waits for each run to finish, so the members are complete before the first slot
        // reads them.
        m_vmTree[0] = tree0.get();
        m_vmTree[1] = tree1.get();
        m_vmList = list0.get();
    }

    void volumesVerify() {
        for (int v = 0; v < 2; ++v) {
            const hfscheck::CheckReport r = e2e::verify(m_image[v]);
            QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
            // The flags must match the options the volume was formatted with: both set on the
            // second volume, neither on the first.
            QCOMPARE(r.hfsx, v == 1);
            QCOMPARE(r.journaled, v == 1);
        }
    }

    // Nothing more and nothing less than what went in (the journal files are the volume's own).
    void everyItemAndNoOther() {
        for (int v = 0; v < 2; ++v) {
            const QMap<QString, voltest::HostItem> back = voltest::hostItems(m_back[v]);
            // The keys of a QMap come sorted, so equal lists mean the same set of paths, with none
            // missing and none added.
            QCOMPARE(back.keys(), m_host[v].keys());
            QVERIFY_READER(m_vmTree[v]);
            QVERIFY(m_vmTree[v].mounted);
            QStringList seen = m_vmTree[v].items.keys();
            if (v == 1) {
                // removeOne returns false when the name isn't there, so this requires the two
                // journal files as well as leaving them out of the comparison.
                QVERIFY(seen.removeOne(".journal"));
                QVERIFY(seen.removeOne(".journal_info_block"));
            }
            QCOMPARE(seen, m_host[v].keys());
        }
    }

    void kindsOfItems_data() {
        QTest::addColumn<int>("volume");
        QTest::addColumn<QStringList>("paths");
        for (const Kind &k : kinds())
            QTest::newRow(k.row) << (k.hfsx ? 1 : 0) << m_paths[k.row];
    }
    void kindsOfItems() {
        QFETCH(int, volume);
        QFETCH(QStringList, paths);
        const QMap<QString, voltest::HostItem> back = voltest::hostItems(m_back[volume]);
        for (const QString &p : paths) {
            // The lookups use the precomposed form of a name, since HFS Plus stores accented
            // letters decomposed and a plain comparison could miss them.
            const QString path = p.normalized(QString::NormalizationForm_C);
            QVERIFY2(m_host[volume].contains(path), qPrintable(path));
            const voltest::HostItem &in = m_host[volume][path];
            // Read back by the writer's own reader, as attach lays it out.
            QVERIFY2(back.contains(path), qPrintable(path));
            const voltest::HostItem &out = back[path];
            QCOMPARE(out.type, in.type);
            QCOMPARE(out.mode, in.mode);
            QCOMPARE(out.uid, in.uid);
            QCOMPARE(out.gid, in.gid);
            QCOMPARE(out.links, in.links);
            QCOMPARE(out.target, in.target);
            QCOMPARE(out.sha256, in.sha256);
            if (in.type != QLatin1Char('l'))
                QCOMPARE(out.mtime, in.mtime);
            // The Linux driver's view.
            if (!m_vmTree[volume].available)
                continue;
            QVERIFY2(m_vmTree[volume].items.contains(path), qPrintable(path));
            const testfix::VmTreeEntry &vm = m_vmTree[volume].items[path];
            QCOMPARE(vm.type, in.type);
            // The driver's view gives the mode as octal text, so "755" has to be read in base 8 to
            // match the number 493.
            QCOMPARE(vm.mode.toUInt(nullptr, 8), in.mode);
            QCOMPARE(vm.uid, in.uid);
            QCOMPARE(vm.gid, in.gid);
            // How a folder's links are counted depends on the file system, so for a folder the
            // value is compared with itself, which can't fail. Its size is left out below for the
            // same reason.
            QCOMPARE(vm.links, in.type == QLatin1Char('d') ? vm.links : in.links);
            if (in.type != QLatin1Char('d'))
                QCOMPARE(vm.size, in.size);
            QCOMPARE(vm.target, in.target);
            if (volume == 0 && in.type == QLatin1Char('f') && m_vmList.available) {
                QVERIFY2(m_vmList.files.contains(path), qPrintable(path));
                QCOMPARE(m_vmList.files[path].sha256, in.sha256);
            }
        }
        // Checked after the loop, so that the comparison with the writer's own reader is made for
        // every path even where the driver's view isn't available.
        QVERIFY_READER(m_vmTree[volume]);
        if (volume == 0)
            QVERIFY_READER(m_vmList);
    }

    // A damaged catalog where folder Deep/a/b carries the ID of its parent a: the reader walks
    // each folder's children once and ends, with no item twice.
    void readerEndsOnAFolderLoop() {
        QTemporaryDir dir;
        const QString image = testfix::decompressImage("volumes/plain", dir.path());
        QFile f(image);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray img = f.readAll();
        // The volume header starts 1024 bytes into the volume. Its block size is at 40 and the
        // catalog's fork data at 272, where the first extent follows after 16 bytes: start block,
        // then block count. Times the block size they give the byte range searched below.
        const auto *vh = reinterpret_cast<const uint8_t *>(img.constData()) + 1024;
        const qint64 cat = qint64(hfs::be32(vh + 272 + 16)) * hfs::be32(vh + 40);
        const qint64 catBytes = qint64(hfs::be32(vh + 272 + 20)) * hfs::be32(vh + 40);
        // The node size stands in the B-tree's header record, which follows the 14-byte descriptor
        // of the first node; 14 + 18 = 32.
        const quint32 n = hfs::be16(img.constData() + cat + 32);
        // Folder records by name: where their data starts, and their IDs.
        QMap<QString, qint64> folder;
        // Starts at the second node, since the first is the header node. Nodes whose kind byte
        // isn't -1 are not leaves and hold no folder records.
        for (qint64 node = cat + n; node + n <= cat + catBytes; node += n) {
            const auto *b = reinterpret_cast<const uint8_t *>(img.constData()) + node;
            if (int8_t(b[8]) != -1)
                continue;
            for (quint32 i = 0; i < hfs::be16(b + 10); ++i) {
                // The record offsets stand at the end of the node and run backwards: with
                // 4096-byte nodes record 0 has its offset at 4094 and record 1 at 4092.
                const quint32 off = hfs::be16(b + n - 2 - 2 * i);
                // A key is its length (2 bytes), the parent's ID (4), the name's length (2) and
                // the name, so a key shorter than 6 is malformed. The record's data follows the
                // key.
                const quint32 kl = hfs::be16(b + off);
                if (kl < 6 || hfs::be16(b + off + 2 + kl) != hfs::kHFSPlusFolderRecord)
                    continue;
                QString name;
                for (quint32 c = 0; c < hfs::be16(b + off + 6); ++c)
                    name += QChar(hfs::be16(b + off + 8 + 2 * c));
                folder[name] = node + off + 2 + kl;
            }
        }
        QVERIFY(folder.contains("a") && folder.contains("b"));
        // The folder ID is 8 bytes into a folder record. With a's ID in b, looking up the children
        // of b gives those of a, b among them, which closes the loop.
        hfs::put32(img.data() + folder["b"] + 8, hfs::be32(img.constData() + folder["a"] + 8));
        // readAll left the position at the end of the file, so without this the changed image
        // would be added after the old one.
        f.seek(0);
        f.write(img);
        f.close();
        VolumeTree vt;
        QString error;
        // The result is ignored on purpose: the reader may refuse the damaged catalog or return a
        // tree. What counts is that it ends and that the tree stays small.
        readVolumeTree({image, 0, 0}, &vt, &error);
        // The bound leaves some room above 129, but a reader going round the loop would soon pass
        // it.
        QVERIFY(vt.tree.items.size() <= 200); // plain holds 129 items
    }
};

KESTRUNE_READER_GUILESS_MAIN(TstVolumeWriter)
#include "tst_volumewriter.moc"
