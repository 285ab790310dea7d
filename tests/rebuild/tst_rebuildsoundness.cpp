// The engine writes only records the system accepts. Every image of fixtures/defects (a healthy
// volume with one precise defect) is rebuilt by the engine, and the result is judged without the
// engine's help: the test reader's listing against the manifest, the bytes outside the volume's
// own structures, the stand-in verifier, and the record fields read back here (BSD types, link
// counts, hard-link groups, attribute and folder-count flags, encodings, the alternate header).
// Then crafted volumes: extended attributes that must survive, hard-link groups that lost a half,
// and a disk with 4096-byte sectors.
#include "CatalogTestVolume.h"
#include "RawVolume.h"
#include "PermissionsThread.h"
#include "RebuildJudge.h"
#include "RebuildTestHost.h"
#include "RebuildThread.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <set>

using namespace catalogtest;
using hfs::be16;
using hfs::be32;
using hfs::put16;
using hfs::put32;

namespace {

// ---- record fields, read back independently ----

struct CatRecord {
    quint16 type = 0;
    quint32 parent = 0;
    quint32 cnid = 0;
    QString name;
    QByteArray data;
};

// n UTF-16 units, big-endian.
QString unicodeAt(const char *p, quint32 n) {
    QString s;
    for (quint32 i = 0; i < n; ++i)
        s.append(QChar(be16(p + 2 * i)));
    return s;
}

std::vector<CatRecord> folderAndFileRecords(const QString &image) {
    std::vector<CatRecord> out;
    for (const QByteArray &rec : testfix::treeLeafRecords(image, hfs::kHFSCatalogFileID)) {
        const quint32 kl = be16(rec.constData());
        const QByteArray data = rec.mid(2 + int(kl));
        CatRecord r;
        r.type = data.size() >= 2 ? be16(data.constData()) : 0;
        if (r.type != 1 && r.type != 2)
            continue;
        r.parent = be32(rec.constData() + 2);
        r.cnid = be32(data.constData() + 8);
        r.name = unicodeAt(rec.constData() + 8, be16(rec.constData() + 6));
        r.data = data;
        out.push_back(r);
    }
    return out;
}

struct AttrRecord {
    quint32 fileID = 0;
    QString name;
    QByteArray data;
};

std::vector<AttrRecord> attributeRecords(const QString &image) {
    std::vector<AttrRecord> out;
    for (const QByteArray &rec : testfix::treeLeafRecords(image, hfs::kHFSAttributesFileID)) {
        AttrRecord a;
        a.fileID = be32(rec.constData() + 4);
        a.name = unicodeAt(rec.constData() + 14, be16(rec.constData() + 12));
        a.data = rec.mid(2 + be16(rec.constData()));
        out.push_back(a);
    }
    return out;
}

const QString kPrivateFolder = QString(4, QChar(0)) + "HFS+ Private Data";

bool isLinkRecord(const CatRecord &r) {
    return r.type == 2 && be32(r.data.constData() + 48) == 0x686C6E6B &&
           be32(r.data.constData() + 52) == 0x6866732B;
}

// What the system's verifier would hold against the records of a volume, as far as the engine's
// clean-up answers for it.
QStringList recordFaults(const QString &image) {
    QStringList faults;
    const QByteArray img = readAll(image);
    if (img.mid(1024, 512) != img.mid(img.size() - 1024, 512))
        faults << "the alternate header is not the primary's copy";
    const auto vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const bool hfsx = vh.signature == hfs::kHFSXSigWord;
    const auto recs = folderAndFileRecords(image);
    if (recs.empty())
        return faults << "no catalog records";
    std::set<quint32> ids, owners, secured;
    std::map<quint32, quint32> subfolders;
    quint32 privateId = 0;
    for (const auto &r : recs) {
        ids.insert(r.cnid);
        if (r.type == 1)
            ++subfolders[r.parent];
        if (r.type == 1 && r.parent == 2 && r.name == kPrivateFolder)
            privateId = r.cnid;
    }
    for (const auto &a : attributeRecords(image)) {
        owners.insert(a.fileID);
        if (a.name == "com.apple.system.Security")
            secured.insert(a.fileID);
        if (!ids.count(a.fileID))
            faults << QString("attribute %1 of a missing record %2").arg(a.name).arg(a.fileID);
    }
    std::map<quint32, int> linksTo;
    std::map<quint32, const CatRecord *> inodes;
    for (const auto &r : recs) {
        if (isLinkRecord(r))
            ++linksTo[be32(r.data.constData() + 44)];
        const QRegularExpressionMatch m = QRegularExpression("^iNode(\\d+)$").match(r.name);
        if (r.type == 2 && privateId && r.parent == privateId && m.hasMatch())
            inodes[m.captured(1).toUInt()] = &r;
    }
    std::map<quint32, std::set<bool>> chainFlags; // link reference -> link-chain flags of the group
    for (const auto &r : recs) {
        const char *d = r.data.constData();
        const quint16 flags = be16(d + 2), type = be16(d + 42) & 0170000;
        const quint32 special = be32(d + 44), id = r.cnid;
        if (r.type == 1) {
            if (type != 0 && type != 0040000)
                faults << QString("folder %1: BSD type %2").arg(id).arg(type, 0, 8);
            if (hfsx && !(flags & 0x10))
                faults << QString("folder %1: no folder count flag").arg(id);
            if ((flags & 0x10) && be32(d + 84) != subfolders[id])
                faults << QString("folder %1: folder count %2, %3 found")
                              .arg(id)
                              .arg(be32(d + 84))
                              .arg(subfolders[id]);
        } else {
            static const std::set<quint16> fileTypes{0,       0010000, 0020000, 0060000,
                                                     0100000, 0120000, 0140000, 0160000};
            if (!fileTypes.count(type))
                faults << QString("file %1: BSD type %2").arg(id).arg(type, 0, 8);
            const QRegularExpressionMatch m = QRegularExpression("^iNode(\\d+)$").match(r.name);
            const bool inode = privateId && r.parent == privateId && m.hasMatch();
            if (isLinkRecord(r)) {
                if (!inodes.count(special))
                    faults << QString("link %1 to a missing indirect node file").arg(id);
                chainFlags[special].insert(flags & 0x20);
            } else if (inode) {
                if (int(special) != linksTo[m.captured(1).toUInt()])
                    faults << QString("indirect node %1: %2 links counted, %3 found")
                                  .arg(id)
                                  .arg(special)
                                  .arg(linksTo[m.captured(1).toUInt()]);
                chainFlags[m.captured(1).toUInt()].insert(flags & 0x20);
            } else if (type == 0100000 ? special != 1 : (type != 0020000 && type != 0060000 && special > 1)) {
                faults << QString("file %1: %2 links").arg(id).arg(special);
            } else if (flags & 0x20) {
                faults << QString("file %1: link-chain flag on a plain file").arg(id);
            }
        }
        if (bool(flags & 0x04) != bool(owners.count(id)))
            faults << QString("record %1: has-attributes flag %2").arg(id).arg(bool(flags & 0x04));
        if (bool(flags & 0x08) != bool(secured.count(id)))
            faults << QString("record %1: security flag %2").arg(id).arg(bool(flags & 0x08));
        const quint32 enc = be32(d + 80);
        if (enc < 64 && !(vh.encodingsBitmap & (quint64(1) << enc)))
            faults << QString("encoding %1 of record %2 not in the header's bitmap").arg(enc).arg(id);
    }
    for (const auto &[ref, flags] : chainFlags)
        if (flags.size() > 1)
            faults << QString("hard-link group %1: link-chain flags differ").arg(ref);
    return faults;
}

// The record fields right, and the stand-in verifier satisfied.
void expectSound(const QString &image) {
    const QStringList faults = recordFaults(image);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 10).join("; ")));
    const auto rep = check(image);
    QVERIFY2(rep.verdict == hfscheck::Verdict::Ok, qPrintable(messages(rep)));
}

