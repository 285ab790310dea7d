// The stand-in tools on the volume writer, run as the program runs them, on host roots of their
// own: hdiutil create, attach (the volume's tree in its mount folder) and detach (the folder's
// tree back into the image, the blessed folder in the header); newfs_hfs; and diskutil
// enablejournal then disablejournal on every volume of the demo host, judged by the verifier and
// the Linux driver.
#include "HfsTestReader.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "HostTree.h"
#include "JournalSwitch.h"
#include "MountedVolume.h"
#include "SafeTempDir.h"
#include "TestFixtures.h"
#include "VolumeFile.h"
#include "VolumeReader.h"
#include "VolumeTestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hfswriter;

namespace {

using Run = testfix::ToolRun;

// Formats and whole-image detaches may take minutes on a loaded machine.
Run tool(const QString &root, const QString &name, const QStringList &args) {
    return testfix::runStandInTool(name, args, root, 300000);
}

// Gives the permission bits with setuid, setgid and sticky (07777). A path that can't be read
// gives 0, so comparing it with 0600 fails instead of stopping at a missing file.
uint modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Looks through the lines of "diskutil info" for the label and returns what follows column 29, so
// it depends on the fixed column layout of that output.
QString personality(const QString &root, const QString &volume) {
    for (const QString &l : tool(root, "diskutil", {"info", volume}).out.split('\n'))
        if (l.contains("File System Personality:"))
            return l.mid(29);
    // A null string means that no line carried the label.
    return QString();
}

// Formats a new volume in `image` and mounts it as a folder (in this process) at
// "/Volumes/<volume name>" as `bsd`.
bool mountNewVolume(const QString &image, const FormatOptions &format, const QString &bsd) {
    // The file must exist before it is formatted, and the folder before it is mounted on, so the
    // || chain stops at the first step that fails. The image holds a bare volume from byte 0, 8 <<
    // 20 = 8388608 bytes long, with no partition map.
    QString error;
    const QString mountPoint = "/Volumes/" + format.volumeName;
    if (!voltest::sparseFile(image, 8 << 20) || !formatVolume({image, 0, 0}, format, &error) ||
        !QDir().mkpath(kplatform::hostPath(mountPoint)) ||
        !mountAsFolder(bsd, {image, 0, 0}, mountPoint, nullptr, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

} // namespace

// QtTest runs the slots in the order they are declared, and they share m_dir, m_root and the demo
// host. Slots that mount disk9s1 must leave no mount record for it, or the next mount under that
// name meets the old one. The last slot needs the demo host that journalOnDemoVolumes builds.
class TstVolumeTools : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root; // a host root with no disks

  private slots:
    // Runs once, before every other slot and before their data functions.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        m_root = m_dir.path() + "/host";
        QDir().mkpath(m_root + "/img");
        QDir().mkpath(m_root + "/Volumes");
        // The tests also call the library in this process (mountNewVolume, writeBackMount,
        // hostPath), so it needs the same root as the tools it starts.
        qputenv("KESTRUNE_HOST_ROOT", m_root.toLocal8Bit());
        // save() is given no path, so it has to come after the root is set in the environment.
        QVERIFY(kplatform::HostDescription().save());
    }

    // Takes one image through its whole life: created, attached, filled, detached, checked in its
    // bytes, attached again and compared, then refused at a detach and at last detached. Each
    // stage works on what the one before left, so the order can't be changed.
    void createAttachFillDetach() {
        const QStringList create = {"create", "-quiet",   "-ov",      "-uid",       "0",  "-gid",
                                    "80",     "-type",    "SPARSE",   "-megabytes", "64", "-fs",
                                    "HFS+J",  "-volname", "Boot DVD", "/img/Boot"};
        const Run made = tool(m_root, "hdiutil", create);
        QCOMPARE(made.code, 0);
        QCOMPARE(made.out, QString());
        const QString image = m_root + "/img/Boot.sparseimage";
        // The file has its full length from the start, 64 << 20 = 67108864 bytes, though its type
        // is SPARSE. The cast comes before the shift so that the shift is done in 64 bits.
        QCOMPARE(QFileInfo(image).size(), qint64(64) << 20);
        QCOMPARE(modeOf(image), 0600u);
        // Not replaced without -ov.
        const Run again = tool(m_root, "hdiutil", QStringList(create).replaceInStrings("-ov", "-quiet"));
        // The swap is made in a copy of the list and leaves -quiet in it twice, so the two runs
        // differ in nothing but -ov. It also shows that -quiet doesn't silence an error.
        QCOMPARE(again.code, 1);
        QVERIFY2(again.err.contains("File exists"), qPrintable(again.err));

        // The attach output names the mount point, as the name lookup reads it.
        const Run attached = tool(m_root, "hdiutil", {"attach", "-owners", "on", "/img/Boot.sparseimage"});
        QCOMPARE(attached.code, 0);
        // MultilineOption lets ^ and $ match at each line, so the volume's line is found whatever
        // else is printed. The first group is the partition's device name, the second the mount
        // point, whose name holds a space.
        const QRegularExpression volumes("^/dev/(disk\\d+s2)\\s+Apple_HFS\\s+(/Volumes/Boot DVD)$",
                                         QRegularExpression::MultilineOption);
        const auto m = volumes.match(attached.out);
        QVERIFY2(m.hasMatch(), qPrintable(attached.out));
        const QString bsd = m.captured(1), mountPoint = m.captured(2);
        const QString folder = kplatform::hostPath(mountPoint);
        // Both start at 1, so the 80 expected below can only come from systemOwner, which has to
        // find the group that was given to create.
        uint32_t uid = 1, gid = 1;
        QVERIFY(kplatform::systemOwner(folder, &uid, &gid));
        QCOMPARE(gid, 80u);

        // Filled as the image scripts fill it.
        QDir().mkpath(folder + "/System/Library/CoreServices");
        QDir().mkpath(folder + "/private/etc");
        QFile boot(folder + "/System/Library/CoreServices/boot.efi");
        QVERIFY(boot.open(QIODevice::WriteOnly));
        // 100000 bytes are 195 sectors of 512 and 160 bytes over, so a length rounded up to whole
        // blocks on the way through the image would change the hash compared later.
        boot.write(QByteArray(100000, 'b'));
        boot.close();
        QFile pw(folder + "/private/etc/master.passwd");
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.write("root:*:0:0::0:0:System Administrator:/var/root:/bin/sh\n");
        pw.close();
        ::chmod(QFile::encodeName(pw.fileName()).constData(), 0600);
        QVERIFY(QFile::link("private/etc", folder + "/etc"));
        // The second name gives master.passwd a link count of 2. The comparison after the next
        // attach covers that count, so a hard link turned into two separate files is noticed.
        QVERIFY(::link(QFile::encodeName(pw.fileName()).constData(),
                       QFile::encodeName(folder + "/private/etc/passwd.link").constData()) == 0);
        QString why;
        // The folder private/etc gets another owner than the file inside it, so an owner taken
        // over from the parent folder would show in the comparison.
        QVERIFY(kplatform::setSystemOwner(folder + "/System", 0, 0, &why));
        QVERIFY(kplatform::setSystemOwner(pw.fileName(), 0, 0, &why));
        QVERIFY(kplatform::setSystemOwner(folder + "/private/etc", 501, 20, &why));
        // These are paths as seen inside the host root, built on mountPoint, not on folder, which
        // is the real path of the same place.
        QVERIFY2(setBlessedFolder(mountPoint, mountPoint + "/System/Library/CoreServices",
                                  mountPoint + "/System/Library/CoreServices/boot.efi", &why),
                 qPrintable(why));
        // Taken after the last change to contents, owners and modes, and before the detach, which
        // removes the folder. Everything read back later is held against this.
        const QMap<QString, voltest::HostItem> filled = voltest::hostItems(folder);

        const Run detached = tool(m_root, "hdiutil", {"detach", "-quiet", mountPoint, "-force"});
        QCOMPARE(detached.code, 0);
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(detached.err));
        // The captured name is that of a partition, while the host description lists whole disks,
        // so the name is cut down to its disk first.
        QVERIFY(!kplatform::HostDescription::load().disk(kplatform::wholeDiskName(bsd)));
        // Detach writes the folder's tree into the image, and the private mode that create gave
        // the file must outlast that.
        QCOMPARE(modeOf(image), 0600u);

        // The volume in the image: sound, journaled still, the blessed folder in its header.
        const VolumeTarget volume{image, 64 * 512, (quint64(64) << 20) - 64 * 512};
        // The volume begins 64 sectors into the file, at 64 * 512 = 32768, and is taken to run to
        // the file's end: 67108864 - 32768 = 67076096 bytes.
        const hfscheck::CheckReport r = e2e::verify(image, volume.offset, volume.length);
        QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
        QVERIFY(r.journaled);
        VolumeTree vt;
        QVERIFY2(readVolumeTree(volume, &vt, &why), qPrintable(why));
        const std::vector<QString> paths = itemPaths(vt.tree);
        // blessedFolder and bootFile are indexes into the tree's items, and itemPaths gives one
        // path for each index. They are checked to be above 0 before the cast to size_t, which
        // would turn a negative value into a huge index.
        QVERIFY(vt.tree.blessedFolder > 0);
        QCOMPARE(paths[size_t(vt.tree.blessedFolder)], QStringLiteral("System/Library/CoreServices"));
        QVERIFY(vt.tree.bootFile > 0);
        QCOMPARE(paths[size_t(vt.tree.bootFile)], QStringLiteral("System/Library/CoreServices/boot.efi"));

        // Attached again: the same tree, and the blessing kept without a new bless.
        const Run back = tool(m_root, "hdiutil", {"attach", "/img/Boot.sparseimage"});
        QVERIFY2(back.out.contains(mountPoint), qPrintable(back.out + back.err));
        // The volume comes back at the same mount point, so folder is valid again.
        const QMap<QString, voltest::HostItem> reread = voltest::hostItems(folder);
        QCOMPARE(reread.keys(), filled.keys());
        // The key lists were compared first because looking up a missing key in a const QMap gives
        // a default item, not an error.
        for (auto it = filled.begin(); it != filled.end(); ++it) {
            const voltest::HostItem &a = it.value(), &b = reread[it.key()];
            QVERIFY2(a.type == b.type && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
                         a.links == b.links && a.target == b.target && a.sha256 == b.sha256,
                     qPrintable(it.key()));
            if (a.type == QLatin1Char('f'))
                QCOMPARE(b.mtime, a.mtime);
        }
        QString blessed, bootFile;
        QVERIFY(blessedFolder(mountPoint, &blessed, &bootFile));
        // The answer is relative to the volume, without the mount point that setBlessedFolder was
        // given.
        QCOMPARE(blessed, QStringLiteral("/System/Library/CoreServices"));
        QCOMPARE(bootFile, QStringLiteral("/System/Library/CoreServices/boot.efi"));

        // What the volume can't hold stops the detach, and nothing is lost: the image, the folder
        // and the disk stay as they were until it is taken away.
        const QString fifo = folder + "/a pipe";
        // If the pipe weren't made, the detach below would succeed and the refusal would go
        // untested, so the result of mkfifo is checked.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        const QString imageBefore = voltest::sha256Of(image);
        const Run refused = tool(m_root, "hdiutil", {"detach", mountPoint});
        QCOMPARE(refused.code, 1);
        // The message has to name the item in the way, so that the user knows what to take out.
        QVERIFY2(refused.err.contains("a pipe"), qPrintable(refused.err));
        QCOMPARE(voltest::sha256Of(image), imageBefore);
        QVERIFY(QFileInfo(folder + "/private/etc/master.passwd").isFile());
        QVERIFY(kplatform::HostDescription::load().volume(bsd));
        QVERIFY(QFile::remove(fifo));
        // With the pipe gone the same command succeeds, which shows that the refused detach left
        // the mount in working order.
        QCOMPARE(tool(m_root, "hdiutil", {"detach", mountPoint}).code, 0);
        QVERIFY(QDir(m_root + "/img").entryList(QDir::Hidden | QDir::Files).contains("Boot.sparseimage"));
        // Hidden files are listed too, so a temporary with a leading dot would be counted. The
        // count of 1 holds because no earlier slot puts anything in /img; a slot added before this
        // one must clean up there.
        QCOMPARE(QDir(m_root + "/img").entryList(QDir::Hidden | QDir::Files).size(), 1); // no temporary left
    }

