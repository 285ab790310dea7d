// Reads the string entries of an XML property list with Qt's stream reader. Only the top-level
// dictionary is looked at; nested containers are skipped whole.
#include "ProductPlist.h"

#include <QFile>
#include <QXmlStreamReader>

QMap<QString, QString> ReadPlistStrings(const QString &plistPath)
{
    QMap<QString, QString> out;
    QFile file(plistPath);
    if (plistPath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return out;
    QXmlStreamReader xml(&file);
    // Find <plist><dict>.
    bool inDict = false;
    while (!xml.atEnd() && !inDict) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("dict"))
            inDict = true;
    }
    if (!inDict)
        return out;
    QString key;
    bool haveKey = false;
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QLatin1String("key")) {
            key = xml.readElementText();
            haveKey = true;
        } else if (name == QLatin1String("string")) {
            const QString value = xml.readElementText();
            if (haveKey)
                out.insert(key, value);
            haveKey = false;
        } else {
            xml.skipCurrentElement();
            haveKey = false;
        }
    }
    return out;
}

QString ReadPlistString(const QString &plistPath, const QString &key)
{
    return ReadPlistStrings(plistPath).value(key);
}
