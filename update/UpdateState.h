// The values the parts of the software update hand to one another: the local copy of the
// version text, the offer the last check found, and the update folder with its two files.
// GUI thread only.
#pragma once

#include <QString>

class QUrl;

// The local copy of the version text, a fixed path resolved under the host root when used.
extern QString VersionTxtPath;

// The update the last check to find one offered: three zero-terminated Latin-1 texts.
struct SoftwareUpdateRecord {
    char type[32];    // "Major" or "Minor"
    char version[32]; // the version text's first line, trimmed
    char label[32];   // "Major Update" or "Minor Update"
};
extern SoftwareUpdateRecord softwareUpdate;

// Set when a check finds an update; cleared when a check's request fails.
extern bool UpdateVersionAvailable;

// Set by every manual check and never cleared: a check reports NoUpdates() only while it is set.
extern bool bCheckForUpdate;

namespace kupdate {

// The fixed names of the update.
extern const char kUpdateFolder[];    // "/var/tmp/.KZTTemp/Velmora/"
extern const char kVersionTextName[]; // "VelmoraKestrune.txt"
extern const char kArchiveName[];     // "VelmoraKestrune.zip"
extern const char kBundleName[];      // "VelmoraKestrune.app"

// The update folder resolved under the host root, with a trailing slash.
QString UpdateFolderPath();

// Creates the update folder (one level, inside the temporary folder) as a private folder of this
// user; refuses a link in its place or another user's folder, with the reason in *error.
bool EnsureUpdateFolder(QString *error = nullptr);

// The update location of the product plist (UpdateLink) with `fileName` appended unchanged.
QUrl UpdateUrl(const char *fileName);

// The publisher's public key from the product plist (UpdatePublicKey); empty when not set.
QByteArray PublisherKey();

// Fills one field of softwareUpdate: all 32 bytes zeroed, then at most 31 Latin-1 bytes.
void SetUpdateField(char (&field)[32], const QString &text);
// A field's text up to its terminating zero byte.
QString UpdateFieldText(const char (&field)[32]);

} // namespace kupdate
