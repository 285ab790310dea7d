// Whole repairs through build/bin/repair-image of every HFS+ image in fixtures/damaged and
// fixtures/defects, of every image of fixtures/rules (one verifier rule each) with its catalog's
// header node zeroed, and of volumes damaged here the way a failing disk damages records (extents
// that a bit flip sent outside the volume or onto another file's blocks, a key naming a folder
// that is gone), also on a disk of 4096-byte sectors. Each run must end with a volume the stand-in
// verifier finds OK and that breaks none of the verifier's record rules (RecordRules.h), every
// file whose records survived back with its content, nothing written outside the volume's own
// structures and nothing left for a second run; a file that had to be cut is in the lost-data
// folder. A rule image may also end refused, with the volume as it was. Some runs are also read
// by the Linux driver in a VM.
// The cases run side by side in initTestCase; the test functions judge their results.
#include "SoundnessSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <map>
#include <set>

namespace {

// Damage done here to a healthy volume (the catalog's header node zeroed as well, so that the
// records are read by the scan rather than through the old tree).
enum class Local {
    None,
    ExtentOutside,
    ExtentOverlap,
    ExtentsFileOverCatalog,
    AllocationFileOverFile,
    AllocationFileOverFileBoth,
    CatalogExtentMoved,
    GarbageFileIds,
    CatalogHeaderNode,
    KeyParentGone,
    JournalRecordsLost,
    JournalInfoForksHit,
    PartitionOverNext
};

struct Case {
    QString name;
    QString fixture; // "damaged/NAME", "defects/NAME" or "volumes/NAME"
    QString base;    // the healthy volume it comes from
    Local local = Local::None;
    QStringList args;
    bool vm = false;
    QString cutFile;      // a file that must be in the lost-data folder afterwards
    QStringList kept;     // files whose records were altered that must be back at their paths
    bool refused = false; // the run must end Failed with the volume as it was
    bool either = false;  // repaired, or failed with the volume as it was
};

std::vector<Case> cases() {
    std::vector<Case> out;
    const QDir damaged(testfix::fixturesDir() + "/damaged");
    for (const QString &f : damaged.entryList({"*.img.xz"}, QDir::Files, QDir::Name)) {
        const QString name = f.chopped(7);
        // Plain HFS has its own rebuild; the 100,000-file volume its own test.
        if (name.startsWith("classic-") || name.startsWith("big100k"))
            continue;
        out.push_back({name, "damaged/" + name, name.section('-', 0, 0)});
    }
    QFile readme(testfix::fixturesDir() + "/defects/README.md");
    if (readme.open(QIODevice::ReadOnly)) {
        for (const QString &line : QString::fromUtf8(readme.readAll()).split('\n')) {
            const QStringList cells = line.split('|');
            if (cells.size() < 4 || !line.startsWith('|'))
                continue;
            const QString name = cells[1].trimmed();
            if (!QFileInfo::exists(testfix::fixturesDir() + "/defects/" + name + ".img.xz"))
                continue;
            Case c{name, "defects/" + name, cells[2].trimmed()};
            // The defects whose records the engine must set right, read by the Linux driver too.
            c.vm = name == "file-link-count" || name == "inode-link-count" || name == "extent-overlap" ||
                   name == "hfsx-folder-count-flag";
            out.push_back(c);
        }
    }
    // Each image of one verifier rule, with the catalog's header node zeroed so that the records
    // are read by the scan and every one written anew: whatever rule the edit broke, the rebuilt
    // volume breaks none.
    QFile rules(testfix::fixturesDir() + "/rules/README.md");
    if (rules.open(QIODevice::ReadOnly)) {
        for (const QString &line : QString::fromUtf8(rules.readAll()).split('\n')) {
            const QStringList cells = line.split('|');
            if (cells.size() < 4 || !line.startsWith('|'))
                continue;
            const QString name = cells[1].trimmed(), base = cells[2].trimmed();
            if (!QFileInfo::exists(testfix::fixturesDir() + "/rules/" + name + ".img.xz") ||
                !QStringList{"plain", "casesens", "journaled", "wrapped"}.contains(base))
                continue;
            Case c{name, "rules/" + name, base, Local::CatalogHeaderNode};
            c.either = true;
            out.push_back(c);
        }
    }
    out.push_back({"extent sent outside the volume",
                   "volumes/plain",
                   "plain",
                   Local::ExtentOutside,
                   {},
                   true,
                   "report-3.txt"});
    out.push_back({"extent sent onto another file",
                   "volumes/plain",
                   "plain",
                   Local::ExtentOverlap,
                   {},
                   true,
                   "report-4.txt"});
    out.push_back({"primary header's extents file over the catalog", "volumes/plain", "plain",
                   Local::ExtentsFileOverCatalog});
    out.push_back({"primary header's allocation file moved onto a file's blocks",
                   "volumes/plain",
                   "plain",
                   Local::AllocationFileOverFile,
                   {},
                   false,
                   {},
                   {"Photos/2013/Summer/beach.raw"}});
    out.push_back({"both headers' allocation file moved onto a file's blocks",
                   "volumes/plain",
                   "plain",
                   Local::AllocationFileOverFileBoth,
                   {},
                   false,
                   {},
                   {},
                   true});
    out.push_back({"primary header's third catalog extent moved onto files", "volumes/fragcat", "fragcat",
                   Local::CatalogExtentMoved});
    out.push_back({"file records with implausible IDs",
                   "volumes/plain",
                   "plain",
                   Local::GarbageFileIds,
                   {},
                   false,
                   {},
                   {"Documents/report-3.txt", "Photos/2013/Summer/beach.raw"}});
    out.push_back({"a record's key naming a folder that does not exist, its thread the right one",
                   "volumes/plain",
                   "plain",
                   Local::KeyParentGone,
                   {},
                   false,
                   {},
                   {"Documents/report-5.txt"}});
    out.push_back({"the journal files' records lost", "volumes/journaled", "journaled", Local::JournalRecordsLost});
    out.push_back({"the journal info block's record with noise in its forks", "volumes/journaled", "journaled",
                   Local::JournalInfoForksHit});
    out.push_back({"an MBR partition said to run into the extended one, its catalog header node zeroed",
                   "disks/disk-mbr",
                   "plain",
                   Local::PartitionOverNext,
                   {},
                   false,
                   {},
                   {},
                   true});
    out.push_back({"4096-byte sectors",
                   "damaged/plain-catalog-header-node",
                   "plain",
                   Local::None,
                   {"--sector-size", "4096"},
                   true});
    return out;
}

// A file record of the plain volume by name (its catalog is one extent), and the volume's header.
qint64 fileRecord(const QByteArray &img, const QString &name) {
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
    const quint32 n = hfs::be16(img.constData() + cat + 32);
    for (qint64 k = 1; k * n < qint64(h.catalogFile.extents[0].blockCount) * h.blockSize; ++k) {
        const char *node = img.constData() + cat + k * n;
        if (int8_t(node[8]) != -1)
            continue;
        for (quint32 i = 0; i < hfs::be16(node + 10); ++i) {
            const quint32 off = hfs::be16(node + n - 2 - 2 * i);
            QString key;
            for (quint32 c = 0; c < hfs::be16(node + off + 6); ++c)
                key.append(QChar(hfs::be16(node + off + 8 + 2 * c)));
            if (key == name && hfs::be16(node + off + 2 + hfs::be16(node + off)) == 2)
                return cat + k * n + off;
        }
    }
    return -1;
}

bool damageLocally(QByteArray &img, Local what) {
    if (what == Local::None)
        return true;
    if (what == Local::PartitionOverNext) { // MBR entry 2 grown 4096 sectors into the extended partition
        char *count = img.data() + 446 + 16 + 12;
        qToLittleEndian<quint32>(qFromLittleEndian<quint32>(count) + 4096, count);
        what = Local::CatalogHeaderNode;
    }
    if (what == Local::CatalogHeaderNode) {
        const e2e::Placement at = e2e::placementOf(img);
        const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + at.offset + 1024);
        const qint64 node = at.offset + qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
        if (h.blockSize < 512 || node + 512 > img.size())
            return true; // no catalog where the header says: the case stands as it is
        const quint32 size = hfs::be16(img.constData() + node + 32);
        img.replace(node, 512, QByteArray(512, '\0'));
        if (size > 512 && size <= 32768 && node + size <= img.size())
            img.replace(node, size, QByteArray(int(size), '\0'));
        return true;
    }
    const auto h = hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(img.constData()) + 1024);
    if (what == Local::ExtentsFileOverCatalog) { // in the primary header only
        hfs::put32(img.data() + 1024 + 192 + 16, h.catalogFile.extents[0].startBlock);
        return true;
    }
    if (what == Local::CatalogExtentMoved) { // in the primary header only
        hfs::put32(img.data() + 1024 + 272 + 16 + 2 * 8, h.catalogFile.extents[2].startBlock - 20);
        return true;
    }
    const qint64 beach = fileRecord(img, "beach.raw");
    auto extent0 = [&](qint64 rec) { return rec + 2 + hfs::be16(img.constData() + rec) + 88 + 16; };
    if (beach < 0)
        return false;
    if (what == Local::AllocationFileOverFile || what == Local::AllocationFileOverFileBoth) {
        const quint32 onto = hfs::be32(img.constData() + extent0(beach)) + 7;
        hfs::put32(img.data() + 1024 + 112 + 16, onto);
        if (what == Local::AllocationFileOverFileBoth)
            hfs::put32(img.data() + img.size() - 1024 + 112 + 16, onto);
        return true;
    }
    if (what == Local::JournalRecordsLost) { // the leaf that holds ".journal" zeroed
        const QByteArray name = QByteArray("\0.\0j\0o\0u\0r\0n\0a\0l", 16);
        const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
        const quint32 n = hfs::be16(img.constData() + cat + 32);
        const qint64 at = img.indexOf(name, cat);
        if (at < 0 || n < 512)
            return false;
        const qint64 node = cat + (at - cat) / n * n;
        img.replace(node, n, QByteArray(int(n), '\0'));
        return true;
    }
    if (what == Local::JournalInfoForksHit) { // a resource fork size, another start block
        const qint64 rec = fileRecord(img, ".journal_info_block");
        if (rec < 0)
            return false;
        const qint64 data = rec + 2 + hfs::be16(img.constData() + rec);
        hfs::put32(img.data() + data + 168 + 4, 0x3000);
        hfs::put32(img.data() + data + 88 + 16, hfs::be32(img.constData() + data + 88 + 16) + 3);
        const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
        img.replace(cat, hfs::be16(img.constData() + cat + 32), QByteArray(hfs::be16(img.constData() + cat + 32), '\0'));
        return true;
    }
    if (what == Local::KeyParentGone) {
        const qint64 rec = fileRecord(img, "report-5.txt");
        if (rec < 0)
            return false;
        hfs::put32(img.data() + rec + 2, 4000); // no such folder
        return true;
    }
    const qint64 victim = fileRecord(img, what == Local::ExtentOutside ? "report-3.txt" : "report-4.txt");
    if (victim < 0)
        return false;
    auto cnid = [&](qint64 rec) { return img.data() + rec + 2 + hfs::be16(img.constData() + rec) + 8; };
    if (what == Local::GarbageFileIds) {
        hfs::put32(cnid(victim), 0xFFFFFFFFu);
        hfs::put32(cnid(beach), 0x9ABCDEF0u);
    } else if (what == Local::ExtentOutside) // a high bit of the start block flipped
        hfs::put32(img.data() + extent0(victim), hfs::be32(img.constData() + extent0(victim)) | 0x40000000);
    else // the start block now inside beach.raw's blocks
        hfs::put32(img.data() + extent0(victim), hfs::be32(img.constData() + extent0(beach)) + 7);
    const qint64 cat = qint64(h.catalogFile.extents[0].startBlock) * h.blockSize;
    const quint32 n = hfs::be16(img.constData() + cat + 32);
    img.replace(cat, n, QByteArray(int(n), '\0'));
    return true;
}

} // namespace

