// The read-only product plist of the outer bundle ("VelmoraKestrune.plist"): an XML property
// list whose top-level dictionary holds the links and the update location as strings.
#pragma once

#include <QMap>
#include <QString>

// Every string entry of the plist's top-level dictionary; empty when the file is missing or
// not a property list. Entries of other types are left out.
QMap<QString, QString> ReadPlistStrings(const QString &plistPath);

// One string entry; the empty text when the file or the key is missing.
QString ReadPlistString(const QString &plistPath, const QString &key);
