// Shared set-up of the application shell's tests: a temporary host root with a host
// description, test-mode settings, the bundle paths pointing at the source tree's bundle
// resources, and helpers that answer the message boxes the windows open.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QWidget;

#include <functional>

namespace apptest {

// Makes a fresh host root (KESTRUNE_HOST_ROOT) holding a host description with the given
// system version and no disks, switches settings to test mode and clears them, and sets
// strPlistPath / HelpFilePath to `resources` (default: the source tree's resources/bundle).
class Host
{
public:
    explicit Host(const QString &productVersion = QStringLiteral("10.9.5"), const QString &resources = QString());
    ~Host();
    QString root() const { return m_dir.path(); }
    bool ok() const { return m_ok; }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Clears the settings records the shell uses (test mode must be on).
void clearSettings();

// The source tree's bundle resources (plist, licence texts, help pages).
QString sourceBundleResources();

// Watches for message boxes while `action` runs: each one that appears is recorded (its text)
// and answered with `answer`. Returns the texts, in order.
QStringList answerMessageBoxes(const std::function<void()> &action, QMessageBox::StandardButton answer,
                               int waitMs = 0);

// The texts of `root` and its visible children that don't fit their widget: labels whose text
// (wrapped where they wrap) needs more room than they have, and buttons whose caption is wider or
// taller than the button. One line each: class, object name, text, needed and given size.
QStringList clippedTexts(QWidget *root);

} // namespace apptest
