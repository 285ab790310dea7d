// Whole repairs through build/bin/repair-image of every HFS+ image in fixtures/damaged and
// fixtures/defects, and of volumes damaged here the way a failing disk damages records (extents
// that a bit flip sent outside the volume or onto another file's blocks), also on a disk of
// 4096-byte sectors. Each run must end with a volume the stand-in verifier finds OK, every file
// whose records survived back with its content, nothing written outside the volume's own
// structures and nothing left for a second run; a file that had to be cut is in the lost-data
// folder. Some runs are also read by the Linux driver in a VM.
// The cases run side by side in initTestCase; the test functions judge their results.
#include "SoundnessSupport.h"

#include <QStandardPaths>
#include <QTemporaryDir>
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
    GarbageFileIds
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

  private:
    QTemporaryDir m_dir;
    std::map<QString, e2e::Judged> m_results;
    std::set<QString> m_refused;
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
    if (m_refused.count(name)) {
        QVERIFY2(j.error.isEmpty(), qPrintable(j.error));
        QVERIFY2(j.run.outcome == "Failed" || j.run.outcome == "NotRepaired",
                 qPrintable(j.run.outcome + ": " + j.run.output.right(1500)));
        QVERIFY2(j.untouched, "the volume was changed");
        return;
    }
    const QString faults = e2e::successFaults(j);
    QVERIFY2(faults.isEmpty(), qPrintable(faults));
    qInfo("%s: %s, %d files back (%d required)%s", qPrintable(name), qPrintable(j.run.outcome),
          j.files.present, int(j.mustHave.size()), j.vmRun && !j.vm.available ? ", no VM here" : "");
}

KESTRUNE_READER_GUILESS_MAIN(TestE2eSoundness)
#include "tst_e2e_soundness.moc"
