// The image script tables and what they rely on: every shipped table reads, names tools that
// exist, copies system items that its version's system root holds and reserved items that the
// bundle holds; the reader refuses what it doesn't know; the account data scrubbing.
#include "AccountData.h"
#include "BootScript.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Checks the reader of the image step tables, the expansion of placeholders and the scrubbing of
// passwords from account data. Qt Test runs each private slot by itself; where a slot has a twin
// ending in _data, the twin runs first and declares columns and rows, and the test body then runs
// once per row, fetching its columns by name. The class keeps no members, so no test leans on what
// another left behind. Only the check of the shipped tables starts a process: it builds a system
// root with python3 and needs KESTRUNE_BIN_DIR in the environment.
class TestBootScript : public QObject {
    Q_OBJECT

  private slots:
    // Each version's table reads, and what it copies is there: system items in the stand-in
    // system root of that version, reserved items in the application's bundle, tools among the
    // stand-ins.
    void shippedTables_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("reserved");
        // Rows come from the reader's own version list, so a new version is checked without an
        // edit here. 10.8 expects the reserved folder of 10.9; any other version expects a folder
        // of its own name.
        for (const QString &v : bootscript::scriptVersions())
            QTest::newRow(qPrintable(v)) << v << (v == QLatin1String("10.8") ? QStringLiteral("10.9") : v);
    }
    void shippedTables() {
        QFETCH(QString, version);
        QFETCH(QString, reserved);
        bootscript::Script script;
        QString error;
        QVERIFY2(bootscript::loadScript(version, &script, &error), qPrintable(error));
        QCOMPARE(script.reservedFolder, reserved);

        // Has to be set: with an empty value the paths below would start at /hosttools and
        // /VelmoraKestrune.app.
        const QString bin = qEnvironmentVariable("KESTRUNE_BIN_DIR");
        QTemporaryDir root;
        QProcess gen;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the test's own environment, so the generator keeps PATH and the other
        // settings it inherits.
        env.insert(QStringLiteral("KESTRUNE_TOOLS_DIR"), bin + QStringLiteral("/hosttools"));
        gen.setProcessEnvironment(env);
        // Puts the error output into the same stream, so that the readAll() below shows a Python
        // traceback when the generator fails.
        gen.setProcessChannelMode(QProcess::MergedChannels);
        // The generator gets the folder to fill and a three-part version: the 10.9 row asks for
        // 10.9.1.
        gen.start(QStringLiteral("python3"),
                  {QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/make-system-root.py"), root.path(),
                   version + QStringLiteral(".1")});
        // Also false when python3 can't be started. The exit code means something only after the
        // process has ended, so this check goes first.
        QVERIFY(gen.waitForFinished(120000));
        QVERIFY2(gen.exitCode() == 0, gen.readAll().constData());

        // Items common to the versions lie directly in this folder, those of one version in a
        // subfolder named after the table's reserved folder.
        const QString common =
            bin + QStringLiteral("/VelmoraKestrune.app/Contents/Resources/KestruneCore.app/Contents/"
                                 "Resources/.proddb.bundle");
        // Misses are collected rather than failing at the first, so one run lists every wrong line
        // of a table.
        QStringList missing;
        for (const bootscript::Step &step : script.steps) {
            // The bare name: /usr/bin/hdiutil gives hdiutil. For a name without a slash
            // lastIndexOf gives -1, so mid(0) keeps it whole.
            const QString tool = step.tool.mid(step.tool.lastIndexOf(QLatin1Char('/')) + 1);
            if (!step.tool.startsWith(QLatin1Char('@')) &&
                !QFileInfo::exists(bin + QStringLiteral("/hosttools/") + tool))
                missing << QStringLiteral("line %1: tool %2").arg(step.line).arg(step.tool);
            // Of the tools in the tables only these two are checked for sources; a mkdir, for
            // instance, names what it makes, which can't exist yet.
            if (tool != QLatin1String("ditto") && tool != QLatin1String("cp"))
                continue;
            // Options start with a dash and are dropped, then the destination, which comes last:
            // "-rsrc /a /b {root}/c" leaves /a and /b. The step must have at least one operand, as
            // removeLast() may not be called on an empty list.
            QStringList operands = step.args.filter(QRegularExpression(QStringLiteral("^[^-]")));
            operands.removeLast();
            for (QString source : operands) {
                // The brace is left open on purpose, to match both {bundle} and {bundlename}. Such
                // a source is the application itself and lies in neither of the two trees searched
                // here.
                if (source.contains(QLatin1String("{bundle")))
                    continue;
                source.replace(QLatin1String("{version}"), common + QLatin1Char('/') + reserved);
                source.replace(QLatin1String("{common}"), common);
                // An expanded reserved item is already a full path; any other source is a system
                // path and is looked up below the generated root, /etc/hosts as root.path() +
                // /etc/hosts.
                const QString path = source.startsWith(common) ? source : root.path() + source;
                // exists() follows links, so a link whose target is absent would count as missing.
                // The link itself is what the table names, hence the second test.
                if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
                    missing << QStringLiteral("line %1: %2").arg(step.line).arg(source);
            }
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
    }

    // One small table through every column and directive.
    void readsTheColumns() {
        bootscript::Script s;
        QString error;
        QVERIFY2(
            bootscript::parseScript(
                QStringLiteral(
                    "# comment\n"
                    "reserved 10.9\n"
                    "prefix \"Creating Image at destination\"\n"
                    "* | /usr/bin/hdiutil create -volname {name} {image} | create trace\n"
                    "  | /usr/bin/hdiutil attach {image} | attach\n"
                    "plainprefix \"Copying reserved items to \"\n"
                    "\"/Util \" | cp -R -p \"{common}/Util/Startup Disk.app\" {root}/Util | texttest nostop\n"
                    "  | mkdir {root}/a \\\n"
                    "      {root}/b | ppc essential\n"
                    "  | ditto -rsrc /etc/master.passwd {root}/etc/master.passwd | passwd intel\n"),
                &s, &error),
            qPrintable(error));
        QCOMPARE(s.reservedFolder, QStringLiteral("10.9"));
        // The comment, the three directives and the continued half of the mkdir line make no steps
        // of their own.
        QCOMPARE(s.steps.size(), 5);
        const bootscript::Step &create = s.steps[0];
        // A star in the first column shows the prefix alone: there is progress, but its own text
        // is empty.
        QVERIFY(create.hasProgress && create.progress.isEmpty() && create.translatePrefix);
        // The row sets only create and trace. That the step is essential follows from create, and
        // a stop test is the default unless nostop is given.
        QVERIFY(create.create && create.essential && create.trace && create.stopTest);
        // An empty first column means no progress at all, unlike the star.
        QVERIFY(s.steps[1].attach && !s.steps[1].hasProgress);
        const bootscript::Step &util = s.steps[2];
        // The quotes keep the trailing space, which would otherwise be lost with the padding of
        // the column.
        QCOMPARE(util.progress, QStringLiteral("/Util "));
        // plainprefix replaces the earlier prefix and turns its translation off for the steps that
        // follow.
        QVERIFY(!util.translatePrefix && util.textTest && !util.stopTest);
        // Quotes hold "Startup Disk.app" together as one argument, and placeholders stay
        // unexpanded: the reader only checks them.
        QCOMPARE(util.args, (QStringList{"-R", "-p", "{common}/Util/Startup Disk.app", "{root}/Util"}));
        // The backslash joins the next line to the command, so both folders belong to one mkdir.
        QCOMPARE(s.steps[3].args, (QStringList{"{root}/a", "{root}/b"}));
        QVERIFY(s.steps[3].host == bootscript::Step::Host::PowerPc && s.steps[3].essential);
        QVERIFY(s.steps[4].form == bootscript::Step::Form::Passwd &&
                s.steps[4].host == bootscript::Step::Host::Intel);
    }

    // A command marked with versions belongs to those versions' scripts only; an included table
    // reads as if it stood in its place; passwd may go with a batch copy.
    void versionFlagsAndIncludes_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("made");
        QTest::newRow("10.8") << "10.8" << QStringList{"{root}/both", "{root}/late"};
        QTest::newRow("10.9") << "10.9" << QStringList{"{root}/both", "{root}/late", "{root}/only"};
        // Without a version, commands marked with versions are left out and only the unmarked one
        // stays.
        QTest::newRow("none") << "" << QStringList{"{root}/both"};
    }
    void versionFlagsAndIncludes() {
        QFETCH(QString, version);
        QFETCH(QStringList, made);
        bootscript::Script s;
        QString error;
        // The last mkdir mixes a version with another flag, so both kinds must be told apart
        // within one column. The cp has two sources before its destination.
        QVERIFY2(bootscript::parseScript(
                     QStringLiteral("reserved 10.9\n"
                                    "| hdiutil create {image} | create\n"
                                    "| hdiutil attach {image} | attach\n"
                                    "| mkdir {root}/both\n"
                                    "| mkdir {root}/late | 10.8 10.9\n"
                                    "| mkdir {root}/only | nostop 10.9\n"
                                    "| cp -R /etc/hosts /etc/master.passwd {root}/etc | passwd\n"),
                     &s, &error, version),
                 qPrintable(error));
        // Collected in script order, so the comparison covers the order of the steps as well as
        // their choice.
        QStringList got;
        for (const bootscript::Step &step : s.steps)
            if (step.tool == QLatin1String("mkdir"))
                got << step.args;
        QCOMPARE(got, made);
        // The cp carries no version mark, so it is the last step for every row.
        QVERIFY(s.steps.last().form == bootscript::Step::Form::Passwd);

        // The shared table of 10.8 and 10.9, through each version's own.
        bootscript::Script shared, own;
        QVERIFY2(bootscript::parseScript(QStringLiteral("reserved 10.9\ninclude 10.8-10.9.steps\n"), &shared,
                                         &error, version),
                 qPrintable(error));
        // The empty version has no table of its own to compare with.
        if (!version.isEmpty()) {
            QVERIFY2(bootscript::loadScript(version, &own, &error), qPrintable(error));
            QCOMPARE(shared.steps.size(), own.steps.size());
            // A step remembers the table it was read from: here the included one, not the text
            // that includes it.
            QCOMPARE(shared.steps.last().file, QStringLiteral("10.8-10.9.steps"));
        }
    }

    void refusesWhatItDoesNotKnow_data() {
        QTest::addColumn<QString>("steps"); // after a valid create and attach
        QTest::addColumn<QString>("reason");
        // Each row adds one faulty line to a script that is otherwise valid, so the refusal can
        // have no other cause.
        QTest::newRow("flag") << "| mkdir {root}/a | sometimes"
                              << "unknown flag";
        QTest::newRow("placeholder") << "| mkdir {home}/a"
                                     << "unknown placeholder";
        QTest::newRow("action") << "| @format {root}"
                                << "unknown action";
        // texttest needs a text in the first column, and this row leaves that column empty.
        QTest::newRow("text test without text") << "| mkdir {root}/a | texttest"
                                                << "needs a progress text";
        QTest::newRow("form of a mkdir") << "| mkdir {root}/a | passwd"
                                         << "ditto or cp";
        // Valid by itself; it is refused only because the frame before it already attaches the
        // image.
        QTest::newRow("second attach") << "| /usr/bin/hdiutil attach {image} | attach"
                                       << "one attach";
        QTest::newRow("directive") << "prefixes \"x\""
                                   << "unknown line";
        // A row has at most three columns: progress, command and flags.
        QTest::newRow("columns") << "a | b | c | d"
                                 << "columns";
        QTest::newRow("included table") << "include nothing.steps"
                                        << "no table nothing.steps";
        // Two sources, /a and /b, go to one destination, while dirdb takes a single one. The
        // passwd form has no such limit.
        QTest::newRow("dirdb of a batch") << "| ditto -rsrc /a /b {root}/c | dirdb"
                                          << "of one source";
    }
    void refusesWhatItDoesNotKnow() {
        QFETCH(QString, steps);
        QFETCH(QString, reason);
        bootscript::Script s;
        QString error;
        QVERIFY(!bootscript::parseScript(QStringLiteral("reserved 10.9\n| hdiutil create {image} | create\n"
                                                        "| hdiutil attach {image} | attach\n") +
                                             steps,
                                         &s, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(error.startsWith(QLatin1String("line 4:")));
    }

    void refusesAScriptWithoutItsFrame_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("no reserved folder")
            << "| hdiutil create {image} | create\n| hdiutil attach {image} | attach\n";
        QTest::newRow("no attach") << "reserved 10.9\n| hdiutil create {image} | create\n";
        // {root} is where the attached image is mounted, so a step that uses it can't come before
        // the attach.
        QTest::newRow("image root before the attach")
            << "reserved 10.9\n| hdiutil create {image} | create\n| mkdir {root}/a\n| hdiutil attach {image} "
               "| attach\n";
    }
    void refusesAScriptWithoutItsFrame() {
        QFETCH(QString, text);
        bootscript::Script s;
        QString error;
        QVERIFY(!bootscript::parseScript(text, &s, &error));
    }

    // Placeholders are replaced in one pass: a value that holds a placeholder's text (a mounted
    // name, a destination folder, a bundle name) is never read again.
    void placeholders_data() {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("name"); // the mounted name; {root} follows it
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("expanded");
        const QString image = QStringLiteral("/Users/Shared/VelmoraBootDVD.dmg");
        QTest::newRow("root") << "{root}/bin"
                              << "VelmoraBootDVD" << image << "/Volumes/VelmoraBootDVD/bin";
        // Reading the result again would find {root} inside the name and expand it once more,
        // giving /Volumes/Disk /Volumes/Disk {root}/bin.
        QTest::newRow("name holding {root}") << "{root}/bin"
                                             << "Disk {root}" << image << "/Volumes/Disk {root}/bin";
        QTest::newRow("name holding {name}") << "-volname {name}"
                                             << "A{name}B" << image << "-volname A{name}B";
        QTest::newRow("folder holding {name}") << "{image}"
                                               << "X" << "/Users/{name}/{root}.dmg" << "/Users/{name}/{root}.dmg";
        QTest::newRow("two in one") << "{name}:{root}"
                                    << "{image}" << image << "{image}:/Volumes/{image}";
        // Text in braces that is no known key stays as it is, and so does a lone brace at the end.
        QTest::newRow("unknown braces kept") << "{x}{root}{"
                                             << "V" << image << "{x}/Volumes/V{";
        QTest::newRow("bundle name") << "{root}/Applications/{bundlename}"
                                     << "V" << image << "/Volumes/V/Applications/{root} App.app";
    }
    void placeholders() {
        QFETCH(QString, arg);
        QFETCH(QString, name);
        QFETCH(QString, image);
        QFETCH(QString, expanded);
        // A QHash has no fixed order, so replacing key after key could even give different results
        // from run to run. The bundle values hold {root} to catch that.
        const QHash<QString, QString> values = {{QStringLiteral("{image}"), image},
                                                {QStringLiteral("{name}"), name},
                                                {QStringLiteral("{root}"), QStringLiteral("/Volumes/") + name},
                                                {QStringLiteral("{bundlename}"), QStringLiteral("{root} App.app")},
                                                {QStringLiteral("{bundle}"), QStringLiteral("/Applications/{root} App.app")}};
        QCOMPARE(bootscript::expandPlaceholders(arg, values), expanded);
    }

    // A binary record is read only as far as its own tables hold: a damaged or hostile one is
    // refused (and so left out of the image), never followed.
    void damagedBinaryRecords_data() {
        // bplist00 of the given objects, 1-byte references and offsets, top object 0.
        const auto plist = [](const QList<QByteArray> &objects, int top = 0, int offsetShift = 0) {
            QByteArray out("bplist00"), table;
            for (const QByteArray &o : objects) {
                // Each offset is noted before its object is appended; the first is 8, just behind
                // the header. In the sound record the offsets are 8, 11 and 18, and the whole is
                // 55 bytes long, so a shift of 60 puts all of them past the end.
                table.append(char(out.size() + offsetShift));
                out += o;
            }
            const int at = int(out.size());
            // The trailer has 32 bytes: six of padding, the two sizes (offset and reference, one
            // byte each), then three big-endian 64-bit numbers: object count, top object and the
            // position of the offset table.
            out += table + QByteArray(6, '\0') + '\x01' + '\x01';
            for (quint64 v : {quint64(objects.size()), quint64(top), quint64(at)})
                for (int i = 7; i >= 0; --i)
                    out += char(v >> (8 * i) & 0xff);
            return out;
        };
        // The high half of the first byte gives the type, 5 for an ASCII string, and the low half
        // its length: 6 for passwd, 1 for x.
        const QByteArray key("\x56passwd", 7), value("\x51x", 2);
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("readable");
        // A dictionary of one pair: key in object 1, value in object 2. The lengths are passed
        // explicitly because some rows hold zero bytes, at which a plain C string would end.
        QTest::newRow("sound") << plist({QByteArray("\xd1\x01\x02", 3), key, value}) << true;
        QTest::newRow("truncated") << plist({QByteArray("\xd1\x01\x02", 3), key, value}).chopped(1) << false;
        QTest::newRow("newer format")
            << plist({QByteArray("\xd1\x01\x02", 3), key, value}).replace("bplist00", "bplist15") << false;
        // The value refers to object 0, the dictionary itself; following it would never come to an
        // end.
        QTest::newRow("holds itself") << plist({QByteArray("\xd1\x01\x00", 3), key, value}) << false;
        QTest::newRow("reference past the objects") << plist({QByteArray("\xd1\x01\x09", 3), key, value}) << false;
        QTest::newRow("offset past the objects") << plist({QByteArray("\xd1\x01\x02", 3), key, value}, 0, 60)
                                                 << false;
        QTest::newRow("top past the objects") << plist({QByteArray("\xd1\x01\x02", 3), key, value}, 7) << false;
        // The low half f says that the count follows as an integer, here of eight bytes and with
        // the value 2 to the 40th. The count has to be held against the size of the record before
        // anything is read or reserved for it.
        QTest::newRow("huge collection")
            << plist({QByteArray("\xdf\x13\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02", 12), key, value})
            << false;
        QTest::newRow("unknown object") << plist({QByteArray("\xd1\x01\x02", 3), key, QByteArray("\x70")})
                                        << false;
    }
    void damagedBinaryRecords() {
        QFETCH(QByteArray, record);
        QFETCH(bool, readable);
        QByteArray out;
        QCOMPARE(bootable::RecordWithoutPasswords(record, &out), readable);
        // The password x must be gone and a one-character string holding the star in its place.
        // The record is binary, so a failure prints it as hex.
        if (readable)
            QVERIFY2(!out.contains("\x51x") && out.contains("\x51*"), out.toHex().constData());
    }

    void disabledPasswords_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        // The commented line keeps its x although it has colons like an entry, and an entry that
        // already has a star comes out unchanged.
        QTest::newRow("entries and comments")
            << QByteArray(
                   "##\n# "
                   "root:x:0\nroot:$1$ab$cd:0:0::0:0:System:/var/root:/bin/sh\nnobody:*:-2:-2::0:0:N:/:/x\n")
            << QByteArray(
                   "##\n# root:x:0\nroot:*:0:0::0:0:System:/var/root:/bin/sh\nnobody:*:-2:-2::0:0:N:/:/x\n");
        // An empty field gets the star too, since empty means no password is asked for. The input
        // has no final newline, and none is added.
        QTest::newRow("empty password field")
            << QByteArray("guest::201:201::0:0:Guest:/Users/guest:/bin/sh")
            << QByteArray("guest:*:201:201::0:0:Guest:/Users/guest:/bin/sh");
        // With no third field the password ends at the newline, which has to survive.
        QTest::newRow("only two fields") << QByteArray("odd:secret\n") << QByteArray("odd:*\n");
        QTest::newRow("blank lines kept") << QByteArray("\n\nroot:pw:0\n") << QByteArray("\n\nroot:*:0\n");
    }
    void disabledPasswords() {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(bootable::DisabledPasswords(in), out);
    }

    // A directory record keeps its fields but loses its password value and hashes; a record that
    // can't be read is refused, not copied as it is.
    void recordWithoutPasswords() {
        const QByteArray record = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\">\n<dict>\n"
                                  "<key>name</key><array><string>kestrune</string></array>\n"
                                  "<key>passwd</key><array><string>$1$ab$secret</string></array>\n"
                                  "<key>ShadowHashData</key><array><data>c2FzqvD0TBcdh4l=</data></array>\n"
                                  "<key>KerberosKeys</key><array><data>a2V5</data></array>\n"
                                  "<key>uid</key><array><string>501</string></array>\n"
                                  "</dict>\n</plist>\n";
        QByteArray out;
        QVERIFY(bootable::RecordWithoutPasswords(record, &out));
        // The hash entries go with their keys, whereas passwd keeps its key and only its value
        // becomes a star.
        for (const char *gone :
             {"$1$ab$secret", "ShadowHashData", "c2FzqvD0TBcdh4l=", "KerberosKeys", "a2V5"})
            QVERIFY2(!out.contains(gone), gone);
        for (const char *kept :
             {"<string>kestrune</string>", "<key>uid</key>", "<string>501</string>", "<key>passwd</key>"})
            QVERIFY2(out.contains(kept), kept);
        QVERIFY(out.contains("<string>*</string>"));
        // A record with nothing of the kind (a group) stays byte for byte.
        const QByteArray group =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>name</key>\n\t<array><string>admin</string></array>\n</dict>\n</plist>\n";
        // out still holds the previous record here, so the comparison also shows that it is
        // replaced and not appended to.
        QVERIFY(bootable::RecordWithoutPasswords(group, &out));
        QCOMPARE(out, group);
        // The binary header with two bytes behind it, too short to hold a trailer.
        QVERIFY(!bootable::RecordWithoutPasswords("bplist00\x01\x02", &out));
        // A key without a value: well-formed XML, but not a valid property list.
        QVERIFY(!bootable::RecordWithoutPasswords("<plist><dict><key>passwd</key></dict></plist>", &out));
    }
};

// Runs on a QCoreApplication, which is enough for QProcess, so these tests need no display.
QTEST_GUILESS_MAIN(TestBootScript)
#include "tst_bootscript.moc"