class TestE2eSoundness : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void repaired_data();
    void repaired();
    void recordRulesJudgeTheRuleImages_data();
    void recordRulesJudgeTheRuleImages();

  private:
    QTemporaryDir m_dir;
    std::map<QString, e2e::Judged> m_results;
    std::set<QString> m_refused, m_either;
};

void TestE2eSoundness::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(QFileInfo(e2e::repairImageProgram()).isExecutable(), "repair-image is not built");
    const std::vector<Case> all = cases();
    std::map<QString, e2e::Healthy> healthy;
    for (const Case &c : all) {
        if (!healthy.count(c.base)) {
            healthy[c.base] = e2e::loadHealthy(c.base, m_dir.path() + "/healthy");
            QVERIFY2(healthy[c.base].listing.ok && !healthy[c.base].manifest.isEmpty(), qPrintable(c.base));
        }
    }
    int index = 0;
    std::vector<std::function<void()>> jobs;
    for (const Case &c : all) {
        const QString dir = m_dir.path() + QString("/case%1").arg(index++);
        QDir().mkpath(dir);
        e2e::Judged &out = m_results[c.name];
        if (c.refused)
            m_refused.insert(c.name);
        if (c.either)
            m_either.insert(c.name);
        const e2e::Healthy &h = healthy[c.base];
        jobs.push_back([c, dir, &out, &h] {
            const QString image = testfix::decompressImage(c.fixture, dir);
            QByteArray damaged = e2e::readBytes(image);
            if (image.isEmpty() || !damageLocally(damaged, c.local) || !e2e::writeBytes(image, damaged)) {
                out.error = "can't prepare the image";
                return;
            }
            out = e2e::repairAndJudge(image, damaged, h, c.args, c.vm);
            // A cut file: its valid part in the lost-data folder, nowhere else.
            if (!c.cutFile.isEmpty() && out.error.isEmpty()) {
                const auto listing = testfix::listHfsVolume(image);
                bool lost = false;
                for (const QString &p : listing.files.keys())
                    lost = lost || (p.startsWith("LostData-") && p.endsWith("/" + c.cutFile));
                if (!lost || listing.files.contains("Documents/" + c.cutFile))
                    out.error = c.cutFile + " is not in the lost-data folder alone";
            }
            if (!c.kept.isEmpty() && out.error.isEmpty()) {
                const auto listing = testfix::listHfsVolume(image);
                for (const QString &p : c.kept)
                    if (!listing.files.contains(p) || listing.files[p].sha256 != h.manifest.value(p).sha256)
                        out.error += p + " is not back at its path with its content. ";
                const QByteArray after = e2e::readBytes(image);
                const auto vh =
                    hfs::readVolumeHeader(reinterpret_cast<const uint8_t *>(after.constData()) + 1024);
                if (vh.nextCatalogID >= 0x10000)
                    out.error += QString("next CNID %1").arg(vh.nextCatalogID);
            }
        });
    }
    e2e::runAll(jobs, 4);
}