// ---- the defects images ----

struct DefectRow {
    QString name, base;
};

// The rows of fixtures/defects/README.md: "| name | base | what was changed | ...".
QList<DefectRow> defectRows() {
    QList<DefectRow> rows;
    QFile f(testfix::fixturesDir() + "/defects/README.md");
    if (!f.open(QIODevice::ReadOnly))
        return rows;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
        const QStringList cells = line.split('|');
        if (cells.size() < 4 || !line.startsWith('|'))
            continue;
        const QString name = cells[1].trimmed(), base = cells[2].trimmed();
        if (QFileInfo::exists(testfix::fixturesDir() + "/defects/" + name + ".img.xz"))
            rows.append({name, base});
    }
    return rows;
}

struct Healthy {
    QByteArray bytes;
    testfix::HfsListing listing;
    QMap<QString, testfix::ManifestEntry> manifest;
};

QString lostFolder(const testfix::HfsListing &l) {
    for (const QString &f : l.folders)
        if (f.startsWith("LostData-") && !f.contains('/'))
            return f;
    return QString();
}

// The whole judgement of an image the engine rebuilt from `damaged`.
void judge(const QString &image, const QByteArray &damaged, const Healthy &healthy) {
    const QByteArray after = readAll(image);
    const QStringList outside = testfix::changesOutside(damaged, after, testfix::structureRanges(image));
    QVERIFY2(outside.isEmpty(), qPrintable("written outside the volume's structures: " + outside.join(", ")));
    const auto listing = testfix::listHfsVolume(image);
    QVERIFY2(listing.ok, qPrintable(listing.error));
    const QStringList exempt =
        testfix::filesOutOfScope(healthy.listing, healthy.bytes, damaged, testfix::structureRanges(image));
    const QStringList mustHave = testfix::filesWithIntactRecords(healthy.listing, healthy.bytes, damaged);
    const auto files = testfix::judgeFiles(healthy.manifest, mustHave, listing.files, exempt);
    QVERIFY2(files.wrong.isEmpty(), qPrintable("other content: " + files.wrong.join(", ")));
    QVERIFY2(files.missing.isEmpty(), qPrintable("missing: " + files.missing.mid(0, 10).join(", ")));
    expectSound(image);
}

