/*
 * Holds the update's shared values and derives its folder, addresses and key from fixed names and
 * the product plist, reading the plist anew on each call.
 */
#include "UpdateState.h"

#include "BundleSignature.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "ProductPlist.h"
#include "SafeTempDir.h"

#include <QUrl>

#include <cstring>

// Spells out kUpdateFolder followed by kVersionTextName; change them together.
QString VersionTxtPath = QStringLiteral("/var/tmp/.KZTTemp/Velmora/VelmoraKestrune.txt");
SoftwareUpdateRecord softwareUpdate = {};
bool UpdateVersionAvailable = false;
bool bCheckForUpdate = false;

namespace kupdate {

const char kUpdateFolder[] = "/var/tmp/.KZTTemp/Velmora/";
const char kVersionTextName[] = "VelmoraKestrune.txt";
const char kArchiveName[] = "VelmoraKestrune.zip";
const char kBundleName[] = "VelmoraKestrune.app";

QString UpdateFolderPath() {
    return kplatform::hostPath(QString::fromLatin1(kUpdateFolder));
}

bool EnsureUpdateFolder(QString *error) {
    return kplatform::ensureSafeTempDir(UpdateFolderPath(), error);
}

QUrl UpdateUrl(const char *fileName) {
    // No slash is added, so UpdateLink must end with its own. An empty link leaves a URL without a
    // host, which IsUpdateScheme() refuses.
    return QUrl(ReadPlistString(strPlistPath, QStringLiteral("UpdateLink")) + QLatin1String(fileName));
}

QByteArray PublisherKey() {
    return DecodePublicKey(ReadPlistString(strPlistPath, QStringLiteral("UpdatePublicKey")));
}

void SetUpdateField(char (&field)[32], const QString &text) {
    std::memset(field, 0, sizeof field);
    // Cut to 31 bytes, so the last zero from memset stays as terminator.
    const QByteArray bytes = text.toLatin1().left(int(sizeof field) - 1);
    std::memcpy(field, bytes.constData(), size_t(bytes.size()));
}

QString UpdateFieldText(const char (&field)[32]) {
    return QString::fromLatin1(field, int(strnlen(field, sizeof field)));
}

} // namespace kupdate
