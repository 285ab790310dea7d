// Volumes mounted as folders: the record, the bless hook, the mount and the write-back.
#include "MountedVolume.h"

#include "CatalogRecords.h"
#include "HostDescription.h"
#include "HostRoot.h"
#include "HostTree.h"
#include "SystemPaths.h"
#include "VolumeReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hfswriter {

namespace {

// The name becomes part of a file name in mountRecordPath, so loading and saving a record check
// its shape first: "disk2" and "disk2s1" pass, while "disk2s1s1", "disk" or a name holding a slash
// don't.
bool validBsdName(const QString &bsd) {
    static const QRegularExpression re(QStringLiteral("^disk\\d+(s\\d+)?$"));
    return re.match(bsd).hasMatch();
}

// Reads errno as it stands, so it has to be called before another system call can overwrite the
// failure it describes.
QString sysError() {
    return QString::fromLocal8Bit(strerror(errno));
}

// The 64-bit journalBytes and volumeId go out as decimal strings: many JSON readers hold numbers
// as doubles, exact to 2^53, and a uint64_t may not fit in qint64 either. The 32-bit fields fit in
// qint64 and stay numbers. formatFromJson must read each key in the same form.
QJsonObject formatToJson(const FormatOptions &f) {
    QJsonObject o;
    o[QStringLiteral("volumeName")] = f.volumeName;
    o[QStringLiteral("caseSensitive")] = f.caseSensitive;
    o[QStringLiteral("journaled")] = f.journaled;
    o[QStringLiteral("blockSize")] = qint64(f.blockSize);
    o[QStringLiteral("catalogNodeSize")] = qint64(f.catalogNodeSize);
    o[QStringLiteral("extentsNodeSize")] = qint64(f.extentsNodeSize);
    o[QStringLiteral("attributesNodeSize")] = qint64(f.attributesNodeSize);
    o[QStringLiteral("journalBytes")] = QString::number(f.journalBytes);
    o[QStringLiteral("sectorSize")] = qint64(f.sectorSize);
    o[QStringLiteral("createDate")] = qint64(f.createDate);
    o[QStringLiteral("volumeId")] = QString::number(f.volumeId);
    return o;
}

// A missing key falls back to the FormatOptions default for the name, the block size and the
// extents and attributes node sizes, to 512 for the sector size, and to zero or false for the
// rest.
FormatOptions formatFromJson(const QJsonObject &o) {
    FormatOptions f;
    f.volumeName = o.value(QStringLiteral("volumeName")).toString(f.volumeName);
    f.caseSensitive = o.value(QStringLiteral("caseSensitive")).toBool();
    f.journaled = o.value(QStringLiteral("journaled")).toBool();
    f.blockSize = uint32_t(o.value(QStringLiteral("blockSize")).toInteger(f.blockSize));
    f.catalogNodeSize = uint32_t(o.value(QStringLiteral("catalogNodeSize")).toInteger(0));
    f.extentsNodeSize = uint32_t(o.value(QStringLiteral("extentsNodeSize")).toInteger(f.extentsNodeSize));
    f.attributesNodeSize =
        uint32_t(o.value(QStringLiteral("attributesNodeSize")).toInteger(f.attributesNodeSize));
    f.journalBytes = o.value(QStringLiteral("journalBytes")).toString().toULongLong();
    f.sectorSize = uint32_t(o.value(QStringLiteral("sectorSize")).toInteger(512));
    f.createDate = uint32_t(o.value(QStringLiteral("createDate")).toInteger(0));
    f.volumeId = o.value(QStringLiteral("volumeId")).toString().toULongLong();
    return f;
}

// A path for the record: inside the volume, with a leading "/" ("/" for the root). Takes a path
// inside the volume, or a system or host path under the mount point.
bool volumePath(const QString &mountPoint, const QString &given, QString *out) {
    // An empty path succeeds with an empty result, which is how a caller clears the blessed folder
    // or boot file.
    if (given.isEmpty()) {
        *out = QString();
        return true;
    }
    QString p = QDir::cleanPath(kplatform::fixedPath(given));
    if (p == mountPoint) {
        *out = QStringLiteral("/");
        return true;
    }
    // The added slash keeps a volume whose name merely begins alike from matching: with
    // "/Volumes/Boot" mounted, "/Volumes/Boot/System" becomes "/System", but "/Volumes/Boot2/x"
    // falls through and is refused below.
    if (p.startsWith(mountPoint + QLatin1Char('/'))) {
        *out = p.mid(mountPoint.size());
        return true;
    }
    // Any other absolute path is taken as already inside the volume, so "/System/Library" passes
    // unchanged. Paths below "/Volumes/" are refused here because they name another volume, and
    // relative paths because they have no known base.
    if (p.startsWith(QLatin1Char('/')) && !p.startsWith(QLatin1String("/Volumes/"))) {
        *out = p;
        return true;
    }
    return false;
}

// Copies the bytes [from, to) of one file into another, leaving holes as holes.
bool copyRange(int in, int out, off_t from, off_t to) {
    // An empty range, as before a volume at offset 0, skips the loop and succeeds. The output must
    // already have its full length, since holes are skipped and nothing here extends the file over
    // a trailing one.
    std::vector<char> buf(1 << 20);
    off_t pos = from;
    while (pos < to) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                return true; // nothing but a hole to the end
            // Any other error, such as a file system that can't seek to data, makes the rest count
            // as data; with the fallback for SEEK_HOLE below, the range is then copied in full,
            // zeros included.
            data = pos;
        }
        if (data >= to)
            return true;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > to)
            hole = to;
        for (off_t at = data; at < hole;) {
            const size_t n = size_t(std::min<off_t>(hole - at, off_t(buf.size())));
            const ssize_t got = ::pread(in, buf.data(), n, at);
            // Reading nothing before the end of the range means the file is shorter than expected,
            // and a short write can't be trusted either, so both fail the copy. pread and pwrite
            // take explicit offsets, so the seeks above don't disturb them.
            if (got <= 0 || ::pwrite(out, buf.data(), size_t(got), at) != got)
                return false;
            at += got;
        }
        pos = hole;
    }
    return true;
}