// ---- crafted attributes ----

struct Attr {
    quint32 fileID;
    QString name;
    QByteArray value;
};

// An inline attribute record: key (file ID, name, start block 0), then the value.
QByteArray inlineRecord(const Attr &a) {
    QByteArray rec(14 + 2 * a.name.size(), '\0');
    put16(rec.data(), quint16(12 + 2 * a.name.size()));
    put32(rec.data() + 4, a.fileID);
    put16(rec.data() + 12, quint16(a.name.size()));
    for (int i = 0; i < a.name.size(); ++i)
        put16(rec.data() + 14 + 2 * i, a.name.at(i).unicode());
    QByteArray data(16, '\0');
    put32(data.data(), 0x10);
    put32(data.data() + 12, quint32(a.value.size()));
    rec += data + a.value;
    if (rec.size() & 1)
        rec.append('\0');
    return rec;
}

// A fork attribute record over one extent.
QByteArray forkRecord(quint32 fileID, const QString &name, quint32 start, quint32 blocks, quint64 size) {
    Attr a{fileID, name, {}};
    QByteArray rec = inlineRecord(a).left(14 + 2 * name.size());
    QByteArray data(88, '\0');
    put32(data.data(), 0x20);
    hfs::put64(data.data() + 8, size);
    put32(data.data() + 8 + 12, blocks);
    put32(data.data() + 8 + 16, start);
    put32(data.data() + 8 + 20, blocks);
    return rec + data;
}

// Gives the plain volume's image an attributes tree of one leaf: inline values of the root, a
// folder and a file, a value of two blocks in a fork of another file (its blocks marked used), and
// a value of a file that doesn't exist; the owners' records get their attribute flags.
struct CraftedAttributes {
    std::vector<Attr> inlineValues;
    quint32 forkStart = 0;
    QByteArray forkValue;
    qint64 tree = 0; // the attributes file's first byte
    quint32 nodeSize = 0;
    size_t records = 0;
};

