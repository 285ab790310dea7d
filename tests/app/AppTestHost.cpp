#include "AppTestHost.h"

#include "HostDescription.h"
#include "ProcessState.h"
#include "ShellFonts.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

namespace apptest {

QString sourceBundleResources()
{
    return QStringLiteral(KESTRUNE_SOURCE_DIR "/resources/bundle");
}

void clearSettings()
{
    QStandardPaths::setTestModeEnabled(true);
    // Settings of this test program only, so that test programs running side by side don't
    // see each other's records.
    static QTemporaryDir settingsDir;
    static bool pathSet = false;
    if (!pathSet && settingsDir.isValid()) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        pathSet = true;
    }
    for (auto rec : {std::pair<const char *, const char *>{"velmora", "TolvanePreferences"},
                     {"Velmora", "VelmoraKestruneGeometry"},
                     {"apple", "VelmoraKestrune.db"}}) {
        QSettings s(QString::fromLatin1(rec.first), QString::fromLatin1(rec.second));
        s.clear();
        s.sync();
    }
}

Host::Host(const QString &productVersion, const QString &resources)
{
    if (!m_dir.isValid())
        return;
    qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(m_dir.path()));
    QDir(m_dir.path()).mkpath(QStringLiteral(".host"));
    kplatform::HostDescription desc;
    desc.system.productVersion = productVersion;
    QString error;
    m_ok = desc.save(&error);
    if (!m_ok)
        qWarning("host description: %s", qPrintable(error));
    clearSettings();
    InstallProgramFonts();
    const QString res = resources.isEmpty() ? sourceBundleResources() : resources;
    strPlistPath = res + QStringLiteral("/VelmoraKestrune.plist");
    HelpFilePath = res;
    strDestinationPath = m_dir.path() + QStringLiteral("/var/tmp/.KZTTemp/");
    QDir().mkpath(strDestinationPath);
}

Host::~Host()
{
    qunsetenv("KESTRUNE_HOST_ROOT");
}

QStringList answerMessageBoxes(const std::function<void()> &action, QMessageBox::StandardButton answer, int waitMs)
{
    QStringList seen;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || box->property("apptestSeen").toBool())
                continue;
            box->setProperty("apptestSeen", true);
            seen << box->text();
            QAbstractButton *button = box->button(answer);
            if (!button)
                button = box->defaultButton();
            QPointer<QMessageBox> guard(box);
            if (button)
                button->click();
            else if (guard)
                guard->reject();
        }
    });
    timer.start();
    action();
    if (waitMs > 0)
        QTest::qWait(waitMs);
    timer.stop();
    return seen;
}

} // namespace apptest
