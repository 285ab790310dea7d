// Binary property lists ("bplist00"), read into a table of objects and written back, so that the
// image builder can take entries out of a directory record stored in that form.
//
// Scalars (numbers, dates, booleans, UIDs) are kept as their encoded bytes and written back as
// they were; strings and data keep their bytes; arrays, sets and dictionaries hold references to
// other objects of the table. Reading is bounded by the file: every offset, count and reference is
// checked, and nesting is limited, so a damaged or hostile file is refused, never followed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace bplist {

struct Object {
    enum class Kind { Scalar, Data, AsciiString, Utf16String, Array, Set, Dict };
    Kind kind = Kind::Scalar;
    QByteArray bytes;     // Scalar: marker and payload; Data, strings: the content (UTF-16 big-endian)
    QList<int> children;  // Array, Set: the items; Dict: the keys, then the values
};

struct Plist {
    QList<Object> objects;
    int top = 0;

    // A string object's text; "" for any other object.
    QString text(int index) const;
    // Adds an object and gives its index.
    int add(const Object &object);
};

bool isBinary(const QByteArray &data);

// False (with a reason) when `data` is not a binary property list this can read.
bool read(const QByteArray &data, Plist *plist, QString *error = nullptr);

// The property list as "bplist00", with only the objects that the top object reaches.
QByteArray write(const Plist &plist);

} // namespace bplist