QString mountFolder(const MountRecord &r) {
    return kplatform::hostPath(r.mountPoint);
}

// The item in the root of a journaled volume's tree whose name is one of the journal files' in
// the volume's order (on HFS Plus in any case); empty when there is none.
QString journalNameClash(const Tree &tree, const FormatOptions &format) {
    // Without a journal the two names are ordinary ones and may be used freely.
    if (!format.journaled)
        return QString();
    // Index 0 is the root itself, so the search starts at 1 and looks at items whose parent is 0.
    // The same name deeper in the tree does no harm.
    for (size_t i = 1; i < tree.items.size(); ++i) {
        if (tree.items[i].parent != 0)
            continue;
        const std::u16string name = hfsName(tree.items[i].name);
        const auto *n = reinterpret_cast<const uint16_t *>(name.data());
        for (const std::u16string own : {kJournalFileName, kJournalInfoBlockFileName}) {
            const auto *o = reinterpret_cast<const uint16_t *>(own.data());
            // ".Journal" clashes on a volume that ignores case, where the folded comparison yields
            // 0, but not on a case-sensitive one.
            if ((format.caseSensitive ? hfs::compareUnicodeBinary(n, name.size(), o, own.size())
                                      : hfs::compareUnicodeFolded(n, name.size(), o, own.size())) == 0)
                return tree.items[i].name;
        }
    }
    return QString();
}

} // namespace

QString mountRecordPath(const QString &bsdName) {
    return kplatform::hostDescriptionDir() + QStringLiteral("/mounts/") + bsdName + QStringLiteral(".json");
}