CraftedAttributes craftAttributes(QByteArray &img) {
    CraftedAttributes c;
    const auto vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const qint64 bs = vh.blockSize;

    // A value of two blocks in free space, marked used.
    const qint64 bitmap = qint64(vh.allocationFile.extents[0].startBlock) * bs;
    quint32 &freeStart = c.forkStart;
    for (quint32 b = vh.totalBlocks - 64; b > 0 && !freeStart; --b) {
        auto used = [&](quint32 x) { return uint8_t(img[bitmap + x / 8]) & (0x80 >> (x % 8)); };
        if (!used(b) && !used(b + 1))
            freeStart = b;
    }
    if (!freeStart)
        return c;
    for (quint32 b : {freeStart, freeStart + 1})
        img[bitmap + b / 8] = char(uint8_t(img[bitmap + b / 8]) | (0x80 >> (b % 8)));
    put32(img.data() + 1024 + 48, vh.freeBlocks - 2);
    c.forkValue = QByteArray(5000, 'v');
    img.replace(qint64(freeStart) * bs, c.forkValue.size(), c.forkValue);

    c.inlineValues = {{2, "com.example.root", "root value"},
                      {17, "com.example.tag", "documents"},
                      {36, "com.apple.system.Security", QByteArray(24, '\x5a')},
                      {36, "com.example.note", "a note on report-0"},
                      {9999, "com.example.orphan", "of no file"}};
    std::vector<QByteArray> recs;
    for (const Attr &a : c.inlineValues)
        recs.push_back(inlineRecord(a));
    recs.push_back(forkRecord(37, "com.example.big", freeStart, 2, quint64(c.forkValue.size())));
    // In key order: file ID, then name.
    std::sort(recs.begin(), recs.end(), [](const QByteArray &a, const QByteArray &b) {
        auto key = [](const QByteArray &r) {
            return std::make_pair(be32(r.constData() + 4),
                                  unicodeAt(r.constData() + 14, be16(r.constData() + 12)));
        };
        return key(a) < key(b);
    });

    // The tree: header node and one leaf.
    const qint64 tree = c.tree = qint64(vh.attributesFile.extents[0].startBlock) * bs;
    const quint32 n = c.nodeSize = be16(img.constData() + tree + 32);
    c.records = recs.size();
    QByteArray header = img.mid(tree, n);
    QByteArray leaf(int(n), '\0');
    leaf[8] = char(-1);
    leaf[9] = 1;
    put16(leaf.data() + 10, quint16(recs.size()));
    quint32 pos = 14;
    for (size_t i = 0; i < recs.size(); ++i) {
        memcpy(leaf.data() + pos, recs[i].constData(), size_t(recs[i].size()));
        put16(leaf.data() + n - 2 - 2 * i, quint16(pos));
        pos += quint32(recs[i].size());
    }
    put16(leaf.data() + n - 2 - 2 * recs.size(), quint16(pos));
    char *hr = header.data() + 14;
    put16(hr, 1);
    put32(hr + 2, 1);
    put32(hr + 6, quint32(recs.size()));
    put32(hr + 10, 1);
    put32(hr + 14, 1);
    put32(hr + 30, be32(hr + 26) - 2);
    header[248] = char(0xC0);
    img.replace(tree, n, header);
    img.replace(tree + n, n, leaf);

    // The owners' attribute flags.
    const auto found = findRecords(img);
    for (const auto &r : found) {
        if (r.type > 2 || !(r.cnid == 2 || r.cnid == 17 || r.cnid == 36 || r.cnid == 37))
            continue;
        const qint64 flags = r.offset + 2 + be16(img.constData() + r.offset) + 2;
        put16(img.data() + flags, quint16(be16(img.constData() + flags) | 0x04 | (r.cnid == 36 ? 0x08 : 0)));
    }
    return c;
}

} // namespace

class TestRebuildSoundness : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void defectRebuilt_data();
    void defectRebuilt();
    void attributesSurvive_data();
    void attributesSurvive();
    void hardLinkGroups_data();
    void hardLinkGroups();
    void failedAttributesWriteIsPutBack();
    void refusedVolumeIsPutBack();
    void catalogOverflowLost();
    void catalogOverflowMisplaced_data();
    void catalogOverflowMisplaced();
    void wholeSectorWrites();

  private:
    const Healthy &healthy(const QString &base);
    QTemporaryDir m_dir;
    std::map<QString, Healthy> m_healthy;
};

void TestRebuildSoundness::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
}

const Healthy &TestRebuildSoundness::healthy(const QString &base) {
    auto it = m_healthy.find(base);
    if (it != m_healthy.end())
        return it->second;
    Healthy h;
    const QString dir = m_dir.path() + "/healthy";
    QDir().mkpath(dir);
    const QString image = testfix::decompressImage("volumes/" + base, dir);
    h.bytes = readAll(image);
    h.listing = testfix::listHfsVolume(image);
    h.manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/" + base + ".manifest");
    QFile::remove(image);
    return m_healthy[base] = h;
}

void TestRebuildSoundness::defectRebuilt_data() {
    QTest::addColumn<QString>("base");
    const QList<DefectRow> rows = defectRows();
    QVERIFY2(!rows.isEmpty(), "no defects fixtures");
    for (const DefectRow &r : rows)
        QTest::newRow(qPrintable(r.name)) << r.base;
}

