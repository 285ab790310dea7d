// Start-up: the temporary folder is created safely (0700, never through a link or in another
// user's folder) because every tool output file of the program is written into it.
#include "StartUp.h"

#include "HollinMainPage.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "QLicenseAgreement.h"
#include "QWaitClass.h"
#include "SafeTempDir.h"
#include "ShellFonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QSettings>

#include <cstdio>

namespace {
const char kTempFolder[] = "/var/tmp/.KZTTemp";

// Why the program can't start: on the standard error stream and in a message box.
void reportStartFailure(const QString &why)
{
    std::fprintf(stderr, "VelmoraKestrune: %s\n", qPrintable(why));
    QMessageBox::critical(nullptr, QStringLiteral("Velmora Kestrune"), why, QMessageBox::Ok);
}
} // namespace

QString OuterBundleResources(const QString &executableFolder)
{
    QDir dir(executableFolder);
    for (int i = 0; i < 4; ++i)
        dir.cdUp(); // a failed step leaves the folder as it was
    dir.cd(QStringLiteral("Resources"));
    return dir.absolutePath();
}

void SetBundlePaths(const QString &executableFolder)
{
    strPlistPath = OuterBundleResources(executableFolder) + QStringLiteral("/VelmoraKestrune.plist");
    HelpFilePath = OuterBundleResources(executableFolder);
}

bool CreateTemporaryFolder(QString *error)
{
    const QString folder = kplatform::hostPath(QString::fromLatin1(kTempFolder));
    QString why;
    if (!kplatform::ensureSafeTempDir(folder, &why)) {
        if (error)
            *error = why;
        return false;
    }
    strDestinationPath = folder + QLatin1Char('/');
    return true;
}

bool IsLicenseAccepted()
{
    QSettings settings(QStringLiteral("velmora"), QStringLiteral("TolvanePreferences"));
    return settings.value(QStringLiteral("LicenseAgreement")).toString() == QLatin1String("Agree");
}

bool CheckLicenseAgreement()
{
    if (IsLicenseAccepted())
        return true;
    QLicenseAgreement licence(nullptr);
    licence.setModal(true);
    licence.exec();
    if (!licence.ui.AgreeButton->isChecked())
        return false;
    QSettings settings(QStringLiteral("velmora"), QStringLiteral("TolvanePreferences"));
    settings.setValue(QStringLiteral("LicenseAgreement"), QStringLiteral("Agree"));
    return true;
}

bool StartUp(int *exitCode)
{
    *exitCode = 0;
    kplatform::prependStandInToolsToPath();
    InstallProgramFonts();
    InstallMessageBoxTitleRoom();

    QString error;
    // Without a readable host description there are no disks to load: say so and end, rather
    // than wait for a first load that never comes (and never make a mistyped host root).
    if (!kplatform::checkHostDescription(&error)) {
        reportStartFailure(error);
        *exitCode = 1;
        return false;
    }
    if (!CreateTemporaryFolder(&error)) {
        // Tool output and header copies would go into a folder we don't control: stop here.
        reportStartFailure(error);
        *exitCode = 1;
        return false;
    }
    SetBundlePaths(QCoreApplication::applicationDirPath());

    if (!CheckLicenseAgreement())
        return false;

    QWaitClass::m_pfnOpenMainPage = &HollinMainPage::OpenMainPage;
    auto *splash = new QWaitClass(nullptr);
    splash->show();
    return true;
}

void ShutDown()
{
    delete pWaitClass; // its destructor stops the watcher and waits for both threads
}