// The caller's record is left alone if the name is wrong or the file can't be read or parsed;
// after that it is reset and filled, even when the final check returns false. Use it only on
// success.
bool loadMountRecord(const QString &bsdName, MountRecord *r) {
    if (!validBsdName(bsdName))
        return false;
    QFile f(mountRecordPath(bsdName));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    // Text that isn't valid JSON also yields an empty object, so a damaged record counts as no
    // mount.
    if (o.isEmpty())
        return false;
    *r = MountRecord();
    r->bsdName = bsdName;
    r->mountPoint = o.value(QStringLiteral("mountPoint")).toString();
    r->target.path = o.value(QStringLiteral("image")).toString();
    r->target.offset = o.value(QStringLiteral("offset")).toString().toULongLong();
    r->target.length = o.value(QStringLiteral("length")).toString().toULongLong();
    r->format = formatFromJson(o.value(QStringLiteral("format")).toObject());
    r->readOnly = o.value(QStringLiteral("readOnly")).toBool();
    for (const QJsonValue &v : o.value(QStringLiteral("notes")).toArray())
        r->notes << v.toString();
    r->blessedFolder = o.value(QStringLiteral("blessedFolder")).toString();
    r->bootFile = o.value(QStringLiteral("bootFile")).toString();
    const QJsonObject items = o.value(QStringLiteral("items")).toObject();
    for (auto it = items.begin(); it != items.end(); ++it) {
        const QJsonObject x = it.value().toObject();
        ItemExtras e;
        const QByteArray info =
            QByteArray::fromHex(x.value(QStringLiteral("finderInfo")).toString().toLatin1());
        // Finder info is accepted only at exactly 32 bytes, 64 hex digits, which is what the
        // memcpy copies; anything else is treated as absent.
        if (info.size() == 32) {
            e.hasFinderInfo = true;
            std::memcpy(e.finderInfo, info.constData(), 32);
        }
        e.adminFlags = uint8_t(x.value(QStringLiteral("adminFlags")).toInt());
        e.ownerFlags = uint8_t(x.value(QStringLiteral("ownerFlags")).toInt());
        e.createDate = uint32_t(x.value(QStringLiteral("createDate")).toInteger());
        e.textEncoding = uint32_t(x.value(QStringLiteral("textEncoding")).toInteger());
        r->extras[it.key()] = e;
    }
    // The mount point and image path are the two fields no mount can do without; the others may be
    // empty or zero.
    return !r->mountPoint.isEmpty() && !r->target.path.isEmpty();
}

bool saveMountRecord(const MountRecord &r, QString *error) {
    if (!validBsdName(r.bsdName)) {
        if (error)
            *error = QStringLiteral("%1 is not a disk name").arg(r.bsdName);
        return false;
    }
    QJsonObject o;
    o[QStringLiteral("mountPoint")] = r.mountPoint;
    o[QStringLiteral("image")] = r.target.path;
    o[QStringLiteral("offset")] = QString::number(r.target.offset);
    o[QStringLiteral("length")] = QString::number(r.target.length);
    o[QStringLiteral("format")] = formatToJson(r.format);
    o[QStringLiteral("readOnly")] = r.readOnly;
    o[QStringLiteral("notes")] = QJsonArray::fromStringList(r.notes);
    o[QStringLiteral("blessedFolder")] = r.blessedFolder;
    o[QStringLiteral("bootFile")] = r.bootFile;
    QJsonObject items;
    // Zero fields are left out, and loadMountRecord reads a missing one as 0, so the round trip
    // keeps their values. An item with nothing set still gets an empty object under its path.
    for (const auto &x : r.extras) {
        QJsonObject e;
        if (x.second.hasFinderInfo)
            e[QStringLiteral("finderInfo")] = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(x.second.finderInfo), 32).toHex());
        if (x.second.adminFlags)
            e[QStringLiteral("adminFlags")] = x.second.adminFlags;
        if (x.second.ownerFlags)
            e[QStringLiteral("ownerFlags")] = x.second.ownerFlags;
        if (x.second.createDate)
            e[QStringLiteral("createDate")] = qint64(x.second.createDate);
        if (x.second.textEncoding)
            e[QStringLiteral("textEncoding")] = qint64(x.second.textEncoding);
        items[x.first] = e;
    }
    o[QStringLiteral("items")] = items;
    QDir().mkpath(QFileInfo(mountRecordPath(r.bsdName)).path());
    // QSaveFile writes to a temporary file and replaces the record at commit, so a failed save
    // leaves the previous record readable. It doesn't create folders, hence the mkpath before it.
    QSaveFile f(mountRecordPath(r.bsdName));
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson()) < 0 || !f.commit()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(mountRecordPath(r.bsdName), f.errorString());
        return false;
    }
    return true;
}