void TestE2eSoundness::repaired_data() {
    QTest::addColumn<QString>("name");
    for (const Case &c : cases())
        QTest::newRow(qPrintable(c.fixture.section('/', 0, 0) + ": " + c.name)) << c.name;
}

void TestE2eSoundness::repaired() {
    QFETCH(QString, name);
    const e2e::Judged &j = m_results[name];
    if (m_refused.count(name) || (m_either.count(name) && !e2e::succeeded(j.run.outcome))) {
        QVERIFY2(j.error.isEmpty(), qPrintable(j.error));
        QVERIFY2(j.run.outcome == "Failed" || j.run.outcome == "NotRepaired",
                 qPrintable(j.run.outcome + ": " + j.run.output.right(1500)));
        QVERIFY2(j.untouched, "the volume was changed");
        return;
    }
    e2e::Judged judged = j;
    if (m_either.count(name)) {
        // A file whose record the edit altered can't be held to its content.
        judged.files.wrong.erase(std::remove_if(judged.files.wrong.begin(), judged.files.wrong.end(),
                                                [&](const QString &p) { return !j.mustHave.contains(p); }),
                                 judged.files.wrong.end());
    }
    const QString faults = e2e::successFaults(judged);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    qInfo("%s: %s, %d files back (%d required)%s", qPrintable(name), qPrintable(j.run.outcome),
          j.files.present, int(j.mustHave.size()), j.vmRun && !j.vm.available ? ", no VM here" : "");
}

