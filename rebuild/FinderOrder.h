// Finder order of names: case- and width-insensitive, code units compared as they stand
// (no normalisation, digits character by character), ties broken by the code units themselves so
// that the order is total and repeatable. Used only to order names for display and processing;
// the B-tree keys follow the volume's own key order.
#pragma once

#include <QString>
#include <QStringList>

QStringList SortedString_Using_UCASorting(QStringList names);

// Three-way comparison under the Finder options (-1, 0, +1); 0 only for identical names.
int finderSortWithLocale(const QString &a, const QString &b);