bool setBlessedFolder(const QString &mountPointIn, const QString &folder, const QString &bootFile,
                      QString *error) {
    const QString mountPoint = QDir::cleanPath(kplatform::fixedPath(mountPointIn));
    const QString bsd = kplatform::HostDescription::load().volumeMountedAt(mountPoint);
    MountRecord r;
    if (bsd.isEmpty() || !loadMountRecord(bsd, &r)) {
        if (error)
            *error = QStringLiteral("%1: no disk image volume is mounted there").arg(mountPoint);
        return false;
    }
    QString f, b;
    // Both paths are resolved before the record is touched, so a bad boot file doesn't leave a new
    // blessed folder behind. Whether the items exist isn't checked here: writeBackMount matches
    // the paths against the folder's tree.
    if (!volumePath(mountPoint, folder, &f) || !volumePath(mountPoint, bootFile, &b)) {
        if (error)
            *error = QStringLiteral("%1: the blessed folder and boot file must lie on that volume")
                         .arg(mountPoint);
        return false;
    }
    r.blessedFolder = f;
    r.bootFile = b;
    return saveMountRecord(r, error);
}

// True with empty strings means the volume is mounted but nothing is blessed. Either output
// pointer may be null.
bool blessedFolder(const QString &mountPointIn, QString *folder, QString *bootFile) {
    const QString mountPoint = QDir::cleanPath(kplatform::fixedPath(mountPointIn));
    const QString bsd = kplatform::HostDescription::load().volumeMountedAt(mountPoint);
    MountRecord r;
    if (bsd.isEmpty() || !loadMountRecord(bsd, &r))
        return false;
    if (folder)
        *folder = r.blessedFolder;
    if (bootFile)
        *bootFile = r.bootFile;
    return true;
}