void TestE2eSoundness::recordRulesJudgeTheRuleImages_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("fault"); // empty: none
    const QStringList sound{"volumes/plain", "volumes/casesens", "volumes/journaled", "rules/leopard-ok",
                            "rules/file-mode-zero", "rules/enc-48", "rules/name-nul", "rules/hardlink-prev-bad",
                            "rules/bitmap-tail-bits", "rules/folder-flags-0x80"};
    for (const QString &f : sound)
        QTest::newRow(qPrintable(f)) << f << QString();
    const QList<QPair<QString, QString>> faulty{
        {"file-mode-whiteout", "Invalid BSD file type"},
        {"folder-mode-regular", "Invalid BSD file type"},
        {"file-mode-dir", "Invalid BSD file type"},
        {"folder-flags-locked", "Reserved fields"},
        {"folder-flags-thread", "Reserved fields"},
        {"folder-chainflag", "link-chain flag"},
        {"file-linkchain-flag", "hard link chain flag"},
        {"enc-0x81", "encodings"},
        {"enc-1-folder", "encodings"},
        {"name-dot-2", "Illegal name"},
        {"name-decomp-order", "Illegal name"},
        {"name-decomp-old", "Illegal name"},
        {"hardlink-date", "Bad hard link creation date"},
        {"hardlink-has-data", "data extents"},
        {"inode-firstlink-bad", "Incorrect flags for file inode"},
        {"prelink-count-1", "hard links"},
        {"prelink-owner", "hard links"},
        {"prelink-ref-bad", "hard links"},
        {"leopard-prev-bad", "hard links"},
        {"leopard-first-bad", "hard links"},
        {"leopard-link-noflag", "hard links"},
        {"leopard-count", "hard links"},
        {"bt-unused-node-dirty", "Unused node is not erased"},
        {"ext-unused-dirty", "Unused node is not erased"},
        {"attr-unused-dirty", "Unused node is not erased"},
    };
    for (const auto &[name, fault] : faulty)
        QTest::newRow(qPrintable(name)) << "rules/" + name << fault;
}

// The record rules the repaired volumes are judged by find what the system's verifier finds on
// the images of those rules, and nothing on sound volumes and on what it lets pass.
void TestE2eSoundness::recordRulesJudgeTheRuleImages() {
    QFETCH(QString, fixture);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const QString image = testfix::decompressImage(fixture, dir.path());
    QVERIFY(!image.isEmpty());
    const QStringList found = testfix::recordRuleFaults(image);
    if (fault.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found.join("; ")));
    else
        QVERIFY2(found.join("; ").contains(fault), qPrintable(found.join("; ")));
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eSoundness)
#include "tst_e2e_soundness.moc"
