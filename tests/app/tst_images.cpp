// Every image that the program's forms and style sheets name loads from the program's resources:
// the paths are read from the sources themselves (forms, code, style sheet files), so a picture
// named anywhere and drawn nowhere fails here.
#include <QDirIterator>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestImages : public QObject {
    Q_OBJECT

    // ":/images/NAME" and ":images/NAME" as the sources write them, with the files naming them.
    static QMap<QString, QStringList> namedImages() {
        static const QRegularExpression re(QStringLiteral(R"(:/?images/[A-Za-z0-9_.-]+\.(?:png|gif|jpg|svg))"));
        QMap<QString, QStringList> named;
        const QString top = QStringLiteral(KESTRUNE_SOURCE_DIR);
        for (const char *folder :
             {"app", "bootable", "disks", "forms", "permissions", "platform", "rebuild", "repair", "update", "resources"}) {
            QDirIterator it(top + QLatin1Char('/') + QLatin1String(folder),
                            {QStringLiteral("*.ui"), QStringLiteral("*.cpp"), QStringLiteral("*.h"),
                             QStringLiteral("*.qss")},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                const QString text = QString::fromUtf8(f.readAll());
                for (auto m = re.globalMatch(text); m.hasNext();) {
                    QString path = m.next().captured();
                    if (!path.startsWith(QLatin1String(":/")))
                        path.insert(1, QLatin1Char('/'));
                    named[path] << it.filePath().mid(top.size() + 1);
                }
            }
        }
        return named;
    }

  private slots:
    void initTestCase() {
        // The image trees of the libraries, as their windows register them.
        Q_INIT_RESOURCE(repair);
        Q_INIT_RESOURCE(details);
        Q_INIT_RESOURCE(update);
        Q_INIT_RESOURCE(bootable);
    }

    void everyNamedImageLoads() {
        const QMap<QString, QStringList> named = namedImages();
        QVERIFY2(named.contains(QStringLiteral(":/images/img_StopPressed.png")), "the sources were not read");
        QStringList missing;
        for (auto it = named.cbegin(); it != named.cend(); ++it) {
            QImageReader reader(it.key());
            const QImage image = reader.read();
            if (image.isNull() || image.width() < 1)
                missing << QStringLiteral("%1 (named in %2): %3")
                               .arg(it.key(), it.value().join(QStringLiteral(", ")), reader.errorString());
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestImages)
#include "tst_images.moc"