// Rebuilt from the defective image, the volume keeps every file whose records are intact, and
// the defect is gone.
void TestRebuildSoundness::defectRebuilt() {
    QFETCH(QString, base);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const Healthy &h = healthy(base);
    QVERIFY(h.listing.ok && !h.manifest.isEmpty());
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("defects/" + name, dir.path());
    QVERIFY(!image.isEmpty());
    const QByteArray damaged = readAll(image);
    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    judge(image, damaged, h);
    if (QTest::currentTestFailed())
        return;

    // Where a file had to be cut it is in the lost-data folder, never shortened at its place.
    const auto listing = testfix::listHfsVolume(image);
    const QString lost = lostFolder(listing);
    if (name == "extent-beyond-end" || name == "extent-overlap" || name == "fork-logical-size") {
        const QString file = name == "extent-beyond-end" ? "report-2.txt"
                             : name == "extent-overlap"  ? "report-1.txt"
                                                         : "report-0.txt";
        QVERIFY(!listing.files.contains("Documents/" + file));
        QVERIFY2(listing.files.contains(lost + "/" + file), qPrintable(listing.files.keys().join(", ")));
    }
    if (name == "fork-total-blocks") // only the count was wrong: the file stays whole in its place
        QVERIFY(listing.files.contains("Photos/2013/Summer/beach.raw"));
    if (name == "duplicate-cnid") // the record with the damaged ID gets the one its thread names
        QVERIFY(listing.files.contains("Documents/report-3.txt") &&
                listing.files.contains("Documents/report-4.txt"));
}

void TestRebuildSoundness::attributesSurvive_data() {
    QTest::addColumn<QString>("damage");
    QTest::newRow("orphan attribute") << "";
    QTest::newRow("attributes header node zeroed") << "attributes header";
    QTest::newRow("catalog header node zeroed") << "catalog header";
}

// Extended attributes of surviving files survive the rebuild, with their values (a value kept in
// a fork keeps its blocks); those of files that no longer exist are dropped, and the records'
// attribute flags follow.
void TestRebuildSoundness::attributesSurvive() {
    QFETCH(QString, damage);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QByteArray img = readAll(image);
    const auto vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const qint64 bs = vh.blockSize;
    const CraftedAttributes crafted = craftAttributes(img);
    QVERIFY(crafted.forkStart);
    writeAll(image, img);
    QCOMPARE(attributeRecords(image).size(), crafted.records);
    const qint64 tree = crafted.tree;
    const quint32 n = crafted.nodeSize;

    if (damage == "attributes header")
        img.replace(tree, n, QByteArray(int(n), '\0'));
    if (damage == "catalog header")
        img.replace(qint64(vh.catalogFile.extents[0].startBlock) * bs, 4096, QByteArray(4096, '\0'));
    writeAll(image, img);
    QVERIFY(check(image).verdict != hfscheck::Verdict::Ok);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    const auto after = attributeRecords(image);
    QStringList names;
    for (const auto &a : after)
        names << QString("%1:%2").arg(a.fileID).arg(a.name);
    QCOMPARE(names, QStringList({"2:com.example.root", "17:com.example.tag", "36:com.apple.system.Security",
                                 "36:com.example.note", "37:com.example.big"}));
    for (const Attr &a : crafted.inlineValues) {
        for (const auto &got : after)
            if (got.fileID == a.fileID && got.name == a.name)
                QCOMPARE(got.data.mid(16, a.value.size()), a.value);
    }
    const QByteArray done = readAll(image);
    QVERIFY(done.mid(qint64(crafted.forkStart) * bs, crafted.forkValue.size()) == crafted.forkValue);
    expectSound(image);
    if (QTest::currentTestFailed())
        return;
    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    QVERIFY(testfix::compareManifests(manifest, listing.files).isEmpty());
}

void TestRebuildSoundness::hardLinkGroups_data() {
    QTest::addColumn<QStringList>("lost");      // records no scan can take any more
    QTest::addColumn<QStringList>("linksKept"); // links that must still read the content
    QTest::newRow("indirect node file gone") << QStringList{"iNode804745491"} << QStringList{};
    QTest::newRow("one link gone") << QStringList{"hardlink.txt"} << QStringList{"Documents/original.txt"};
    QTest::newRow("every link gone") << QStringList{"hardlink.txt", "original.txt"} << QStringList{};
}

