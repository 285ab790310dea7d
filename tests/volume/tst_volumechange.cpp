// The journal switched in place on real volumes (the fixtures, made by the reference formatter,
// one of them with its catalog in extents overflow records): the volume verifies after each step,
// the journal files come and go, and nothing else on the volume changes. A refusal or a failed
// write leaves every byte as it was.
#include "CatalogRecords.h"
#include "HfsTestReader.h"
#include "JournalSwitch.h"
#include "TestFixtures.h"
#include "VolumeBackup.h"
#include "VolumeFile.h"
#include "VolumeReader.h"
#include "VolumeTestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace hfswriter;

namespace {

// The volume is opened afresh on each call, so the answer comes from the header now in the image
// and not from anything a switch still holds. A volume that can't be opened gives false too, so
// false alone doesn't prove that the journal is off.
bool journaled(const VolumeTarget &t) {
    VolumeReader r;
    return r.open(t, nullptr) && (r.header().attributes & hfs::kHFSVolumeJournaledMask);
}

// The root's journal files as the catalog holds them: name -> (Finder flags, data blocks).
QMap<QString, QPair<quint16, quint32>> journalFiles(const VolumeTarget &t) {
    QMap<QString, QPair<quint16, quint32>> out;
    // A volume or catalog that can't be read gives an empty map, the same answer as a volume
    // without journal files.
    VolumeReader r;
    std::vector<QByteArray> records;
    if (!r.open(t, nullptr) || !r.leafRecords(hfs::kHFSCatalogFileID, &records, nullptr, nullptr))
        return out;
    for (const QByteArray &rec : records) {
        CatalogEntry e;
        // The parent test keeps out a file of such a name deeper in the tree, and the prefix takes
        // in both .journal and .journal_info_block. The Finder flags follow the four-byte type and
        // creator, hence info + 8; the block count follows the fork's eight-byte size and
        // four-byte clump size, hence dataFork + 12.
        if (parseCatalogRecord(reinterpret_cast<const uint8_t *>(rec.constData()), size_t(rec.size()), &e) &&
            !e.folder && e.parent == hfs::kHFSRootFolderID &&
            QString::fromStdU16String(e.name).startsWith(".journal"))
            out[QString::fromStdU16String(e.name)] = {hfs::be16(e.info + 8), hfs::be32(e.dataFork + 12)};
    }
    return out;
}

// Every file but the journal's, with its content, by the test-only reader.
QMap<QString, testfix::ManifestEntry> userFiles(const QString &image, quint64 offset = 0) {
    // The two journal files come and go with the switch, so they are taken out before lists from
    // both sides of it are compared. The offset is needed for a volume that starts inside its
    // image, as in the wrapped fixture.
    QMap<QString, testfix::ManifestEntry> files = testfix::listHfsVolume(image, qint64(offset)).files;
    files.remove(QStringLiteral(".journal"));
    files.remove(QStringLiteral(".journal_info_block"));
    return files;
}

// Gives 0 for a volume that can't be opened as well as for a full one; switchOffAndOn uses the
// difference between two calls.
quint32 freeBlocks(const VolumeTarget &t) {
    VolumeReader r;
    return r.open(t, nullptr) ? r.header().freeBlocks : 0;
}

} // namespace

