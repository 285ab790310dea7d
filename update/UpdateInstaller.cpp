// The installation sequence. Whatever happens, the archive and the unpacked copy are removed
// from the update folder at the end, and the installed bundle is touched only by the final swap.
#include "UpdateInstaller.h"

#include "BundleInstall.h"
#include "BundleSignature.h"
#include "ProductPlist.h"
#include "SafeUnzip.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kupdate {

namespace {

const char kBundle[] = "VelmoraKestrune.app"; // the top folder of the update archive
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

// The four numbers of a version, without leading zeros; empty when `text` is not such a version.
QStringList versionNumbers(const QString &text) {
    static const QRegularExpression form(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (!form.match(text).hasMatch())
        return {};
    QStringList numbers = text.split(QLatin1Char('.'));
    for (QString &n : numbers) {
        while (n.size() > 1 && n.startsWith(QLatin1Char('0')))
            n.remove(0, 1);
    }
    return numbers;
}

} // namespace

const char kInfoPlistPath[] = "Contents/Info.plist";

QString BundleVersion(const QString &bundle) {
    return ReadPlistString(bundle + QLatin1Char('/') + QLatin1String(kInfoPlistPath),
                           QStringLiteral("CFBundleVersion"))
        .trimmed();
}

std::optional<int> CompareVersions(const QString &a, const QString &b) {
    const QStringList x = versionNumbers(a), y = versionNumbers(b);
    if (x.isEmpty() || y.isEmpty())
        return std::nullopt;
    // Numbers of any length: the longer one is the greater; of one length, the text decides.
    for (int i = 0; i < 4; ++i) {
        if (x[i].size() != y[i].size())
            return x[i].size() < y[i].size() ? -1 : 1;
        if (const int c = x[i].compare(y[i]); c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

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
    // A validly signed older release must not be replayed as the offered one.
    const QString newVersion = BundleVersion(newBundle);
    const QString offered = request.offeredVersion.trimmed();
    if (!CompareVersions(newVersion, newVersion))
        return finish(QStringLiteral("The new version names no version of its own."));
    if (newVersion != offered)
        return finish(QStringLiteral("The new version is %1, not the offered %2.").arg(newVersion, offered));

    // The new bundle takes the place of the running program's own bundle, whatever its name, so
    // that the next start runs it.
    const QString target = result.bundlePath;
    // An earlier install cut short between its two renames left the bundle beside its name.
    RestoreLeftoverBundle(target, request.publicKey);
    if (!VerifyBundle(request.publicKey, target, &why))
        return finish(
            QStringLiteral("The installed version %1, so it can't be told to come from the same publisher.")
                .arg(why));
    // The installed version is the newer of the running program's and the installed bundle's own
    // (an update installed but not yet started).
    QString installed = request.runningVersion.trimmed();
    const QString installedBundle = BundleVersion(target);
    if (const auto c = CompareVersions(installedBundle, installed); c && *c > 0)
        installed = installedBundle;
    else if (!CompareVersions(installed, installed))
        installed = installedBundle;
    const auto newer = CompareVersions(newVersion, installed);
    if (!newer)
        return finish(QStringLiteral("The installed version can't be told, so the new version %1 can't be "
                                     "shown to be newer.")
                          .arg(newVersion));
    if (*newer <= 0)
        return finish(QStringLiteral("The new version %1 is not newer than the installed %2.")
                          .arg(newVersion, installed));

    if (!InstallBundle(newBundle, target, request.publicKey, &why))
        return finish(why);
    return finish(QString());
}

} // namespace kupdate
