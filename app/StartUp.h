// Start-up steps of main(): the temporary folder, the bundle paths, the licence agreement.
#pragma once

#include <QString>

// The outer bundle's resources folder, from the folder of the executable: up four folders
// (the inner bundle's Contents, the inner bundle, the outer Contents/Resources, the outer
// Contents), then into "Resources". A step that can't be taken leaves the path where it was.
QString OuterBundleResources(const QString &executableFolder);

// Sets strPlistPath and HelpFilePath from the executable's folder.
void SetBundlePaths(const QString &executableFolder);

// Creates the temporary folder "/var/tmp/.KZTTemp" (under the host root) safely and sets
// strDestinationPath. False, with a message for the user, when the folder is refused (a
// symbolic link, another user's folder, or not creatable).
bool CreateTemporaryFolder(QString *error);

// The settings record "velmora" / "TolvanePreferences" holds LicenseAgreement = "Agree".
bool IsLicenseAccepted();
// Runs the licence agreement dialog unless it was accepted before; stores the acceptance.
// False when the user did not accept it.
bool CheckLicenseAgreement();

// Everything main() does before the event loop; returns false when the program must end, with
// `exitCode` set (1 when the host description or the temporary folder can't be used; the user
// is told why).
bool StartUp(int *exitCode);

// After the event loop: ends the splash window's threads (the insert and eject watcher and a
// load still running) before the process's own objects go, so the program ends cleanly.
void ShutDown();
