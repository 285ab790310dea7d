// The installation sequence. Whatever happens, the archive and the unpacked copy are removed
// from the update folder at the end, and the installed bundle is touched only by the final swap.
#include "UpdateInstaller.h"

#include "BundleInstall.h"
#include "BundleSignature.h"
#include "SafeUnzip.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kupdate {

namespace {

const char kBundle[] = "VelmoraKestrune.app";
const char kUnpackPrefix[] = "unpack-";

// Leftovers of an earlier attempt: the unpacked bundle and private unpacking folders.
void removeLeftovers(const QString &updateFolder) {
    RemoveTree(updateFolder + QLatin1String(kBundle));
    const QStringList old = QDir(updateFolder)
                                .entryList({QLatin1String(kUnpackPrefix) + QLatin1Char('*')},
                                           QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : old)
        RemoveTree(updateFolder + name);
}

} // namespace

QString FolderAbove(const QString &folder, int levels) {
    QString path = QDir::cleanPath(QDir(folder).absolutePath());
    for (int i = 0; i < levels && path != QLatin1String("/"); ++i) {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        path = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    }
    return path;
}

InstallResult InstallUpdate(const InstallRequest &request) {
    InstallResult result;
    removeLeftovers(request.updateFolder);
    result.bundlePath = FolderAbove(request.executableFolder, 5);
    result.bundleFolderPath = FolderAbove(request.executableFolder, 6);

    QByteArray unpackFolder =
        QFile::encodeName(request.updateFolder + QLatin1String(kUnpackPrefix) + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(unpackFolder.data())) {
        result.error = QStringLiteral("No private folder could be made for the update: %1.")
                           .arg(QString::fromLocal8Bit(strerror(errno)));
        RemoveTree(request.archivePath);
        return result;
    }
    const QString unpacked = QFile::decodeName(unpackFolder);
    const QString newBundle = unpacked + QLatin1Char('/') + QLatin1String(kBundle);
    auto finish = [&](const QString &error) {
        RemoveTree(unpacked);
        result.error = error;
        result.ok = error.isEmpty();
        return result;
    };

    QString why;
    const bool unpackedOk = UnpackArchive(request.archivePath, QLatin1String(kBundle), unpacked, &why);
    RemoveTree(request.archivePath);
    if (!unpackedOk)
        return finish(why);

    if (request.publicKey.isEmpty())
        return finish(QStringLiteral("No publisher key is set, so the new version can't be checked."));
    if (!VerifyBundle(request.publicKey, newBundle, &why))
        return finish(QStringLiteral("The new version %1.").arg(why));
    const QString suffix = QLatin1Char('/') + QLatin1String(kBundle);
    const QString target =
        result.bundlePath.endsWith(suffix)
            ? result.bundlePath
            : (result.bundleFolderPath == QLatin1String("/") ? QString() : result.bundleFolderPath) + suffix;
    // An earlier install cut short between its two renames left the bundle beside its name.
    RestoreLeftoverBundle(target, request.publicKey);
    if (!VerifyBundle(request.publicKey, result.bundlePath, &why))
        return finish(
            QStringLiteral("The installed version %1, so it can't be told to come from the same publisher.")
                .arg(why));

    if (!InstallBundle(newBundle, target, request.publicKey, &why))
        return finish(why);
    return finish(QString());
}

} // namespace kupdate
