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

// Watches for message boxes while `action` runs, and after it until `until` holds (checked while
// events run, for up to `timeoutMs`): each one that appears is recorded (its text) and answered
// with `answer`. Returns the texts, in order.
QStringList answerMessageBoxes(const std::function<void()> &action, QMessageBox::StandardButton answer,
                               const std::function<bool()> &until = {}, int timeoutMs = 60000);

// Waits until every timer of `owner` that runs now (its child QTimers) has fired `ticks` times
// or stopped: what those timers do in reaction to the present state has then been done. This is
// how a test sees that something did not happen. False if they don't within `timeoutMs`.
bool waitForTimerTicks(QObject *owner, int ticks = 1, int timeoutMs = 60000);

// The texts of `root` and its visible children that don't fit their widget: labels whose text
// (wrapped where they wrap) needs more room than they have, and buttons whose caption is wider or
// taller than the button. One line each: class, object name, text, needed and given size.
QStringList clippedTexts(QWidget *root);

} // namespace apptest