// The volume is read in full before the folder is touched, and the record is saved last, once the
// folder holds the tree. writeBackMount relies on that record to find the image and restore what
// the folder can't carry.
bool mountAsFolder(const QString &bsdName, const VolumeTarget &target, const QString &mountPoint,
                   QStringList *notes, QString *error) {
    VolumeTree vt;
    if (!readVolumeTree(target, &vt, error))
        return false;
    MountRecord r;
    r.bsdName = bsdName;
    r.mountPoint = mountPoint;
    r.target = target;
    r.format = vt.format;
    const QString dir = kplatform::hostPath(mountPoint);
    // Hidden and system entries count too. The folder must be really empty, because a failed
    // extraction below clears it with removeTree and would take anything else along.
    if (!QDir(dir).exists() ||
        !QDir(dir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (error)
            *error = QStringLiteral("%1: the mount folder is missing or not empty").arg(dir);
        return false;
    }
    QStringList skipped;
    const auto data = volumeDataSource(target, vt);
    // On failure the partly filled folder is removed and created again empty, so a later attempt
    // passes the emptiness check. The removal's own error is dropped in favour of the
    // extraction's.
    if (!extractTree(vt, data.get(), dir, &skipped, error)) {
        QString ignored;
        removeTree(dir, &ignored);
        QDir().mkpath(dir);
        return false;
    }
    r.notes = vt.unkept + skipped;
    // One note is enough to make the mount read-only: writing back a tree that lacks something
    // would delete it from the volume.
    r.readOnly = !r.notes.isEmpty();
    const std::vector<QString> paths = itemPaths(vt.tree);
    // A negative index means none. Indexes are turned into paths because a later scan of the
    // folder numbers its items afresh; "System/Library" is recorded as "/System/Library", while
    // the extras below keep the form without the slash.
    if (vt.tree.blessedFolder >= 0)
        r.blessedFolder = QLatin1Char('/') + paths[size_t(vt.tree.blessedFolder)];
    if (vt.tree.bootFile >= 0)
        r.bootFile = QLatin1Char('/') + paths[size_t(vt.tree.bootFile)];
    for (const auto &x : vt.tree.extras)
        r.extras[paths[x.first]] = x.second;
    if (notes)
        *notes = r.notes;
    return saveMountRecord(r, error);
}

void dropMount(const QString &bsdName, QString *warning) {
    MountRecord r;
    // Loaded before the record is deleted, since the mount point in it is the only way to find the
    // folder.
    const bool recorded = loadMountRecord(bsdName, &r);
    // The record goes first: a folder left half emptied is never taken for the volume's tree.
    QFile::remove(mountRecordPath(bsdName));
    if (!recorded)
        return;
    const QString dir = mountFolder(r);
    QString why;
    // Without a host root the folder is left in place. The order of the tests matters: removeTree
    // runs before warning is looked at, so a null warning still gets the folder removed.
    if (QFileInfo(dir).isDir() && !kplatform::hostRoot().isEmpty() && !removeTree(dir, &why) && warning)
        *warning = QStringLiteral("the mount folder could not be removed completely (%1)").arg(why);
}

// Scans the folder, adds back what the record kept, builds a complete new image under a temporary
// name and renames it over the old one. Until that rename a failure leaves image, folder and
// record as they were, so the call can be repeated.
bool writeBackMount(const QString &bsdName, QString *error, QString *warning) {
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    MountRecord r;
    if (!loadMountRecord(bsdName, &r))
        return fail(QStringLiteral("%1 is not mounted as a folder").arg(bsdName));
    // Reports success although nothing is written: changes made in the folder are dropped with it,
    // and the image stays as it is.
    if (r.readOnly) {
        dropMount(bsdName, warning);
        return true;
    }

    HostTree ht;
    if (!scanHostTree(mountFolder(r), &ht, error))
        return false;
    // An item the volume can't hold stops the write-back instead of being silently lost; the
    // folder stays, so the item can be moved away first.
    if (!ht.skipped.isEmpty())
        return fail(QStringLiteral("the volume can't hold %1").arg(ht.skipped.join(QStringLiteral(", "))));
    const std::vector<QString> paths = itemPaths(ht.tree);
    for (size_t i = 0; i < paths.size(); ++i) {
        // Extras are matched by path, so an item renamed or moved while mounted finds no entry and
        // loses them. A recorded creation date replaces the scanned one; 0 means none was
        // recorded.
        const auto x = r.extras.find(paths[i]);
        if (x != r.extras.end()) {
            ht.tree.extras[uint32_t(i)] = x->second;
            if (x->second.createDate)
                ht.tree.items[i].createDate = x->second.createDate;
        }
        const QString inside = QLatin1Char('/') + paths[i];
        // The kind is checked as well as the path: if a file now stands where the blessed folder
        // was, nothing is blessed. The same goes for a path that no longer exists.
        if (ht.tree.items[i].kind == TreeItem::Folder && inside == r.blessedFolder)
            ht.tree.blessedFolder = int64_t(i);
        if (ht.tree.items[i].kind == TreeItem::File && inside == r.bootFile)
            ht.tree.bootFile = int64_t(i);
    }
    // The volume's journal may have been switched while it was mounted: its header says.
    FormatOptions format = r.format;
    {
        VolumeReader current;
        // If the image can't be opened here, the recorded settings stand. This has to come before
        // the name check below, which depends on whether the volume is journaled.
        if (current.open(r.target, nullptr))
            readVolumeFormat(current, &format);
    }

    const QString clash = journalNameClash(ht.tree, format);
    if (!clash.isEmpty())
        return fail(QStringLiteral("the volume's root folder holds \"%1\", a name its journal files take; "
                                   "rename or remove it first")
                        .arg(clash));

    // The new image beside the old one; it replaces the old one only when whole.
    const QString image = r.target.path;
    struct stat st {};
    // Only a regular file can be replaced by the rename at the end; a device node is refused.
    if (::stat(QFile::encodeName(image).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1: not an image file").arg(image));
    // The temporary file lies in the image's own folder because rename can't cross file systems.
    // For "a.dmg" the template is ".a.dmg.XXXXXX", and mkstemp writes the chosen name into tmpl
    // itself.
    QByteArray tmpl = QFile::encodeName(QFileInfo(image).absolutePath() + QStringLiteral("/.") +
                                        QFileInfo(image).fileName() + QStringLiteral(".XXXXXX"));
    const int out = ::mkstemp(tmpl.data());
    if (out < 0)
        return fail(QStringLiteral("%1: %2").arg(QFileInfo(image).absolutePath(), sysError()));
    const QString temp = QFile::decodeName(tmpl);
    // From here on failures go through this, so the temporary file doesn't stay behind. Callers
    // build the message first, so removing the file can't change the errno text.
    auto abandon = [&](const QString &why) {
        QFile::remove(temp);
        return fail(why);
    };
    const int in = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC);
    const off_t volumeEnd = off_t(r.target.offset + r.target.length);
    // The file gets its full length first, as one hole, and then just the bytes around the volume
    // are copied. With offset 4096, length 8192 and an image of 16384 bytes, that is [0, 4096) and
    // [12288, 16384); the volume's own range stays a hole that reads as zeros.
    const bool copied = in >= 0 && ::fchmod(out, st.st_mode & 07777) == 0 &&
                        ::ftruncate(out, st.st_size) == 0 && copyRange(in, out, 0, off_t(r.target.offset)) &&
                        copyRange(in, out, volumeEnd, st.st_size) && ::fsync(out) == 0;
    // Taken before the close calls, which may change errno.
    const QString copyError = sysError();
    if (in >= 0)
        ::close(in);
    ::close(out);
    if (!copied)
        return abandon(QStringLiteral("%1: %2").arg(temp, copyError));
    VolumeTarget target = r.target;
    target.path = temp;
    WriteOptions options;
    // True because the volume's range was left as a hole above; copying old bytes into it would
    // break this promise to writeVolume.
    options.targetZeroed = true;
    const auto data = hostDataSource(ht);
    QString why;
    if (!writeVolume(target, format, ht.tree, data.get(), options, &why))
        return abandon(why);
    uint32_t uid = st.st_uid, gid = st.st_gid;
    kplatform::systemOwner(image, &uid, &gid);
    // The new file belongs to the running user, so the old image's owner is carried over when it
    // differs from the effective ids. This is done before the rename, so a failure still leaves
    // the old image in place.
    if ((uid != uint32_t(::geteuid()) || gid != uint32_t(::getegid())) &&
        !kplatform::setSystemOwner(temp, uid, gid, &why))
        return abandon(why);
    // Within one file system rename swaps the name in a single step, so anyone opening the image
    // finds either the old one or the complete new one.
    if (::rename(tmpl.constData(), QFile::encodeName(image).constData()) != 0)
        return abandon(QStringLiteral("%1: %2").arg(image, sysError()));
    // The image holds the tree now: whatever becomes of the folder, the detach has succeeded.
    dropMount(bsdName, warning);
    return true;
}

} // namespace hfswriter
