// The parts of the update that need no window: bundle signatures, the signed bundle the build
// makes, and unpacking the update archive without trusting it.
#include "BundleSignature.h"
#include "ProductPlist.h"
#include "SafeUnzip.h"
#include "UpdateInstaller.h"
#include "UpdateTestKit.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <sys/stat.h>

using namespace updatetest;

namespace {

// Checks three parts of the updater by calling them directly: bundle verification, version
// comparison and archive unpacking. Each test that needs files builds them with the shared test
// kit in a fresh temporary folder, makes one call and compares the result and the error text with
// what its row expects. The functions ending in _data supply the rows for the test of the same
// name. The size limit is state of the whole process: refusesArchive lowers it and cleanup puts it
// back. The name held here is the one top folder the unpacker is told to accept, and the crafted
// entries are built from it.
const QByteArray kTop = "VelmoraKestrune.app";

// The generator is seeded with the size, so the same size gives the same bytes on every run and a
// failure can be repeated. The bytes hardly compress.
QByteArray randomBytes(int size) {
    QByteArray out(size, '\0');
    QRandomGenerator generator(size);
    for (char &c : out)
        c = char(generator.bounded(256));
    return out;
}

} // namespace

class TestUpdateCore : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls this after each test and each data row, also after a failed one. Without it
    // the 1000-byte bound of refusesArchive would stay in force for whatever runs next.
    void cleanup() { kupdate::updateLimits() = kupdate::UpdateLimits(); }

    // One signed bundle, changed in one way per row after signing.
    void signatureVerdicts_data() {
        // The first column selects the branch that changes the bundle. The second is the whole
        // error text, compared exactly, so rewording a message of the verifier means changing it
        // here too.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("verdict"); // empty: verifies
        QTest::newRow("intact") << ""
                                << "";
        // Only the signature goes; the manifest stays in the bundle, and that alone must not be
        // enough.
        QTest::newRow("unsigned") << "unsign"
                                  << "carries no signature";
        // One byte is overwritten, so the size gives nothing away and the content itself has to be
        // compared.
        QTest::newRow("file changed, same size")
            << "tamper"
            << "has Contents/Resources/help/index.htm changed since it was signed";
        QTest::newRow("file added") << "add"
                                    << "holds Contents/Resources/extra.dylib, which was not signed";
        QTest::newRow("file removed") << "remove"
                                      << "lacks Contents/Resources/help/index.htm";
        QTest::newRow("mode changed") << "chmod"
                                      << "has Contents/Resources/help/index.htm changed since it was signed";
        // The bundle folder has a message of its own, because no path inside the bundle could name
        // it.
        QTest::newRow("bundle folder mode changed") << "chmod top"
                                                    << "has its top folder changed since it was signed";
        // This is the program's path relative to the bundle, the same file that programFolder()
        // leads to in the test body.
        const QString program = "has Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune "
                                "changed since it was signed";
        // The ordinary permission bits stay 0755, so a check that looked at those nine bits alone
        // would let these two rows pass.
        QTest::newRow("setuid added") << "chmod 04755 program" << program;
        QTest::newRow("setgid added") << "chmod 02755 program" << program;
        QTest::newRow("sticky bit on a folder") << "chmod 01755 folder"
                                                << "has Contents/Resources/help changed since it was signed";
        // The manifest's own mode is held against a fixed 0644, and the message names both modes.
        QTest::newRow("manifest mode changed")
            << "chmod manifest"
            << "has Contents/_CodeSignature/Manifest with mode 0666, not 0644";
        // The name is still a link and only its target differs, so the target has to be part of
        // what was signed.
        QTest::newRow("link pointed elsewhere")
            << "relink"
            << "has Contents/Resources/Help.htm changed since it was signed";
        // The new folder is empty. It must be reported although no file in it could give it away.
        QTest::newRow("folder added") << "mkdir"
                                      << "holds Contents/PlugIns, which was not signed";
        // The rewritten manifest agrees with the changed bundle, so nothing but the signature over
        // the manifest can reveal the change.
        QTest::newRow("manifest edited to match")
            << "edit manifest"
            << "has a signature that was not made with the publisher's key";
        QTest::newRow("signed with another key")
            << "other key"
            << "has a signature that was not made with the publisher's key";
    }
    // Makes a signed bundle, applies the row's change and verifies with the publisher's public
    // key. The row "other key" differs earlier, in the key that signs.
    void signatureVerdicts() {
        QFETCH(QString, change);
        QFETCH(QString, verdict);
        QTemporaryDir dir;
        const KeyPair publisher = makeKey(), other = makeKey();
        const QString bundle = makeBundle(dir.path(), "VelmoraKestrune.app", "2.1.0.0", {},
                                          change == "other key" ? &other : &publisher);
        const QString help = bundle + "/Contents/Resources/help/index.htm";
        // This test has to look for "chmod 0", since "chmod", "chmod top" and "chmod manifest"
        // have branches of their own below.
        if (change.startsWith("chmod 0")) {
            // Special bits, on the program (0755) or on a folder (0755).
            const QString path = change.endsWith("program") ? programFolder(bundle) + "/VelmoraKestrune"
                                                            : bundle + "/Contents/Resources/help";
            // mid(6, 5) cuts "04755" out of "chmod 04755 program", and base 8 turns it into the
            // mode. The system call is used because QFile's permission flags have no setuid,
            // setgid or sticky bit.
            QVERIFY(::chmod(QFile::encodeName(path).constData(), change.mid(6, 5).toUInt(nullptr, 8)) == 0);
        } else if (change == "unsign") {
            QVERIFY(QFile::remove(bundle + "/" + kupdate::kSignaturePath));
        } else if (change == "tamper") {
            QFile f(help);
            // ReadWrite keeps the content and starts at the first byte, so the write replaces one
            // byte. WriteOnly would empty the file and change its size.
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.write("X");
        } else if (change == "add") {
            QVERIFY(writeFile(bundle + "/Contents/Resources/extra.dylib", "code"));
        } else if (change == "remove") {
            QVERIFY(QFile::remove(help));
        } else if (change == "chmod") {
            QVERIFY(QFile::setPermissions(help, QFile::permissions(help) | QFile::ExeOwner));
        } else if (change == "chmod top") {
            QVERIFY(::chmod(QFile::encodeName(bundle).constData(), 0777) == 0);
        } else if (change == "chmod manifest") {
            QVERIFY(::chmod(QFile::encodeName(bundle + "/" + kupdate::kManifestPath).constData(), 0666) == 0);
        } else if (change == "relink") {
            // The old link has to go first, since QFile::link does not replace an existing name.
            QVERIFY(QFile::remove(bundle + "/Contents/Resources/Help.htm"));
            QVERIFY(QFile::link("../../../../../etc/passwd", bundle + "/Contents/Resources/Help.htm"));
        } else if (change == "mkdir") {
            QVERIFY(QDir().mkpath(bundle + "/Contents/PlugIns"));
        } else if (change == "edit manifest") {
            // The attacker adds a file and lists it, but can't sign the new list.
            QVERIFY(writeFile(bundle + "/Contents/Resources/extra.dylib", "code"));
            QString error;
            QByteArray manifest;
            // The list is built with the added file already in place and then replaces the old
            // one, while the old signature stays as it was.
            QVERIFY(kupdate::BuildManifest(bundle, &manifest, &error));
            QVERIFY(writeFile(bundle + "/" + kupdate::kManifestPath, manifest));
        }
        QString error;
        const bool ok = kupdate::VerifyBundle(publisher.publicKey, bundle, &error);
        QCOMPARE(ok, verdict.isEmpty());
        // For the intact row this also demands that a successful check leaves the error text
        // empty.
        QCOMPARE(error, verdict);
    }

    // The build signs its own bundle and names the key in its product plist.
    void builtBundleIsSigned() {
        // KESTRUNE_BIN_DIR has to be set by whoever runs the test; unset, the path becomes
        // /VelmoraKestrune.app at the root.
        const QString bundle = qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/VelmoraKestrune.app";
        const QByteArray key = kupdate::DecodePublicKey(
            ReadPlistString(bundle + "/Contents/Resources/VelmoraKestrune.plist", "UpdatePublicKey"));
        // Checked on its own, so that a missing or malformed key shows up here and not as a
        // puzzling signature error.
        QCOMPARE(key.size(), 32);
        QString error;
        QVERIFY2(kupdate::VerifyBundle(key, bundle, &error), qPrintable(error));
    }

    // Versions are four numbers compared number by number; anything else compares with nothing.
    void compareVersions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // -1, 0, 1; 2: not comparable
        QTest::newRow("same") << "2.1.0.0"
                              << "2.1.0.0" << 0;
        QTest::newRow("older") << "1.0.0.0"
                               << "2.1.0.0" << -1;
        QTest::newRow("newer by the last number") << "2.0.0.1"
                                                  << "2.0.0.0" << 1;
        // Compared as text, "10" would sort before "9"; compared as numbers it is the newer one.
        QTest::newRow("numbers, not digits") << "2.0.0.10"
                                             << "2.0.0.9" << 1;
        QTest::newRow("first number of two digits") << "10.0.0.0"
                                                    << "9.9.9.9" << 1;
        QTest::newRow("leading zeros") << "2.01.0.0"
                                       << "2.1.0.0" << 0;
        // Both last numbers are beyond 64 bits, so they can't be converted to an integer first;
        // they still differ by one and must be ordered.
        QTest::newRow("longer than any integer") << "2.0.0.100000000000000000000"
                                                 << "2.0.0.99999999999999999999" << 1;
        // A missing fourth number is not read as 0. If it were, 2.1.0 would count as newer than
        // 2.0.0.0.
        QTest::newRow("three numbers") << "2.1.0"
                                       << "2.0.0.0" << 2;
        QTest::newRow("blank") << ""
                               << "2.0.0.0" << 2;
        QTest::newRow("text") << "2.1.0.0-beta"
                              << "2.0.0.0" << 2;
    }
    void compareVersions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const std::optional<int> c = kupdate::CompareVersions(a, b);
        QCOMPARE(c ? *c : 2, order);
        // Swapping the arguments must turn the sign around, and equal versions must give 0 both
        // ways.
        if (c)
            QCOMPARE(*kupdate::CompareVersions(b, a), -order);
    }

    // An archive made by the zip tool unpacks to exactly the tree it was made from.
    void unpacksToolArchive() {
        QTemporaryDir dir;
        const QString src = dir.path() + "/src/" + kTop;
        // Content that hardly compresses stands beside 200000 equal letters that shrink to almost
        // nothing, an empty file, and modes from setuid to read-only.
        QVERIFY(writeFile(src + "/Contents/MacOS/program", randomBytes(300000), 0755));
        QVERIFY(writeFile(src + "/Contents/MacOS/helper", "setuid helper", 04755));
        QVERIFY(writeFile(src + "/Contents/Resources/text.txt", QByteArray(200000, 'a') + "end", 0644));
        QVERIFY(writeFile(src + "/Contents/Resources/private", "p", 0600));
        QVERIFY(writeFile(src + "/Contents/Resources/empty", "", 0444));
        QVERIFY(QDir().mkpath(src + "/Contents/PlugIns"));
        // An empty folder of mode 0550: it holds no file whose path could bring it along, so it
        // needs an entry of its own.
        QVERIFY(QFile::setPermissions(src + "/Contents/PlugIns", QFile::ReadOwner | QFile::ExeOwner |
                                                                     QFile::ReadGroup | QFile::ExeGroup));
        QVERIFY(QFile::link("Resources/text.txt", src + "/Contents/Text"));
        QVERIFY(zipWithTool(dir.path() + "/src", kTop, dir.path() + "/a.zip"));
        QVERIFY(QDir().mkpath(dir.path() + "/out"));
        QString error;
        QVERIFY2(kupdate::UnpackArchive(dir.path() + "/a.zip", kTop, dir.path() + "/out", &error),
                 qPrintable(error));
        // The snapshots start one level above the bundle, so the bundle folder itself and anything
        // unpacked beside it are compared too.
        QCOMPARE(snapshot(dir.path() + "/out"), snapshot(dir.path() + "/src"));
    }

    // Each archive is refused with its reason, and nothing is written outside the folder it is
    // unpacked into.
    void refusesArchive_data() {
        // Each row is a function that fills a ZipWriter, which allows names, links, sizes and
        // checksums that a zip tool would not normally produce.
        QTest::addColumn<std::function<void(ZipWriter &)>>("make");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("listedOnly"); // refused before anything is written
        using W = ZipWriter;
        // A harmless entry. Placed before a bad one it shows that the whole listing is judged
        // before the first file is written.
        const QByteArray ok = kTop + "/Contents/Info.plist";
        QTest::newRow("absolute path")
            << std::function<void(W &)>([](W &z) { z.addFile("/" + kTop + "/x", "x"); })
            << "a name that is absolute, contains \"..\"" << true;
        // From work/out this name leads to work/escaped, where the folder listings at the end of
        // the test would show it.
        QTest::newRow("dot-dot") << std::function<void(W &)>([ok](W &z) {
            z.addFile(ok, "x");
            z.addFile(kTop + "/../../escaped", "x");
        }) << "a name that is absolute, contains \"..\""
                                 << true;
        QTest::newRow("outside the bundle") << std::function<void(W &)>([ok](W &z) {
            z.addFile(ok, "x");
            z.addFile("Other.app/x", "x");
        }) << "which lies outside VelmoraKestrune.app"
                                            << true;
        QTest::newRow("link out") << std::function<void(W &)>([ok](W &z) {
            z.addFile(ok, "x");
            z.addLink(kTop + "/Contents/l", "../../../etc");
        }) << "points outside" << true;
        QTest::newRow("absolute link")
            << std::function<void(W &)>([](W &z) { z.addLink(kTop + "/Contents/l", "/etc/passwd"); })
            << "points outside" << true;
        // Shortened as plain text, here/../x becomes x, inside the bundle. Followed step by step,
        // "here" is the bundle itself and ".." leaves it, so links must be resolved on the way.
        QTest::newRow("link out through another link") << std::function<void(W &)>([](W &z) {
            z.addLink(kTop + "/here", ".");
            z.addLink(kTop + "/l", "here/../x"); // "here/.." is the bundle's parent
        }) << "points outside" << true;
        // The link stays inside the bundle and is allowed by itself. What is refused is a file
        // whose path would be written through it.
        QTest::newRow("entry below a link") << std::function<void(W &)>([](W &z) {
            z.addLink(kTop + "/Contents", "Other");
            z.addFile(kTop + "/Contents/x", "x");
        }) << "below the link" << true;
        QTest::newRow("top folder is a link")
            << std::function<void(W &)>([](W &z) { z.addLink(kTop, "/tmp"); }) << "points outside" << true;
        QTest::newRow("same name twice") << std::function<void(W &)>([ok](W &z) {
            z.addFile(ok, "x");
            z.addFile(ok, "y");
        }) << "twice" << true;
        // Each file is below the bound of 1000, but together they come to 1200: the bound applies
        // to the sum.
        QTest::newRow("over the size bound") << std::function<void(W &)>([](W &z) {
            z.addFile(kTop + "/a", QByteArray(600, 'a'), 0644, true);
            z.addFile(kTop + "/b", QByteArray(600, 'b'), 0644, true);
        }) << "unpacks to more than" << true;
        // The listing claims 100 bytes, which passes the bound, while the data holds 262144. This
        // shows only while unpacking, so the row does not ask for an empty folder.
        QTest::newRow("inflates past its listed size") << std::function<void(W &)>([](W &z) {
            z.addFile(kTop + "/bomb", QByteArray(1 << 18, '\0'), 0644, true, 100);
        }) << "does not unpack to what its listing says"
                                                       << false;
        QTest::newRow("wrong checksum") << std::function<void(W &)>([](W &z) {
            z.addFile(kTop + "/a", "payload");
            z.breakLastChecksum();
        }) << "does not unpack to what its listing says"
                                        << false;
    }
    void refusesArchive() {
        QFETCH(std::function<void(ZipWriter &)>, make);
        QFETCH(QString, reason);
        QFETCH(bool, listedOnly);
        kupdate::updateLimits().maxBytes = 1000;
        QTemporaryDir dir;
        ZipWriter zip;
        make(zip);
        QVERIFY(zip.save(dir.path() + "/a.zip"));
        // Two levels deep, so that a write escaping by one level or by two still lands in a folder
        // that is listed below.
        const QString out = dir.path() + "/work/out";
        QVERIFY(QDir().mkpath(out));
        QString error;
        QVERIFY(!kupdate::UnpackArchive(dir.path() + "/a.zip", kTop, out, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"a.zip", "work"}));
        QCOMPARE(QDir(dir.path() + "/work").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"out"}));
        // The rows that fail while unpacking may leave something behind. The bound of 110 lies
        // just above the 100 bytes listed for the large entry and far below its 262144.
        const QMap<QString, QByteArray> written = snapshot(out);
        if (listedOnly)
            QVERIFY(written.isEmpty());
        // A file never grows past what its listing says.
        for (const QByteArray &entry : written)
            QVERIFY(entry.size() <= 110);
    }
};

QTEST_GUILESS_MAIN(TestUpdateCore)
#include "tst_update_core.moc"