// A hard-link group that lost a member is whole again: links to nothing are gone, the indirect
// node file counts the links left, and one no link points at becomes a plain file with its
// content in the lost-data folder.
void TestRebuildSoundness::hardLinkGroups() {
    QFETCH(QStringList, lost);
    QFETCH(QStringList, linksKept);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QByteArray img = readAll(image);
    const auto recs = findRecords(img);
    for (const QString &name : lost) {
        const FoundRecord *r = findRecord(recs, 2, name);
        QVERIFY(r);
        put16(img.data() + r->offset + 2 + be16(img.constData() + r->offset), 0x0099); // no such record type
    }
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    expectSound(image);
    if (QTest::currentTestFailed())
        return;

    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
    const testfix::ManifestEntry content = manifest.value("Documents/original.txt");
    for (const QString &link : {QString("Documents/original.txt"), QString("Documents/hardlink.txt")}) {
        QCOMPARE(listing.files.contains(link), linksKept.contains(link));
        if (linksKept.contains(link))
            QCOMPARE(listing.files.value(link).sha256, content.sha256);
    }
    const QString orphan = lostFolder(listing) + "/iNode804745491";
    QCOMPARE(listing.files.contains(orphan), lost.size() == 2);
    if (lost.size() == 2)
        QCOMPARE(listing.files.value(orphan).sha256, content.sha256);
}

// A write of the attributes file that fails puts the volume back as it was, its old attributes
// tree included.
void TestRebuildSoundness::failedAttributesWriteIsPutBack() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/plain", dir.path());
    QByteArray img = readAll(image);
    QVERIFY(craftAttributes(img).forkStart);
    writeAll(image, img);
    const RunResult run = runEngine(image, dir.path(), false);
    QVERIFY2(run.imagesReady, qPrintable(run.error));
    VolumeGeometry geo;
    QVERIFY(loadImage(image, &geo));
    CatalogWriteBack wb;
    hfs::setWriteFault(16 + 32 + 1); // catalog and extents pieces, then the attributes file's first
    const bool ok = wb.OnReplaceCatalogData(geo, dir.path());
    hfs::setWriteFault(0);
    QVERIFY(!ok);
    QVERIFY2(wb.FailureText().contains("attributes") && wb.FailureText().contains("put back"),
             qPrintable(wb.FailureText()));
    QVERIFY(CatalogRebuild::RestorePlantedSector());
    QVERIFY(readAll(image) == img);
}

// A rebuild pass and job 7, after which the system still refuses the volume (it does not mount):
// the failure leaves the volume as it was before the pass.
void TestRebuildSoundness::refusedVolumeIsPutBack() {
    // The host root of its own lasts for this test only.
    struct RestoreRoot {
        bool set = qEnvironmentVariableIsSet("KESTRUNE_HOST_ROOT");
        QByteArray root = qgetenv("KESTRUNE_HOST_ROOT");
        ~RestoreRoot() { set ? qputenv("KESTRUNE_HOST_ROOT", root) : qunsetenv("KESTRUNE_HOST_ROOT"); }
    } restoreRoot;
    rebuildtest::Host host;
    host.useFakeTools();
    QVERIFY(!host.addImage("damaged/plain-catalog-header-node").isEmpty());
    DriveInfo *drive = host.describe();
    const QByteArray before = host.imageBytes();
    RebuildThread pass;
    QSignalSpy sheet(&pass, &RebuildThread::ReplacePageDlg);
    QVERIFY(pass.SetDestinationPathSettings(drive, host.tempFolder));
    QVERIFY(pass.wait(120000));
    QCOMPARE(sheet.count(), 1);

    PermissionsThread job;
    QSignalSpy failed(&job, &PermissionsThread::ProcessFailed);
    QSignalSpy succeeded(&job, &PermissionsThread::ProcessSuccess);
    QVERIFY(job.SetDestinationPathSettings(drive, 7));
    QVERIFY(job.wait(120000));
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(succeeded.count(), 0);
    QVERIFY(host.imageBytes() == before);
}

