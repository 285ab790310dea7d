// Reading and writing binary property lists (the format is described in BinaryPlist.h).
#include "BinaryPlist.h"

#include <QHash>

namespace bplist {

namespace {

// The trailer's size: six bytes that read() skips, two one-byte sizes, then three eight-byte
// numbers, 6 + 2 + 24 = 32.
constexpr int kTrailer = 32;
// The largest number of objects on one path from the top object, the top included.
constexpr int kMaxDepth = 512;

// The most significant byte comes first: 01 2c gives 1 * 256 + 44 = 300. Callers pass at most 8
// bytes, which just fill the result.
quint64 bigEndian(const char *p, int size) {
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = v << 8 | quint8(p[i]);
    return v;
}

void appendBigEndian(QByteArray *out, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i)
        out->append(char(value >> (8 * i) & 0xff));
}

// The smallest of the widths 1, 2, 4 and 8 that holds the value: 255 takes one byte, 256 takes
// two.
int sizeFor(quint64 value) {
    return value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffu ? 4 : 8;
}

// A marker with a count: the count in the low nibble, or 0xF followed by an integer object.
void appendMarker(QByteArray *out, quint8 high, quint64 count) {
    // The nibble value 15 announces a separate count, so 15 itself already needs the long form. An
    // ASCII string of 20 characters starts 5f 10 14, one of 300 characters 5f 11 01 2c.
    if (count < 15) {
        out->append(char(high << 4 | count));
        return;
    }
    out->append(char(high << 4 | 0xf));
    const int size = sizeFor(count);
    // The integer's low nibble is the power of two of its byte count, which readCount undoes with
    // 1 << nibble.
    out->append(char(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
    appendBigEndian(out, count, size);
}

// Decodes single objects. `end`, `refSize` and `count` come from the trailer and must be set
// before the first readObject, since the bounds checks rest on them.
struct Reader {
    const QByteArray &data;
    qint64 end = 0; // objects lie before this offset
    int refSize = 1;
    quint64 count = 0;
    QString error;

    // Keeps the first reason only, and returns false so that callers can report and leave in one
    // statement.
    bool fail(const QString &why) {
        if (error.isEmpty())
            error = why;
        return false;
    }

    // The count of the object at `at` (marker low nibble `low`); *pos goes past it.
    bool readCount(int low, qint64 *pos, quint64 *n) {
        if (low != 0xf) {
            *n = quint64(low);
            return true;
        }
        if (*pos >= end)
            return fail(QStringLiteral("a count runs past the objects"));
        const quint8 marker = quint8(data[*pos]);
        if (marker >> 4 != 1 || (marker & 0xf) > 3)
            return fail(QStringLiteral("a count is not an integer"));
        const int size = 1 << (marker & 0xf);
        if (*pos + 1 + size > end)
            return fail(QStringLiteral("a count runs past the objects"));
        *n = bigEndian(data.constData() + *pos + 1, size);
        *pos += 1 + size;
        return true;
    }

    // Reads one object without following its references; they are only checked against `count`, so
    // objects may refer to ones later in the table. Offsets below 8 would point into the
    // "bplist00" header.
    bool readObject(qint64 at, Object *object) {
        if (at < 8 || at >= end)
            return fail(QStringLiteral("an object lies outside the file"));
        const quint8 marker = quint8(data[at]);
        const int high = marker >> 4, low = marker & 0xf;
        qint64 pos = at + 1;
        // Keeps the marker together with the payload, so that write() can copy the bytes out
        // without knowing what they mean.
        auto scalar = [&](qint64 size) {
            if (pos + size > end)
                return fail(QStringLiteral("an object runs past the objects"));
            object->kind = Object::Kind::Scalar;
            object->bytes = data.mid(at, 1 + size);
            return true;
        };
        switch (high) {
        // These objects consist of the marker alone, hence a payload of 0 bytes.
        case 0x0:
            if (low != 0x0 && low != 0x8 && low != 0x9 && low != 0xf)
                return fail(QStringLiteral("unknown object 0x%1").arg(marker, 2, 16, QLatin1Char('0')));
            return scalar(0);
        case 0x1:
            if (low > 4)
                return fail(QStringLiteral("an integer of 2^%1 bytes").arg(low));
            return scalar(qint64(1) << low);
        case 0x2:
            if (low != 2 && low != 3)
                return fail(QStringLiteral("a real of 2^%1 bytes").arg(low));
            return scalar(qint64(1) << low);
        case 0x3:
            if (low != 3)
                return fail(QStringLiteral("a date of another size"));
            return scalar(8);
        case 0x8:
            return scalar(low + 1);
        case 0x4:
        case 0x5:
        case 0x6: {
            quint64 n = 0;
            if (!readCount(low, &pos, &n))
                return false;
            // A UTF-16 string's count is in code units of two bytes each, so a count of 5 covers
            // 10 bytes.
            const quint64 size = high == 0x6 ? n * 2 : n;
            // `n` can be any 64-bit number here. Testing it against the file's size first keeps
            // the signed sum that follows from overflowing.
            if (n > quint64(end) || pos + qint64(size) > end)
                return fail(QStringLiteral("a string or data runs past the objects"));
            object->kind = high == 0x4   ? Object::Kind::Data
                           : high == 0x5 ? Object::Kind::AsciiString
                                         : Object::Kind::Utf16String;
            object->bytes = data.mid(pos, qsizetype(size));
            return true;
        }
        case 0xa:
        case 0xc:
        case 0xd: {
            quint64 n = 0;
            if (!readCount(low, &pos, &n))
                return false;
            // A dictionary's count is its number of pairs; each pair has two references, with the
            // keys' references all before the values'.
            const quint64 refs = high == 0xd ? n * 2 : n;
            if (n > quint64(end) || pos + qint64(refs) * refSize > end)
                return fail(QStringLiteral("a collection runs past the objects"));
            object->kind = high == 0xa   ? Object::Kind::Array
                           : high == 0xc ? Object::Kind::Set
                                         : Object::Kind::Dict;
            object->children.reserve(int(refs));
            for (quint64 i = 0; i < refs; ++i) {
                const quint64 ref = bigEndian(data.constData() + pos + qint64(i) * refSize, refSize);
                // This makes every child a valid index into the finished table, which reachable()
                // relies on when it looks children up unchecked.
                if (ref >= count)
                    return fail(QStringLiteral("a reference to object %1 of %2").arg(ref).arg(count));
                object->children << int(ref);
            }
            return true;
        }
        default:
            return fail(QStringLiteral("unknown object 0x%1").arg(marker, 2, 16, QLatin1Char('0')));
        }
    }
};

// Every object the top reaches, in the order first met; false on a cycle or too deep a nesting.
bool reachable(const Plist &plist, QList<int> *order) {
    // A depth-first walk with its own stack instead of recursion, so deep nesting can't exhaust
    // the call stack.
    QHash<int, int> state; // 1: on the path, 2: done
    struct Frame {
        int object;
        int next;
    };
    QList<Frame> path{{plist.top, 0}};
    state.insert(plist.top, 1);
    order->append(plist.top);
    while (!path.isEmpty()) {
        // This reference is valid only until path.append below moves the frames, so f.next is
        // advanced before that.
        Frame &f = path.last();
        const QList<int> &children = plist.objects[f.object].children;
        if (f.next == children.size()) {
            state.insert(f.object, 2);
            path.removeLast();
            continue;
        }
        const int child = children[f.next++];
        const int seen = state.value(child);
        // The child is still open further up the path, so it contains itself.
        if (seen == 1)
            return false;
        // An object shared by several parents is no cycle; it is listed once, at its first
        // meeting.
        if (seen == 2)
            continue;
        if (path.size() >= kMaxDepth)
            return false;
        state.insert(child, 1);
        order->append(child);
        path.append({child, 0});
    }
    return true;
}

} // namespace

QString Plist::text(int index) const {
    if (index < 0 || index >= objects.size())
        return QString();
    const Object &o = objects[index];
    if (o.kind == Object::Kind::AsciiString)
        return QString::fromLatin1(o.bytes);
    if (o.kind != Object::Kind::Utf16String)
        return QString();
    QString s;
    s.reserve(int(o.bytes.size() / 2));
    // Joins two bytes into one code unit, high byte first: 00 41 gives "A". An odd last byte is
    // ignored.
    for (int i = 0; i + 1 < o.bytes.size(); i += 2)
        s.append(QChar(char16_t(quint8(o.bytes[i]) << 8 | quint8(o.bytes[i + 1]))));
    return s;
}

// Existing indexes stay valid, but references into `objects` may not, because the append can move
// the storage.
int Plist::add(const Object &object) {
    objects.append(object);
    return int(objects.size() - 1);
}

bool isBinary(const QByteArray &data) {
    return data.startsWith("bplist");
}

// Takes the sizes and the table position from the trailer, reads every object in table order, then
// checks the nesting. *plist is assigned only at the end, so a failure leaves it as it was.
bool read(const QByteArray &data, Plist *plist, QString *error) {
    Reader r{data};
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!data.startsWith("bplist00"))
        return fail(QStringLiteral("not a bplist00 property list"));
    // The smallest file has the 8-byte header, one object byte and the trailer, 41 bytes; the
    // trailer reads below depend on this.
    if (data.size() < 8 + 1 + kTrailer)
        return fail(QStringLiteral("too short"));
    const char *t = data.constData() + data.size() - kTrailer;
    const int offsetSize = quint8(t[6]);
    r.refSize = quint8(t[7]);
    r.count = bigEndian(t + 8, 8);
    const quint64 top = bigEndian(t + 16, 8);
    const quint64 table = bigEndian(t + 24, 8);
    const quint64 tableEnd = quint64(data.size() - kTrailer);
    if (offsetSize < 1 || offsetSize > 8 || r.refSize < 1 || r.refSize > 8)
        return fail(QStringLiteral("bad sizes in the trailer"));
    // The count is held to the file's size before it is multiplied, so the product with an offset
    // size of at most 8 can't wrap. The table can't start before 9, the header plus one object
    // byte.
    if (r.count == 0 || r.count > tableEnd || top >= r.count || table < 9 || table > tableEnd ||
        r.count * quint64(offsetSize) > tableEnd - table)
        return fail(QStringLiteral("bad object table in the trailer"));
    r.end = qint64(table);
    Plist p;
    p.objects.reserve(int(r.count));
    for (quint64 i = 0; i < r.count; ++i) {
        Object o;
        const quint64 at = bigEndian(data.constData() + table + i * quint64(offsetSize), offsetSize);
        // Compared unsigned before the cast, since an eight-byte offset could turn negative as a
        // qint64.
        if (at > quint64(r.end) || !r.readObject(qint64(at), &o))
            return fail(r.error.isEmpty() ? QStringLiteral("an object lies outside the file") : r.error);
        p.objects.append(o);
    }
    p.top = int(top);
    // The order itself isn't needed here; the walk is run only to refuse cycles and excessive
    // depth.
    QList<int> order;
    if (!reachable(p, &order))
        return fail(QStringLiteral("objects that contain themselves or nest too deep"));
    *plist = p;
    return true;
}

// Walks the table from the top object and writes what it meets, renumbered in that order. An empty
// result means failure: an empty table, a cycle or nesting that is too deep.
QByteArray write(const Plist &plist) {
    QList<int> order;
    if (plist.objects.isEmpty() || !reachable(plist, &order))
        return QByteArray();
    // Maps old indexes to new ones. If the top is object 7, it becomes 0, and the first child met
    // becomes 1.
    QHash<int, int> index;
    for (int i = 0; i < order.size(); ++i)
        index.insert(order[i], i);
    // Sized for the number of objects, which is one above the highest index, so 256 objects
    // already take two-byte references.
    const int refSize = sizeFor(quint64(order.size()));
    QByteArray out("bplist00");
    QList<quint64> offsets;
    for (int id : order) {
        const Object &o = plist.objects[id];
        offsets << quint64(out.size());
        switch (o.kind) {
        case Object::Kind::Scalar:
            out += o.bytes;
            break;
        case Object::Kind::Data:
            appendMarker(&out, 0x4, quint64(o.bytes.size()));
            out += o.bytes;
            break;
        case Object::Kind::AsciiString:
            appendMarker(&out, 0x5, quint64(o.bytes.size()));
            out += o.bytes;
            break;
        case Object::Kind::Utf16String:
            appendMarker(&out, 0x6, quint64(o.bytes.size() / 2));
            out += o.bytes;
            break;
        case Object::Kind::Array:
        case Object::Kind::Set:
        case Object::Kind::Dict: {
            const quint8 high = o.kind == Object::Kind::Array ? 0xa : o.kind == Object::Kind::Set ? 0xc : 0xd;
            // The marker counts pairs for a dictionary, but the loop below writes all children,
            // keys first, in the order they are stored.
            appendMarker(&out, high,
                         quint64(o.kind == Object::Kind::Dict ? o.children.size() / 2 : o.children.size()));
            for (int child : o.children)
                appendBigEndian(&out, quint64(index.value(child)), refSize);
            break;
        }
        }
    }
    const quint64 table = quint64(out.size());
    // Offsets grow as objects are written, so the last one decides the width for all.
    const int offsetSize = sizeFor(offsets.isEmpty() ? 0 : offsets.last());
    for (quint64 at : offsets)
        appendBigEndian(&out, at, offsetSize);
    // Fills the bytes before the two sizes, which read() expects at positions 6 and 7 of the
    // trailer.
    out.append(QByteArray(6, '\0'));
    out.append(char(offsetSize));
    out.append(char(refSize));
    appendBigEndian(&out, quint64(order.size()), 8);
    appendBigEndian(&out, 0, 8); // the top object is written first
    appendBigEndian(&out, table, 8);
    return out;
}

} // namespace bplist