// The tests share one temporary folder and, through m_options, one backup folder. A switch first
// looks there for backups of its volume, and most tests end by requiring the folder to be empty,
// so a test that leaves a backup behind can disturb those after it.
class TstVolumeChange : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    JournalOptions m_options;

    // Each fixture gets a folder of its own: "volumes/plain" goes to "volumes-plain" under the
    // temporary folder. The image is decompressed on each call, since the tests change it. Callers
    // take an empty path as failure.
    QString fixture(const QString &rel) {
        const QString sub = m_dir.path() + "/" + QString(rel).replace('/', '-');
        QDir().mkpath(sub);
        return testfix::decompressImage(rel, sub);
    }

  private slots:
    // Qt Test runs this before the other tests. Test mode moves the standard paths away from the
    // user's own, and the backup folder is made here because the later tests count and write files
    // in it.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        m_options.backupDir = m_dir.path() + "/backup";
        QDir().mkpath(m_options.backupDir);
    }

    // The ends of these names steer the test: "/journaled" makes it start by disabling, and
    // "wrapped" makes it look for the embedded volume. A renamed fixture must keep its ending.
    void switchOffAndOn_data() {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("plain") << "volumes/plain";
        QTest::newRow("case-sensitive") << "volumes/casesens";
        QTest::newRow("catalog in overflow extents") << "volumes/fragcat";
        QTest::newRow("journaled") << "volumes/journaled";
        QTest::newRow("wrapped") << "volumes/wrapped";
    }
    // Switches the journal away from the fixture's state and then back, with the same checks after
    // both steps: the verifier, the header's journal bit, the journal files in the catalog, the
    // user's files and a repeated request.
    void switchOffAndOn() {
        QFETCH(QString, fixture);
        const QString image = this->fixture(fixture);
        QVERIFY(!image.isEmpty());
        VolumeTarget target{image, 0, 0};
        if (fixture.endsWith("wrapped")) {
            // The HFS Plus volume embedded in its wrapper.
            QFile f(image);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The wrapper's master directory block lies 1024 bytes in. It gives the allocation
            // block size at 20, the first block's place in 512-byte sectors at 28, and the
            // embedded volume's start and length in blocks at 126 and 128. With 4096-byte blocks
            // from sector 16 and a start of 10, the offset is 16 * 512 + 10 * 4096 = 49152.
            f.seek(1024);
            const QByteArray mdb = f.read(162);
            const quint64 bs = hfs::be32(mdb.constData() + 20);
            target.offset =
                quint64(hfs::be16(mdb.constData() + 28)) * 512 + hfs::be16(mdb.constData() + 126) * bs;
            target.length = hfs::be16(mdb.constData() + 128) * bs;
        }
        // The verifier is given the whole image, also when the target covers just the embedded
        // volume, so damage to the wrapper's side can show as well.
        auto state = [&](const char *step) {
            const hfscheck::CheckReport r = e2e::verify(image);
            QVERIFY2(r.verdict == hfscheck::Verdict::Ok,
                     qPrintable(QString("%1: %2").arg(step, e2e::messages(r))));
        };
        // Taken once before the first switch, so the second round is also compared with the
        // untouched fixture.
        const auto files = userFiles(image, target.offset);
        QVERIFY(!files.isEmpty());
        const bool startsJournaled = fixture.endsWith("/journaled");
        QString error;
        // A plain fixture gives {true, false}, enabling and then disabling; the journaled one
        // gives {false, true}. Either way both directions run and the volume ends in the state it
        // began in.
        for (bool enable : {!startsJournaled, startsJournaled}) {
            const quint32 before = freeBlocks(target);
            const JournalStatus s =
                enable ? enableJournal(target, m_options, &error) : disableJournal(target, m_options, &error);
            QVERIFY2(s == JournalStatus::Changed, qPrintable(error));
            state(enable ? "enabled" : "disabled");
            QCOMPARE(journaled(target), enable);
            const auto jf = journalFiles(target);
            if (enable) {
                // QMap keeps its keys sorted, so the two names can be compared as an ordered list.
                QCOMPARE(jf.keys(), QStringList({".journal", ".journal_info_block"}));
                for (const auto &f : jf) // hidden and name-locked
                    QCOMPARE(f.first, quint16(kIsInvisible | kNameLocked));
                // The journal's own blocks and one for the info block are gone, and nothing else:
                // from 5000 free blocks a journal of 128 leaves 4871. A switch that made the
                // catalog grow would fail here.
                QCOMPARE(freeBlocks(target), before - jf[".journal"].second - 1);
            } else {
                QVERIFY(jf.isEmpty());
            }
            QVERIFY(testfix::compareManifests(files, userFiles(image, target.offset)).isEmpty());
            // Asked again: nothing to do.
            const JournalStatus again =
                enable ? enableJournal(target, m_options, &error) : disableJournal(target, m_options, &error);
            QVERIFY(again == JournalStatus::AlreadySo);
        }
        // A switch that went through must have removed the backup it made of the old bytes.
        QVERIFY(QDir(m_options.backupDir).isEmpty());
    }

    // Refused changes and failed writes leave the volume as it was, byte for byte.
    void volumeKeptWhole_data() {
        QTest::addColumn<QString>("fixture");
        // "fill", "dirty journal", "fail write N", "tear write N" (its first sector written, then
        // it fails), "user file|folder NAME"
        QTest::addColumn<QString>("prepare");
        // The status travels as an int and is cast back for the comparison, so JournalStatus needs
        // no metatype of its own.
        QTest::addColumn<int>("status");
        QTest::newRow("no room for the journal") << "volumes/plain"
                                                 << "fill" << int(JournalStatus::NoSpace);
        QTest::newRow("journal not replayed") << "volumes/journaled"
                                              << "dirty journal" << int(JournalStatus::NotEmpty);
        QTest::newRow("a user file by the journal's name")
            << "volumes/plain"
            << "user file .journal" << int(JournalStatus::NameTaken);
        QTest::newRow("the journal's name in another case")
            << "volumes/plain"
            << "user file .Journal" << int(JournalStatus::NameTaken);
        QTest::newRow("a folder by the info block's name")
            << "volumes/plain"
            << "user folder .JOURNAL_INFO_BLOCK" << int(JournalStatus::NameTaken);
        QTest::newRow("first write fails") << "volumes/plain"
                                           << "fail write 1" << int(JournalStatus::Failed);
        QTest::newRow("a middle write fails") << "volumes/plain"
                                              << "fail write 3" << int(JournalStatus::Failed);
        // The numbers count writes within the switch. Should enabling come to need fewer than six,
        // the fault would not strike and this row would fail; should it need more, the row would
        // still pass but no longer cover the last write, so the number must follow the code.
        QTest::newRow("the last write fails") << "volumes/plain"
                                              << "fail write 6" << int(JournalStatus::Failed);
        QTest::newRow("first write torn") << "volumes/plain"
                                          << "tear write 1" << int(JournalStatus::Failed);
        QTest::newRow("a middle write torn") << "volumes/plain"
                                             << "tear write 3" << int(JournalStatus::Failed);
        QTest::newRow("the last write torn") << "volumes/plain"
                                             << "tear write 6" << int(JournalStatus::Failed);
        QTest::newRow("disabling: a middle write torn") << "volumes/journaled"
                                                        << "tear write 3" << int(JournalStatus::Failed);
    }
    // Prepares the image, takes its hash, asks for a switch that can't succeed and compares the
    // hash again. The expected status tells the refusals apart from a write that failed, and in
    // both cases the backup folder must end up empty.
    void volumeKeptWhole() {
        QFETCH(QString, fixture);
        QFETCH(QString, prepare);
        QFETCH(int, status);
        const QString image = this->fixture(fixture);
        QVERIFY(!image.isEmpty());
        const VolumeTarget target{image, 0, 0};
        if (prepare == "fill" || prepare.startsWith("user ")) {
            // The volume rewritten with one item beside its root: a file that takes all but a few
            // blocks of the volume, or a user's item by a journal file's name.
            VolumeTree vt;
            QString error;
            QVERIFY(readVolumeTree({image, 0, 0}, &vt, &error));
            WriteResult empty;
            // Formatting the volume empty first tells how many blocks are free once its own
            // structures are in place; the filler's size is worked out from that before
            // writeVolume makes the final volume.
            QVERIFY2(formatVolume({image, 0, 0}, vt.format, &error, &empty), qPrintable(error));
            Tree tree;
            tree.items.push_back(vt.tree.items[0]);
            TreeItem item;
            item.mode = 0644;
            if (prepare == "fill") {
                item.name = "filler";
                // Leaves at most 40 blocks, too few for a journal. With 5000 free blocks of 4096
                // bytes the filler takes 4960 * 4096 = 20316160 bytes.
                item.size = quint64(empty.freeBlocks - 40) * vt.format.blockSize;
            } else {
                // "user file .Journal" splits at its spaces: part 1 is the kind and part 2 the
                // name, kept in its own case because the error must quote it that way.
                item.name = prepare.section(' ', 2);
                item.kind = prepare.section(' ', 1, 1) == "folder" ? TreeItem::Folder : TreeItem::File;
                item.size = item.kind == TreeItem::File ? 5 : 0;
            }
            tree.items.push_back(item);
            class Zeros : public DataSource {
              public:
                bool read(uint32_t, uint64_t, char *buf, size_t len, QString *) override {
                    memset(buf, 0, len);
                    return true;
                }
            } zeros;
            QVERIFY2(writeVolume({image, 0, 0}, vt.format, tree, &zeros, WriteOptions(), &error),
                     qPrintable(error));
        } else if (prepare == "dirty journal") {
            VolumeReader r;
            QVERIFY(r.open({image, 0, 0}, nullptr));
            QByteArray jib(180, '\0');
            // The info block holds four bytes of flags and a 32-byte device signature before the
            // journal's offset at 36 and its size at 44, both big-endian.
            QVERIFY(r.file().read(quint64(r.header().journalInfoBlock) * r.blockSize(), jib.data(), 180));
            const quint64 at = hfs::be64(jib.constData() + 36), size = hfs::be64(jib.constData() + 44);
            QByteArray h = emptyJournalHeader(size, 512);
            // The end of the journal's used range is at byte 16 and its start at byte 8. A journal
            // is empty when they are equal, so moving the end alone makes it look as if it held a
            // transaction.
            qToLittleEndian<quint64>(4608, h.data() + 16); // a transaction not yet replayed
            // The file closes at the end of this block, which flushes its buffered writes before
            // the image is hashed below.
            QFile f(image);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(qint64(quint64(r.header().journalInfoBlock) * r.blockSize()));
            f.write(QByteArray::fromHex("00000001")); // initialised, in the file system
            f.seek(qint64(at));
            f.write(h);
        }
        // Hashed after the preparation, so what the preparation changed doesn't count as a change
        // made by the switch.
        const QString before = voltest::sha256Of(image);
        // "tear write 3" lets 512 bytes of the third write through before it fails, while "fail
        // write 3" lets none through. The false limits the fault to that one write, so the switch
        // can still put the old bytes back.
        if (prepare.contains(" write "))
            hfs::setWriteFault(prepare.section(' ', 2).toInt(), false, prepare.startsWith("tear") ? 512 : 0);
        QString error;
        const JournalStatus s = fixture.endsWith("/journaled")
                                    ? disableJournal({image, 0, 0}, m_options, &error)
                                    : enableJournal({image, 0, 0}, m_options, &error);
        // The fault is global to the process and must be cleared before any check can end the
        // test, or it would reach into the following rows.
        hfs::setWriteFault(0);
        QCOMPARE(int(s), status);
        QVERIFY(!error.isEmpty());
        if (prepare.startsWith("user "))
            QVERIFY2(error.contains('"' + prepare.section(' ', 2) + '"'), qPrintable(error));
        QCOMPARE(voltest::sha256Of(image), before);
        QVERIFY(QDir(m_options.backupDir).isEmpty());
    }

    // A switch cut short midway (writes fail from the third on, so the old bytes can't be put back
    // either, as when the process dies) leaves its backup; the next switch puts it back first.
    void interruptedSwitchPutBack_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("next");
        QTest::addColumn<int>("status");
        QTest::newRow("enable cut short, enable again") << "volumes/plain"
                                                        << "enable" << int(JournalStatus::Changed);
        QTest::newRow("enable cut short, then disable") << "volumes/plain"
                                                        << "disable" << int(JournalStatus::AlreadySo);
        QTest::newRow("disable cut short, disable again") << "volumes/journaled"
                                                          << "disable" << int(JournalStatus::Changed);
    }
    // The first switch fails partway and can't undo itself, which leaves a half-changed image and
    // one backup. The second, with writes working again, must restore the old bytes before it
    // decides whether there is anything to do.
    void interruptedSwitchPutBack() {
        QFETCH(QString, fixture);
        QFETCH(QString, next);
        QFETCH(int, status);
        const QString image = this->fixture(fixture);
        QVERIFY(!image.isEmpty());
        const VolumeTarget target{image, 0, 0};
        const auto files = userFiles(image);
        const QString before = voltest::sha256Of(image);
        const bool journaledBefore = fixture.endsWith("/journaled");
        QString error;
        // The true makes the third write and those after it fail, so the attempt to put the old
        // bytes back fails too.
        hfs::setWriteFault(3, true);
        const JournalStatus cut = journaledBefore ? disableJournal(target, m_options, &error)
                                                  : enableJournal(target, m_options, &error);
        hfs::setWriteFault(0);
        QCOMPARE(int(cut), int(JournalStatus::Failed));
        QVERIFY2(error.contains("saved in"), qPrintable(error));
        QCOMPARE(QDir(m_options.backupDir).entryList(QDir::Files).size(), 1);
        QVERIFY(voltest::sha256Of(image) != before); // half changed

        const JournalStatus s = next == "enable" ? enableJournal(target, m_options, &error)
                                                 : disableJournal(target, m_options, &error);
        QVERIFY2(int(s) == status, qPrintable(error));
        QVERIFY(QDir(m_options.backupDir).isEmpty());
        // After an enable cut short, the restored volume has no journal, so disabling finds
        // nothing to change and the image must equal the original byte for byte. In the other rows
        // the second switch changes the volume, so its bytes may differ.
        if (s == JournalStatus::AlreadySo)
            QCOMPARE(voltest::sha256Of(image), before);
        QCOMPARE(journaled(target), next == "enable");
        const hfscheck::CheckReport r = e2e::verify(image);
        QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
        QVERIFY(testfix::compareManifests(files, userFiles(image)).isEmpty());
    }

    // Backups that are not this volume's, or were cut short before they named it, are left alone;
    // one cut short after naming it was written before anything of its change, and goes.
    void foreignAndPartialBackups() {
        const QString image = fixture("volumes/plain");
        const QString other = m_dir.path() + "/other.img";
        QVERIFY(QFile::copy(image, other));
        const QString before = voltest::sha256Of(image);
        QString path, error;
        // The piece covers bytes 1024 to 1535, where the volume header lies. Restoring it by
        // mistake would change the image's hash at once.
        std::vector<BackupPiece> pieces{{1024, QByteArray(512, 'x')}};
        QVERIFY(saveVolumeBackup(m_options.backupDir, {other, 0, 0}, pieces, &path, &error));
        const QString foreign = path;
        QVERIFY(saveVolumeBackup(m_options.backupDir, {image, 0, 0}, pieces, &path, &error));
        QVERIFY(QFile::resize(path, QFileInfo(path).size() - 1)); // its last piece cut short
        const QString partial = path;
        QFile headless(m_options.backupDir + "/VolumeBackup-headless");
        QVERIFY(headless.open(QIODevice::WriteOnly));
        // The text stops in the middle of the path, with nothing to end it, so no volume can be
        // matched to this backup.
        headless.write("KZTVOLUMEBACKUP2\n/some");
        headless.close();
        QStringList restored;
        QVERIFY2(restoreVolumeBackups(image, m_options.backupDir, &restored, &error), qPrintable(error));
        QVERIFY(restored.isEmpty());
        QCOMPARE(voltest::sha256Of(image), before);
        // The partial backup names this image, so it may be deleted; the other two can't be
        // claimed for it and must stay.
        QVERIFY(QFile::exists(foreign) && QFile::exists(headless.fileName()) && !QFile::exists(partial));
        // The other volume's is put back when that volume is used.
        QVERIFY(restoreVolumeBackups(other, m_options.backupDir, &restored, &error));
        QCOMPARE(restored, QStringList{foreign});
        QFile f(other);
        QVERIFY(f.open(QIODevice::ReadOnly) && f.seek(1024));
        QCOMPARE(f.read(512), QByteArray(512, 'x'));
        // No restore removes this one, so the test does, leaving the backup folder empty for any
        // test run after it.
        QVERIFY(QFile::remove(headless.fileName()));
    }
};

QTEST_GUILESS_MAIN(TstVolumeChange)
#include "tst_volumechange.moc"
