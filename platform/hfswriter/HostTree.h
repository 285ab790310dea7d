// Host folders as volume trees: a folder of the host (a mounted volume's folder) read into a tree
// for the writer, and a volume's tree written out into an empty folder.
#pragma once

#include "HfsWriter.h"
#include "VolumeReader.h"

#include <QStringList>
#include <memory>
#include <vector>

namespace hfswriter {

struct HostTree {
    Tree tree;
    std::vector<QString> paths; // host path of each item
    QStringList skipped;        // what a volume can't hold (sockets, devices, pipes), one line each
};

// Reads the folder `dir` and everything in it, following no link. Owners are the system's
// (kplatform::systemOwner), modes and dates the host's (the creation date is the modification
// date). A name that isn't UTF-8 fails the scan.
bool scanHostTree(const QString &dir, HostTree *out, QString *error);

// Reads item data from the host files of a scanned tree.
std::unique_ptr<DataSource> hostDataSource(const HostTree &tree);

// Writes a volume's tree into the empty folder `dir`: folders, files and their data, symbolic
// links and hard links; then owners (kplatform::setSystemOwner), modes and dates, each folder
// after its contents. Items whose names the host can't hold are left out and listed in `skipped`,
// and so are owners it can neither set nor record.
bool extractTree(const VolumeTree &tree, DataSource *data, const QString &dir, QStringList *skipped,
                 QString *error);

// Path of each item relative to the root ("" for the root itself, "a/b" below it).
std::vector<QString> itemPaths(const Tree &tree);

// Removes a folder and everything in it without following links or leaving its file system.
// Folders are given owner rwx before they are entered, so that read-only ones can be emptied.
// What can't be removed is left, the rest goes; false with the first failure.
bool removeTree(const QString &dir, QString *error);

// Test seam: removeTree can't remove entries of this name (EPERM), as with an entry the user may
// not delete; empty switches it off.
void setUndeletableName(const QString &name);

} // namespace hfswriter