// The extents overflow record that continues the catalog file is gone: the catalog is rebuilt
// into the extents still known, the headers say so, and every file whose records lie there comes
// back.
void TestRebuildSoundness::catalogOverflowLost() {
    const Healthy &h = healthy("fragcat");
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/fragcat", dir.path());
    QByteArray img = readAll(image);
    const auto vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    QCOMPARE(vh.catalogFile.extents[7].blockCount != 0, true);
    // The catalog's overflow records, found by their keys in the extents file's leaves.
    const qint64 ext = qint64(vh.extentsFile.extents[0].startBlock) * vh.blockSize;
    int cleared = 0;
    for (qint64 at = ext; at < ext + qint64(vh.extentsFile.extents[0].blockCount) * vh.blockSize; at += 2) {
        if (be16(img.constData() + at) == 10 && img[at + 2] == 0 && be32(img.constData() + at + 4) == 4 &&
            be32(img.constData() + at + 8) != 0) {
            img.replace(at + 12, 64, QByteArray(64, '\0'));
            ++cleared;
        }
    }
    QVERIFY(cleared > 0);
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    QVERIFY2(run.written, qPrintable(run.error));
    expectSound(image);
    const auto after =
        hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(readAll(image).constData()) + 1024);
    quint64 blocks = 0;
    for (const auto &e : vh.catalogFile.extents)
        blocks += e.blockCount;
    QCOMPARE(quint64(after.catalogFile.totalBlocks), blocks);

    // The files whose records lie in the catalog's own eight extents.
    QStringList mustHave;
    for (auto it = h.listing.recordSpans.cbegin(); it != h.listing.recordSpans.cend(); ++it) {
        bool known = true;
        for (const auto &span : it.value()) {
            bool inside = false;
            for (const auto &e : vh.catalogFile.extents)
                inside = inside || (span.first >= qint64(e.startBlock) * vh.blockSize &&
                                    span.first < qint64(e.startBlock + e.blockCount) * vh.blockSize);
            known = known && inside;
        }
        if (known)
            mustHave << it.key();
    }
    QVERIFY(!mustHave.isEmpty());
    const auto files = testfix::judgeFiles(h.manifest, mustHave, testfix::listHfsVolume(image).files);
    QVERIFY2(files.wrong.isEmpty(), qPrintable(files.wrong.join(", ")));
    QVERIFY2(files.missing.isEmpty(), qPrintable(files.missing.mid(0, 10).join(", ")));
}

void TestRebuildSoundness::catalogOverflowMisplaced_data() {
    QTest::addColumn<bool>("ontoFile");
    QTest::addColumn<bool>("last"); // the catalog's last extent, else a middle one
    QTest::newRow("onto another file's blocks") << true << false;
    QTest::newRow("onto free blocks of noise, before extents of nodes") << false << false;
    QTest::newRow("the last extent onto free blocks of noise") << false << true;
}