    // A volume made by others (hard link, symbolic link, fragmented files, names in several
    // scripts) goes through attach and detach with every file intact.
    void fixtureVolumeThroughAttachAndDetach() {
        const QString image = testfix::decompressImage("disks/disk-gpt", m_root + "/img");
        QVERIFY(!image.isEmpty());
        // The image is named by its real path here, where the first test gave a path inside the
        // host root.
        const Run attached = tool(m_root, "hdiutil", {"attach", image});
        // The group stops before "s2", so it holds the whole disk's name. The detach below is
        // given that name, where the first test gave the mount point.
        const auto m = QRegularExpression("^/dev/(disk\\d+)s2\\s+\\S+\\s+(/Volumes/plain)$",
                                          QRegularExpression::MultilineOption)
                           .match(attached.out);
        QVERIFY2(m.hasMatch(), qPrintable(attached.out + attached.err));
        QVERIFY(QFileInfo(kplatform::hostPath("/Volumes/plain/Documents")).isDir());
        QCOMPARE(tool(m_root, "hdiutil", {"detach", m.captured(1)}).code, 0);
        // The partition starts at sector 18432, which is byte 9437184, and is 32768 sectors long,
        // which is 16777216 bytes.
        const qint64 offset = 18432 * 512;
        const hfscheck::CheckReport r = e2e::verify(image, quint64(offset), 32768 * 512);
        QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
        const auto manifest = testfix::readManifest(testfix::fixturesDir() + "/volumes/plain.manifest");
        const testfix::HfsListing listing = testfix::listHfsVolume(image, offset);
        QVERIFY2(listing.ok, qPrintable(listing.error));
        // The expected list comes from the fixture's manifest and the other from the test reader
        // working on the image's bytes, so neither depends on the code that wrote the volume back.
        // The result lists the differences and is empty when there are none.
        const QStringList bad = testfix::compareManifests(manifest, listing.files);
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(", ")));
    }

    // A journal switch cut short midway leaves its backup; attach puts it back before it reads
    // the image, and mounts the volume as it was.
    void attachPutsBackAnInterruptedChange() {
        // A folder of its own, since the slot before has left its copy of the same fixture in
        // /img.
        QVERIFY(QDir().mkpath(m_root + "/img/interrupted"));
        const QString image = testfix::decompressImage("disks/disk-gpt", m_root + "/img/interrupted");
        QVERIFY(!image.isEmpty());
        const QString before = voltest::sha256Of(image);
        JournalOptions options;
        // This must be the folder in which the attach tool looks for backups, or the interrupted
        // change would stay unnoticed.
        options.backupDir = kplatform::hostPath("/var/tmp/.KZTTemp");
        QString error;
        QVERIFY2(kplatform::ensureSafeTempDir(options.backupDir, &error), qPrintable(error));
        hfs::setWriteFault(3, true);
        const JournalStatus cut = enableJournal({image, 18432 * 512, 32768 * 512}, options, &error);
        // The fault is switched off before the first check, since a failed check returns from the
        // slot and would leave it on for the later ones.
        hfs::setWriteFault(0);
        QCOMPARE(int(cut), int(JournalStatus::Failed));
        // Proves that the cut came after some bytes had changed. If the image were still as
        // before, the test would pass without anything having been put back.
        QVERIFY(voltest::sha256Of(image) != before);

        const Run attached = tool(m_root, "hdiutil", {"attach", image});
        QCOMPARE(attached.code, 0);
        // Putting the old contents back is reported on the error output while the exit code stays
        // 0, since the attach itself succeeded.
        QVERIFY2(attached.err.contains("its old contents were put back"), qPrintable(attached.err));
        const auto m = QRegularExpression("^/dev/(disk\\d+)s2\\s+\\S+\\s+(/Volumes/plain)$",
                                          QRegularExpression::MultilineOption)
                           .match(attached.out);
        QVERIFY2(m.hasMatch(), qPrintable(attached.out + attached.err));
        // The backup is gone once it has been used, so a later attach can't put old contents over
        // newer ones.
        QVERIFY(QDir(options.backupDir).isEmpty());
        // The hash is taken while the volume is mounted, so it also shows that mounting changes
        // nothing in the image.
        QCOMPARE(voltest::sha256Of(image), before);
        QVERIFY(QFileInfo(kplatform::hostPath("/Volumes/plain/Documents")).isDir());
        QCOMPARE(tool(m_root, "hdiutil", {"detach", m.captured(1)}).code, 0);
    }

    // Once the new image is in place, a mount folder that can't be emptied is a warning: the
    // record is gone first, so a second detach finds nothing to write back.
    void detachPastAFolderThatWontEmpty() {
        const QString image = m_root + "/img/stuck.img", folder = kplatform::hostPath("/Volumes/Stuck");
        FormatOptions f;
        f.volumeName = "Stuck";
        // Mounted and written back in this process, not by the tool, because setUndeletableName
        // acts in the process that calls it.
        QVERIFY(mountNewVolume(image, f, "disk9s1"));
        QString error, warning;
        QVERIFY(QDir().mkpath(folder + "/docs"));
        // Each file holds its own name as its content, so docs/a.txt is 10 bytes long, the size
        // checked in the image below.
        for (const QString &name : {"docs/a.txt", "docs/keep.txt", "b.txt"}) {
            QFile file(folder + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        setUndeletableName("keep.txt");
        // The result is kept and checked after the name is cleared, so a failed check can't leave
        // keep.txt undeletable for the slots that follow.
        const bool written = writeBackMount("disk9s1", &error, &warning);
        setUndeletableName(QString());
        QVERIFY2(written, qPrintable(error));
        QVERIFY2(warning.contains("could not be removed"), qPrintable(warning));
        MountRecord record;
        QVERIFY(!loadMountRecord("disk9s1", &record));
        const testfix::HfsListing listing = testfix::listHfsVolume(image, 0);
        QVERIFY2(listing.ok, qPrintable(listing.error));
        // The file that couldn't be deleted is in the image as well: the write-back is complete
        // before the folder is emptied.
        QCOMPARE(listing.files.keys(), QStringList({"b.txt", "docs/a.txt", "docs/keep.txt"}));
        QCOMPARE(listing.files["docs/a.txt"].size, qint64(10));

        const QString before = voltest::sha256Of(image);
        // The folder now holds only part of the tree. Writing it back again would drop the files
        // already deleted from the volume, so with the record gone the call must fail and leave
        // the image alone.
        QVERIFY(!writeBackMount("disk9s1", &error, &warning));
        QCOMPARE(voltest::sha256Of(image), before);
        // Now that the name is cleared the leftover folder can go, and the mount folder is clear
        // for later slots.
        QVERIFY(removeTree(folder, &error));
    }

    // A journaled volume's folder with an item by a journal file's name in its root is refused
    // at detach with that name, and kept mounted; on HFSX only the exact name clashes.
    void journalNamesInTheMountFolder_data() {
        QTest::addColumn<bool>("hfsx");
        // A slash at the end asks for a folder instead of a file. The test takes it off before it
        // looks for the name in the message.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        QTest::newRow("HFS+, another case") << false << ".Journal" << true;
        QTest::newRow("HFS+, info block as a folder") << false << ".JOURNAL_info_block/" << true;
        QTest::newRow("HFSX, the same name") << true << ".journal" << true;
        QTest::newRow("HFSX, another case") << true << ".Journal" << false;
    }
    void journalNamesInTheMountFolder() {
        QFETCH(bool, hfsx);
        QFETCH(QString, name);
        QFETCH(bool, refused);
        const QString image = m_root + "/img/journaled.img",
                      folder = kplatform::hostPath("/Volumes/Journaled");
        FormatOptions f;
        f.volumeName = "Journaled";
        f.journaled = true;
        f.caseSensitive = hfsx;
        // Each row uses the same image, disk name and mount point, so a row has to end with the
        // mount gone, whether its write-back was accepted or refused.
        QVERIFY(mountNewVolume(image, f, "disk9s1"));
        if (name.endsWith('/')) {
            QVERIFY(QDir().mkpath(folder + "/" + name));
        } else {
            QFile file(folder + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString before = voltest::sha256Of(image);
        QString error;
        const bool written = writeBackMount("disk9s1", &error);
        MountRecord record;
        // The record must still be there exactly when the write-back was refused, so one
        // comparison serves both outcomes.
        QCOMPARE(loadMountRecord("disk9s1", &record), refused);
        if (!refused) {
            QVERIFY2(written, qPrintable(error));
            const hfscheck::CheckReport r = e2e::verify(image);
            QVERIFY2(r.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(r)));
            return;
        }
        QVERIFY(!written);
        // The message must quote the item as it is spelled in the folder: for
        // ".JOURNAL_info_block/" the text looked for is ".JOURNAL_info_block" with its quotation
        // marks and without the slash.
        QVERIFY2(error.contains('"' + QString(name).remove('/') + '"'), qPrintable(error));
        QCOMPARE(voltest::sha256Of(image), before);
        // A refused mount is still on record. It is dropped here, not written back, so that the
        // next row can use disk9s1.
        dropMount("disk9s1", nullptr);
    }

    // A folder the user made read-only is emptied all the same, as that user.
    void removeTreeEmptiesReadOnlyFolders() {
        const QString parent = m_dir.path() + "/user", top = parent + "/readonly";
        QVERIFY(QDir().mkpath(top + "/ro/sub"));
        for (const QString &name : {"ro/f", "ro/sub/g"}) {
            QFile file(top + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const uid_t nobody = 65534;
        const bool root = ::geteuid() == 0;
        // Root may delete whatever the mode bits say, so as root the test would prove nothing. The
        // tree is then given to an ordinary user, and a child process does the removal as that
        // user. The temporary folder is private to its owner, so others first need the right to
        // pass through it.
        if (root) {
            // Reachable by that user, owned by it.
            QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0711) == 0);
            // The empty entry is the parent folder itself: deleting top from it needs write
            // permission there.
            for (const QString &p : {"", "/readonly", "/readonly/ro", "/readonly/ro/sub", "/readonly/ro/f",
                                     "/readonly/ro/sub/g"})
                QVERIFY(::lchown(QFile::encodeName(parent + p).constData(), nobody, nobody) == 0);
        }
        // Without write permission on a folder its entries can't be deleted: 0500 on sub protects
        // g, and 0555 on ro protects f and sub. removeTree has to restore that right as it goes.
        // The modes are set last, since the files had to be created first.
        QVERIFY(::chmod(QFile::encodeName(top + "/ro/sub").constData(), 0500) == 0);
        QVERIFY(::chmod(QFile::encodeName(top + "/ro").constData(), 0555) == 0);
        // A process that has given up root can't take it back, so the change of user happens in a
        // child and the test goes on unchanged.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The group goes first, since after setuid the process no longer has the right to
            // change it. The child leaves by _exit, which runs no destructors or exit handlers, so
            // it neither deletes m_dir nor writes test results. Its status is 0 for removed, 1 for
            // not removed and 2 for no change of user.
            if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                ::_exit(2);
            QString why;
            ::_exit(removeTree(top, &why) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
            QSKIP("can't act as another user here");
        // A child ended by a signal has no exit status, so this is checked before the status is
        // compared.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(!QFileInfo::exists(top));
    }

    // Sizes and counts no image can have: refused with a message, status 1, nothing made.
    void outOfRangeSizesRefused_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        const QStringList hfs = {"-fs", "HFS+", "/img/huge"};
        // 18014398509481985 is 2^54 + 1. Times 512 that makes 2^63 + 512 bytes, just past the
        // largest signed 64-bit number, though the count itself fits.
        QTest::newRow("hdiutil -size in sectors past 64 bits")
            << "hdiutil" << QStringList({"create", "-size", "18014398509481985b"}) + hfs << "invalid size";
        // This number is 2^63 - 1 and can still be read as a signed 64-bit value; it is the
        // multiplication by the unit that overflows, here and in the next row.
        QTest::newRow("hdiutil -sectors past 64 bits")
            << "hdiutil" << QStringList({"create", "-sectors", "9223372036854775807"}) + hfs << "invalid size";
        QTest::newRow("hdiutil -megabytes past 64 bits")
            << "hdiutil" << QStringList({"create", "-megabytes", "9223372036854775807"}) + hfs << "invalid size";
        QTest::newRow("hdiutil -size with a unit past 64 bits")
            << "hdiutil" << QStringList({"create", "-size", "9000000000000t"}) + hfs << "invalid size";
        // The same number without a unit needs no multiplication that overflows, so it gets past
        // the first check and must be stopped by the limit on the image's size, with another
        // message.
        QTest::newRow("hdiutil -size beyond any image")
            << "hdiutil" << QStringList({"create", "-size", "9223372036854775807"}) + hfs << "too large";
        QTest::newRow("make-volume block size 0")
            << "make-volume" << QStringList{"--files", "10", "--block-size", "0"} << "block size 0";
        QTest::newRow("make-volume block size not a power of two")
            << "make-volume" << QStringList{"--files", "10", "--block-size", "3000"} << "block size 3000";
        // 2000000000 still fits a signed 32-bit number, whose largest value is 2147483647, so the
        // limit on the count has to refuse it, not the parsing.
        QTest::newRow("make-volume two thousand million files")
            << "make-volume" << QStringList{"--files", "2000000000"} << "at most";
        // 4000000000 is past the signed 32-bit range but within the unsigned one, which ends at
        // 4294967295.
        QTest::newRow("make-volume four thousand million folders")
            << "make-volume" << QStringList{"--files", "10", "--folders", "4000000000"} << "at most";
    }
    void outOfRangeSizesRefused() {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        Run r;
        if (program == "make-volume") {
            QProcess p;
            p.start(qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/make-volume", QStringList{m_root + "/img/huge"} + args);
            QVERIFY(p.waitForFinished(60000));
            // A crash becomes -1, so it can't be taken for the exit code 1 of a proper refusal.
            r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
            r.err = QString::fromUtf8(p.readAllStandardError());
        } else {
            r = tool(m_root, program, args);
        }
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(said), qPrintable(r.err));
        // The pattern and the Hidden flag also catch the name with an extension added or with a
        // dot in front, so a leftover partial image is found.
        QVERIFY(QDir(m_root + "/img").entryList({"*huge*"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    // Volume names that one line of output can't carry as they are: the attach output keeps one
    // line a volume, and the name the image builder reads from it (the line's last "/" part,
    // trimmed) is that of the folder the volume is mounted at; diskutil info keeps one line a key.
    void attachOutputCarriesTheName_data() {
        // The second column is the name expected for the mount folder: control characters and
        // white space at the ends turn into "?", and "/" into ":". So "X", a newline and "/dev"
        // begin as "X?:dev".
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain name") << "Plain Name" << "Plain Name";
        QTest::newRow("newline") << "Line\nBreak" << "Line?Break";
        QTest::newRow("newline posing as a mount line") << "X\n/dev/disk9s9\tApple_HFS\t/Volumes/Other"
                                                        << "X?:dev:disk9s9?Apple_HFS?:Volumes:Other";
        QTest::newRow("carriage return") << "Carriage\rReturn" << "Carriage?Return";
        QTest::newRow("white space at either end") << " Spaced " << "?Spaced?";
    }
    void attachOutputCarriesTheName() {
        QFETCH(QString, name);
        QFETCH(QString, folder);
        // With -layout NONE the image is a bare volume without a partition map, so attach has one
        // line to print. -ov is needed because each row makes the same image again.
        const Run made = tool(m_root, "hdiutil", {"create", "-megabytes", "8", "-fs", "HFS+", "-ov", "-volname", name,
                                                  "-layout", "NONE", "/img/named"});
        QCOMPARE(made.code, 0);
        const Run a = tool(m_root, "hdiutil", {"attach", "/img/named.dmg"});
        QCOMPARE(a.code, 0);
        const QStringList lines = a.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        // Two tabs make three fields: device, type and mount point. A tab let through from the
        // name would add a field.
        QVERIFY2(lines[0].startsWith("/dev/disk") && lines[0].count('\t') == 2, qPrintable(a.out));
        // As the image builder reads it.
        QString read;
        for (const QString &line : lines) {
            if (line.contains("/Volumes")) {
                // Taking the last part after a "/" and trimming it works only because the folder's
                // name holds no "/" and has no white space at its ends; either would make the name
                // read here differ from the folder's.
                read = line.split('/', Qt::SkipEmptyParts).last().trimmed();
                break;
            }
        }
        QCOMPARE(read, folder);
        QVERIFY(QFileInfo(kplatform::hostPath("/Volumes/" + read)).isDir());
        const QString disk = lines[0].section('\t', 0, 0).trimmed();
        const Run info = tool(m_root, "diskutil", {"info", disk});
        // A line break let through from the name could start a line that looks like a second key.
        QCOMPARE(info.out.count("Mount Point:"), 1);
        QVERIFY2(info.out.contains("Mount Point:              /Volumes/" + folder + "\n"), qPrintable(info.out));
        // The verifier's verdict stays one line.
        QString shown = name;
        // The verifier's line has its own rule: control characters become "?", but slashes and
        // spaces at the ends stay. " Spaced " is shown unchanged here, while its folder is
        // "?Spaced?".
        for (QChar &c : shown)
            if (c.unicode() < 0x20)
                c = '?';
        const Run verify = tool(m_root, "diskutil", {"verifyVolume", disk});
        QVERIFY2(verify.out.split('\n').contains("The volume " + shown + " appears to be OK."), qPrintable(verify.out));
        QCOMPARE(tool(m_root, "hdiutil", {"detach", disk}).code, 0);
        QVERIFY(!QFileInfo::exists(kplatform::hostPath("/Volumes/" + read)));
    }

    void newfs_data() {
        // The volume name must be the last option in each row, because the test reads the expected
        // name from there.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("journaled");
        QTest::addColumn<bool>("hfsx");
        QTest::addColumn<uint>("blockSize");
        QTest::newRow("plain") << QStringList{"-v", "Plain"} << "case-insensitive HFS Plus volume" << false
                               << false << 4096u;
        // -J without a size gives a 512k journal on the 20 MiB image used here; in the last row 1m
        // is reported as 1024k.
        QTest::newRow("journaled") << QStringList{"-J", "-v", "Journaled"}
                                   << "case-insensitive HFS Plus volume with a 512k journal" << true << false
                                   << 4096u;
        QTest::newRow("case-sensitive, 512-byte blocks")
            << QStringList{"-s", "-b", "512", "-v", "Case"} << "case-sensitive HFS Plus volume" << false
            << true << 512u;
        QTest::newRow("journal size given")
            << QStringList{"-J", "1m", "-v", "Sized"} << "with a 1024k journal" << true << false << 4096u;
    }
    void newfs() {
        QFETCH(QStringList, options);
        QFETCH(QString, said);
        QFETCH(bool, journaled);
        QFETCH(bool, hfsx);
        QFETCH(uint, blockSize);
        const QString image = m_root + "/img/newfs.img";
        // newfs_hfs formats a file that is already there, and the volume takes its size from it:
        // 20 << 20 = 20971520 bytes.
        QVERIFY(voltest::sparseFile(image, 20 << 20));
        const Run r = tool(m_root, "newfs_hfs", QStringList(options) << "/img/newfs.img");
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith("Initialized /img/newfs.img as a ") && r.out.contains(said),
                 qPrintable(r.out));
        const hfscheck::CheckReport check = e2e::verify(image);
        QVERIFY2(check.verdict == hfscheck::Verdict::Ok, qPrintable(e2e::messages(check)));
        QCOMPARE(check.journaled, journaled);
        QCOMPARE(check.hfsx, hfsx);
        QCOMPARE(QString::fromStdString(check.volumeName), options.last());
        VolumeReader reader;
        QVERIFY(reader.open({image, 0, 0}, nullptr));
        // Read from the volume header itself, so the -b option is checked in what was written and
        // not in what the tool printed.
        QCOMPARE(reader.header().blockSize, blockSize);
    }

    void journalOnDemoVolumes_data() {
        QTest::addColumn<QString>("volume");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("startup volume") << "disk0s1" << true;
        QTest::newRow("GPT") << "disk1s2" << true;
        QTest::newRow("APM") << "disk2s2" << true;
        QTest::newRow("APM, case-sensitive") << "disk2s3" << true;
        QTest::newRow("MBR") << "disk3s2" << true;
        // Enabling must succeed here too and print the same line as for the others. Like each
        // allowed volume, this one ends the row without a journal.
        QTest::newRow("journaled already") << "disk5s1" << true;
        QTest::newRow("damaged") << "disk4s2" << false;
        QTest::newRow("FAT") << "disk1s1" << false;
    }
    void journalOnDemoVolumes() {
        QFETCH(QString, volume);
        QFETCH(bool, allowed);
        const QString demo = m_dir.path() + "/demo";
        // The first row builds the demo host and the others use it again, with the machine
        // description as the sign that it is there. Changes made by one row are therefore seen by
        // the next.
        if (!QFileInfo::exists(demo + "/.host/machine.json")) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start("bash", {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-demo-host.sh"), demo});
            QVERIFY(p.waitForFinished(300000));
            QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        }
        auto verifies = [&] {
            return tool(demo, "diskutil", {"verifyVolume", volume}).out.contains("appears to be OK");
        };
        const Run on = tool(demo, "diskutil", {"enablejournal", volume});
        if (!allowed) {
            // A refusal must say why on the error output and print nothing on the normal one,
            // where a caller might read it as success.
            QCOMPARE(on.code, 1);
            QVERIFY(on.out.isEmpty() && !on.err.isEmpty());
            return;
        }
        QCOMPARE(on.code, 0);
        // Without MultilineOption ^ matches only at the start of the output, and .+ stops at a
        // line break, so the message has to open the output and stay on one line.
        QVERIFY2(on.out.contains(
                     QRegularExpression("^Journaling has been enabled for volume .+ on " + volume + "\n$")),
                 qPrintable(on.out));
        QVERIFY(personality(demo, volume).contains("Journaled"));
        // Verified after the switch on and again after the switch off, since each of them rewrites
        // parts of the volume.
        QVERIFY(verifies());
        const Run off = tool(demo, "diskutil", {"disablejournal", volume});
        QCOMPARE(off.code, 0);
        QVERIFY2(off.out.contains("Journaling has been disabled for volume"), qPrintable(off.out));
        QVERIFY(!personality(demo, volume).contains("Journaled"));
        QVERIFY(verifies());
    }

    // The Linux driver sees the journal files come and go (on the GPT disk's volume).
    void journalFilesInTheDriversView() {
        const QString demo = m_dir.path() + "/demo";
        // The image comes from the demo host built by the slot before, so this one can't be run by
        // itself.
        QVERIFY(QFileInfo::exists(demo + "/images/disk-gpt.img"));
        QCOMPARE(tool(demo, "diskutil", {"enablejournal", "disk1s2"}).code, 0);
        // The driver looks at a copy because the journal is taken off the demo image while that
        // run is still going. The old copy is removed first, as QFile::copy doesn't overwrite.
        const QString copy = m_dir.path() + "/gpt-journaled.img";
        QFile::remove(copy);
        QVERIFY(QFile::copy(demo + "/images/disk-gpt.img", copy));
        // One run goes on in the background while the other is made in this thread. If a check
        // returns early, the destructor of the future waits for the background run to end.
        auto withJournal = std::async(std::launch::async, testfix::hfsplusVmTree, copy);
        QCOMPARE(tool(demo, "diskutil", {"disablejournal", "disk1s2"}).code, 0);
        const testfix::VmTree without = testfix::hfsplusVmTree(demo + "/images/disk-gpt.img");
        const testfix::VmTree with = withJournal.get();
        QVERIFY_READER(with);
        QVERIFY_READER(without);
        QVERIFY(with.mounted && without.mounted);
        for (const char *name : {".journal", ".journal_info_block"}) {
            QVERIFY2(with.items.contains(name), name);
            QCOMPARE(with.items[name].type, QLatin1Char('f'));
            QVERIFY(!without.items.contains(name));
        }
        QCOMPARE(with.items[".journal_info_block"].size, qint64(4096));
        // Nothing else changed.
        QStringList rest = with.items.keys();
        // Once the two journal files are taken out, the lists of paths must match exactly. This
        // compares paths and not contents.
        rest.removeAll(".journal");
        rest.removeAll(".journal_info_block");
        QCOMPARE(rest, without.items.keys());
    }
};

KESTRUNE_READER_GUILESS_MAIN(TstVolumeTools)
#include "tst_volumetools.moc"
