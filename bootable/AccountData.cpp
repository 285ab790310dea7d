// Account file and directory records without their passwords.
#include "AccountData.h"

#include "BinaryPlist.h"

#include <QSet>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace bootable {

// Works line by line: "root:abc:0:0" becomes "root:*:0:0". A line without a colon, or one starting
// with '#', passes through unchanged.
QByteArray DisabledPasswords(const QByteArray &accountFile) {
    QByteArray out;
    out.reserve(accountFile.size());
    const QList<QByteArray> lines = accountFile.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        const int first = line.indexOf(':');
        if (!line.startsWith('#') && first >= 0) {
            const int second = line.indexOf(':', first + 1);
            // With no second colon the password field runs to the end of the line, so "name:abc"
            // becomes "name:*".
            const int end = second < 0 ? line.size() : second;
            line = line.left(first + 1) + '*' + line.mid(end);
        }
        out += line;
        // Breaks go only between the split parts. A file ending in a line break has an empty last
        // part, so its final break is restored and none is added to a file without one.
        if (i + 1 < lines.size())
            out += '\n';
    }
    return out;
}

namespace {

// The stored password hashes of a user record, left out of the image whole.
const QSet<QString> &hashKeys() {
    static const QSet<QString> keys = {QStringLiteral("ShadowHashData"), QStringLiteral("KerberosKeys"),
                                       QStringLiteral("HeimdalSRPKey")};
    return keys;
}

// A binary record: the top dictionary's hashes left out, its "passwd" value replaced by ["*"].
bool BinaryRecordWithoutPasswords(const QByteArray &record, QByteArray *out) {
    bplist::Plist plist;
    if (!bplist::read(record, &plist))
        return false;
    bplist::Object &top = plist.objects[plist.top];
    if (top.kind != bplist::Object::Kind::Dict) {
        *out = record;
        return true;
    }
    // A dictionary's children are all its keys followed by all its values, so key i belongs to
    // value i of the second half.
    const int pairs = int(top.children.size() / 2);
    QList<int> keys = top.children.mid(0, pairs), values = top.children.mid(pairs);
    bool changed = false;
    // Runs from the last pair to the first, so that removing a pair does not shift the ones still
    // to be visited.
    for (int i = pairs - 1; i >= 0; --i) {
        const QString key = plist.text(keys[i]);
        if (hashKeys().contains(key)) {
            keys.removeAt(i);
            values.removeAt(i);
            changed = true;
        } else if (key == QLatin1String("passwd")) {
            // The replacement is two new objects at the end of the table, a string and an array
            // that refers to it. The old value stays in the table but loses this reference, and
            // bplist::write leaves out objects that nothing reachable refers to.
            bplist::Object star;
            star.kind = bplist::Object::Kind::AsciiString;
            star.bytes = "*";
            bplist::Object array;
            array.kind = bplist::Object::Kind::Array;
            array.children << plist.add(star);
            values[i] = plist.add(array);
            changed = true;
        }
    }
    if (!changed) {
        *out = record;
        return true;
    }
    // Looks the top object up again instead of using `top`: plist.add may have moved the list's
    // storage, which would leave that reference dangling.
    plist.objects[plist.top].children = keys + values;
    const QByteArray written = bplist::write(plist);
    // An empty result is how bplist::write reports failure; *out is then left untouched.
    if (written.isEmpty())
        return false;
    *out = written;
    return true;
}

} // namespace

// Copies the XML token by token into a second document, dropping or replacing values on the way.
// The copy is used only if a password key was met; otherwise the original bytes are returned.
bool RecordWithoutPasswords(const QByteArray &record, QByteArray *out) {
    if (bplist::isBinary(record))
        return BinaryRecordWithoutPasswords(record, out);
    const QSet<QString> &hashes = hashKeys();
    QXmlStreamReader in(record);
    QByteArray result;
    QXmlStreamWriter w(&result);
    w.setAutoFormatting(true);
    int depth = 0;     // element depth: plist 1, its dict 2, the dict's keys and values 3
    int skipDepth = 0; // > 0: inside a value being left out, down to this depth
    bool replaceNext = false;
    QString lastKey;
    bool changed = false; // a password value or hash was met
    while (!in.atEnd()) {
        in.readNext();
        switch (in.tokenType()) {
        case QXmlStreamReader::StartDocument:
            w.writeStartDocument();
            break;
        case QXmlStreamReader::DTD:
            w.writeDTD(in.text().toString());
            break;
        case QXmlStreamReader::StartElement: {
            ++depth;
            if (depth == 1 && in.name() != QLatin1String("plist"))
                return false; // XML, but not a property list
            // The depth is counted even while skipping, because the end of the skipped value is
            // recognised by its depth.
            if (skipDepth)
                break;
            if (depth == 3 && in.name() != QLatin1String("key")) {
                if (hashes.contains(lastKey)) {
                    // For a hash stored as an array of data, the array sets skipDepth to 3. The
                    // data element goes to depth 4 and back without ending the skip; the array's
                    // own end tag, met at depth 3, clears it.
                    skipDepth = depth;
                    break;
                }
                if (replaceNext) {
                    replaceNext = false;
                    w.writeStartElement(QStringLiteral("array"));
                    w.writeTextElement(QStringLiteral("string"), QStringLiteral("*"));
                    w.writeEndElement();
                    skipDepth = depth;
                    break;
                }
            }
            if (depth == 3 && in.name() == QLatin1String("key")) {
                lastKey = in.readElementText();
                // readElementText has already consumed the key's end tag, so no EndElement token
                // will come to undo the increment above.
                --depth;
                changed |= hashes.contains(lastKey) || lastKey == QLatin1String("passwd");
                if (hashes.contains(lastKey))
                    break;
                w.writeTextElement(QStringLiteral("key"), lastKey);
                replaceNext = lastKey == QLatin1String("passwd");
                break;
            }
            w.writeStartElement(in.name().toString());
            w.writeAttributes(in.attributes());
            break;
        }
        case QXmlStreamReader::EndElement:
            if (skipDepth) {
                // Compared before the decrement, as `depth` still counts the element that is
                // closing here.
                if (depth == skipDepth)
                    skipDepth = 0;
                --depth;
                break;
            }
            --depth;
            w.writeEndElement();
            break;
        case QXmlStreamReader::Characters:
            if (!skipDepth && !in.isWhitespace())
                w.writeCharacters(in.text().toString());
            break;
        case QXmlStreamReader::EndDocument:
            w.writeEndDocument();
            break;
        default:
            break;
        }
    }
    // A "passwd" key with no value after it would leave the new dictionary unbalanced, so it is
    // refused like malformed XML.
    if (in.hasError() || replaceNext)
        return false;
    *out = changed ? result : record;
    return true;
}

} // namespace bootable