// One extent of an overflow record of the catalog moved by damage: the new catalog must not be
// written over a file's blocks, nor the records of the catalog's later extents be lost, nor an
// overflow record name blocks past the catalog's new size. Either the files come back on a sound
// volume (all of them, or those whose records lie in the other extents when the last one moved),
// or nothing is written.
void TestRebuildSoundness::catalogOverflowMisplaced() {
    QFETCH(bool, ontoFile);
    QFETCH(bool, last);
    const Healthy &h = healthy("fragcat");
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("volumes/fragcat", dir.path());
    QByteArray img = readAll(image);
    const auto vh = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const qint64 bs = vh.blockSize;
    // The catalog's overflow records; a middle extent is the third of the first record with at
    // least four, the last one the last extent of the last record.
    const qint64 ext = qint64(vh.extentsFile.extents[0].startBlock) * bs;
    qint64 slot = -1;
    quint32 lastStart = 0;
    for (qint64 at = ext; at < ext + qint64(vh.extentsFile.extents[0].blockCount) * bs; at += 2) {
        if (be16(img.constData() + at) != 10 || img[at + 2] != 0 || be32(img.constData() + at + 4) != 4 ||
            be32(img.constData() + at + 8) == 0)
            continue;
        if (!last && slot < 0 && be32(img.constData() + at + 12 + 3 * 8 + 4) != 0)
            slot = at + 12 + 2 * 8;
        if (last && be32(img.constData() + at + 8) > lastStart) {
            lastStart = be32(img.constData() + at + 8);
            for (int e = 0; e < 8; ++e)
                if (be32(img.constData() + at + 12 + 8 * e + 4) != 0)
                    slot = at + 12 + 8 * e;
        }
    }
    QVERIFY(slot > 0);
    const quint32 was = be32(img.constData() + slot), count = be32(img.constData() + slot + 4);
    quint32 start = was + 25;
    if (!ontoFile) {
        // The first run of free blocks as long as the extent, filled with noise.
        const qint64 map = qint64(vh.allocationFile.extents[0].startBlock) * bs;
        auto used = [&](quint32 b) { return (uint8_t(img[map + b / 8]) >> (7 - b % 8)) & 1; };
        start = 0;
        for (quint32 b = 0, run = 0; b < vh.totalBlocks && start == 0; ++b) {
            run = used(b) ? 0 : run + 1;
            if (run == count)
                start = b - count + 1;
        }
        QVERIFY(start > 0);
        quint32 seed = 1;
        for (qint64 i = 0; i < qint64(count) * bs; ++i) {
            seed = seed * 1103515245u + 12345u;
            img[qint64(start) * bs + i] = char(seed >> 16);
        }
    }
    const char be[4] = {char(start >> 24), char(start >> 16), char(start >> 8), char(start)};
    img.replace(slot, 4, QByteArray(be, 4));
    writeAll(image, img);

    const RunResult run = runEngine(image, dir.path());
    if (!run.written) {
        QVERIFY(CatalogRebuild::RestorePlantedSector());
        QVERIFY2(readAll(image) == img, qPrintable(run.error));
        return;
    }
    expectSound(image);
    // A middle extent: every file (later extents hold records too). The last extent: the files
    // whose records lie outside its old blocks.
    QStringList mustHave;
    for (auto it = h.listing.recordSpans.cbegin(); last && it != h.listing.recordSpans.cend(); ++it) {
        bool outside = true;
        for (const auto &span : it.value())
            outside = outside && (span.first < qint64(was) * bs || span.first >= qint64(was + count) * bs);
        if (outside)
            mustHave << it.key();
    }
    if (!last)
        mustHave = h.manifest.keys();
    QVERIFY(mustHave.size() > h.manifest.size() / 2);
    const auto files = testfix::judgeFiles(h.manifest, mustHave, testfix::listHfsVolume(image).files);
    QVERIFY2(files.wrong.isEmpty(), qPrintable(files.wrong.mid(0, 10).join(", ")));
    QVERIFY2(files.missing.isEmpty(), qPrintable(files.missing.mid(0, 10).join(", ")));
}

// On a disk of 4096-byte sectors every raw write of the engine covers whole sectors - the planted
// block, the trees, the journal header, both volume headers - and the result is as on a disk of
// 512-byte sectors.
void TestRebuildSoundness::wholeSectorWrites() {
    QTemporaryDir dir;
    const QString image = testfix::decompressImage("damaged/journaled-catalog-header-node", dir.path());
    // A transaction left in the journal, so that the journal header is written too.
    const qint64 jh = addJournalTransaction(image);
    QVERIFY(jh > 0);
    const QByteArray img = readAll(image);

    QList<QPair<quint64, quint64>> writes;
    hfs::setWriteObserver([&](quint64 pos, quint64 len) { writes.append({pos, len}); });
    const RunResult run = runEngine(image, dir.path(), true, 4096);
    hfs::setWriteObserver({});
    QVERIFY2(run.written, qPrintable(run.error));
    QVERIFY(!writes.isEmpty());
    bool journal = false, alternate = false;
    for (const auto &w : writes) {
        QVERIFY2(w.first % 4096 == 0 && w.second % 4096 == 0,
                 qPrintable(QString("a write of %1 bytes at %2").arg(w.second).arg(w.first)));
        journal = journal || (quint64(jh) >= w.first && quint64(jh) < w.first + w.second);
        alternate = alternate || w.first + w.second == quint64(img.size());
    }
    QVERIFY(journal && alternate);
    const QByteArray after = readAll(image);
    QVERIFY(after.mid(jh, 8) == img.mid(jh, 8));
    QCOMPARE(after.mid(jh + 8, 8), after.mid(jh + 16, 8)); // the journal marked empty
    const auto listing = testfix::listHfsVolume(image);
    const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/journaled.manifest");
    const auto files = testfix::judgeFiles(manifest, manifest.keys(), listing.files, {".journal"});
    QVERIFY2(files.missing.isEmpty() && files.wrong.isEmpty(),
             qPrintable((files.missing + files.wrong).mid(0, 10).join(", ")));
    expectSound(image);
}

QTEST_GUILESS_MAIN(TestRebuildSoundness)
#include "tst_rebuildsoundness.moc"
