/*
 * Gives tests a temporary host root with cleared settings, and helpers that work on live widgets
 * from outside. A Host object sets an environment variable and the shell's global paths, so it has
 * to be made before code that reads them and kept while that code runs. The waiting helpers run
 * the Qt event loop, so slots of the windows under test run inside them. The text check measures
 * widgets as they stand at the call and only returns its findings, leaving the verdict to the
 * caller.
 */
#include "AppTestHost.h"

#include "HostDescription.h"
#include "ProcessState.h"
#include "ShellFonts.h"
#include "VolumeRowDelegate.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QHeaderView>

#include <cmath>
#include <memory>
#include <vector>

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
    // QSettings::setPath() affects only QSettings objects made after it, so the paths are set
    // before the loop below opens the records. The static folder lasts until the program ends, so
    // later calls keep using the same one.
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
        // Writes the emptied record out at once, so that a QSettings object opened later doesn't
        // find the old values.
        s.sync();
    }
}

Host::Host(const QString &productVersion, const QString &resources)
{
    // Without a temporary folder nothing is set up at all, and ok() stays false.
    if (!m_dir.isValid())
        return;
    // save() is given no path, so the root is put in the environment and the .host folder is made
    // before it is called.
    qputenv("KESTRUNE_HOST_ROOT", QFile::encodeName(m_dir.path()));
    QDir(m_dir.path()).mkpath(QStringLiteral(".host"));
    kplatform::HostDescription desc;
    desc.system.productVersion = productVersion;
    QString error;
    // A failed save only warns and leaves ok() false; the settings, fonts and paths are still set
    // up, so a test has to ask ok() itself.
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
    // The variable is removed, not put back to an earlier value, so only one Host should be alive
    // at a time. The global paths are left as they are, while m_dir deletes the folder after this
    // body ends.
    qunsetenv("KESTRUNE_HOST_ROOT");
}

QStringList answerMessageBoxes(const std::function<void()> &action, QMessageBox::StandardButton answer,
                               const std::function<bool()> &until, int timeoutMs) {
    QStringList seen;
    // A modal box keeps `action` from returning, but its own event loop still fires this timer,
    // which is how the box gets its answer.
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || box->property("apptestSeen").toBool())
                continue;
            // The mark stays on the box object, so a box still visible at the next tick is neither
            // recorded nor clicked twice.
            box->setProperty("apptestSeen", true);
            seen << box->text();
            // Without the wanted button the default one is clicked, and with neither the box is
            // rejected, so that a blocked `action` can go on.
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
    // Running out of time only warns; the texts seen so far are still returned.
    if (until && !QTest::qWaitFor(until, timeoutMs))
        qWarning("answerMessageBoxes: the awaited state did not come within %d ms", timeoutMs);
    timer.stop();
    return seen;
}

namespace {

// Counts the timer events sent to the QTimer it filters. Returning false passes the event on, so
// the timer still emits its timeout.
class TickCounter : public QObject {
  public:
    int ticks = 0;

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Timer)
            ++ticks;
        return false;
    }
};

} // namespace

bool waitForTimerTicks(QObject *owner, int ticks, int timeoutMs) {
    struct Watched {
        // The QPointer turns null if the timer is deleted during the wait, which then counts as
        // done. The counter is on the heap because the timer keeps its address while the vector
        // grows.
        QPointer<QTimer> timer;
        std::unique_ptr<TickCounter> counter;
    };
    std::vector<Watched> watched;
    for (QTimer *t : owner->findChildren<QTimer *>()) {
        if (!t->isActive())
            continue;
        Watched w{t, std::make_unique<TickCounter>()};
        t->installEventFilter(w.counter.get());
        watched.push_back(std::move(w));
    }
    // A tick is counted as its event arrives; the check runs between events, so by then the
    // timer's slot has run too.
    const bool done = QTest::qWaitFor(
        [&] {
            // With `ticks` 2, a timer that has fired once and still runs holds up the wait, while
            // one that stopped after its first tick doesn't. If no timer ran at the start, the
            // result is true at once.
            for (const Watched &w : watched)
                if (w.timer && w.timer->isActive() && w.counter->ticks < ticks)
                    return false;
            return true;
        },
        timeoutMs);
    for (Watched &w : watched)
        if (w.timer)
            w.timer->removeEventFilter(w.counter.get());
    return done;
}

QStringList clippedTexts(QWidget *root)
{
    QStringList out;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    // A needed size of 0 means that direction isn't measured, as with the height of a title or the
    // width of a wrapped plain label.
    auto report = [&](QWidget *w, const QString &text, QSize need) {
        out << QStringLiteral("%1 %2 \"%3\": needs %4x%5, has %6x%7")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.simplified())
                   .arg(need.width())
                   .arg(need.height())
                   .arg(w->width())
                   .arg(w->height());
    };
    // A window whose title bar can't hold its title (the program's name when it has none).
    if (root->isWindow() && root->width() < TitleBarWidthNeeded(root))
        report(root, root->windowTitle().isEmpty() ? QCoreApplication::applicationName() : root->windowTitle(),
               QSize(TitleBarWidthNeeded(root), 0));
    for (QWidget *w : widgets) {
        // isVisibleTo() ignores whether `root` itself is shown, so only children hidden within it
        // are left out.
        if (w != root && !w->isVisibleTo(root))
            continue;
        // Push buttons side by side need a gap, or they read as one button.
        if (auto *button = qobject_cast<QPushButton *>(w); button && w != root && !button->isFlat()) {
            // Only siblings are compared, because their geometries share one coordinate system.
            for (QPushButton *other : button->parentWidget()->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)) {
                // Comparing the addresses takes each pair once and leaves out the button itself.
                if (other <= button || !other->isVisibleTo(root) || other->isFlat())
                    continue;
                const QRect a = button->geometry(), b = other->geometry();
                const bool sameRow = a.top() <= b.bottom() && b.top() <= a.bottom();
                // A button covering x 10 to 89 is widened to 7 to 92: a neighbour starting at 92
                // is reported, one starting at 93, with three free pixels between, is not.
                if (sameRow && a.adjusted(-3, 0, 3, 0).intersects(b))
                    out << QStringLiteral("QPushButton %1 \"%2\" touches %3 \"%4\"")
                               .arg(button->objectName(), button->text(), other->objectName(), other->text());
            }
        }
        if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->text().isEmpty() || !label->pixmap().isNull() || label->movie())
                continue;
            const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                               -label->margin());
            QSize need = label->sizeHint();
            const bool rich = label->textFormat() == Qt::RichText
                              || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (rich) {
                // Empty paragraphs at the end of a form's rich text may be cut; the words may not.
                QTextDocument doc;
                doc.setDefaultFont(label->font());
                // The document's default margin would otherwise be added to the size needed.
                doc.setDocumentMargin(0);
                doc.setHtml(label->text());
                // Each pass selects from the end of the last block but one to the end of the
                // document, so removing it joins the two. Text followed by two empty paragraphs
                // takes two passes, and one block is always kept.
                while (doc.blockCount() > 1 && doc.lastBlock().text().trimmed().isEmpty()) {
                    QTextCursor cursor(doc.lastBlock().previous());
                    cursor.movePosition(QTextCursor::EndOfBlock);
                    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
                    cursor.removeSelectedText();
                }
                if (label->wordWrap())
                    doc.setTextWidth(room.width());
                need = QSize(int(std::ceil(doc.idealWidth())), int(std::ceil(doc.size().height())));
            } else if (label->wordWrap()) {
                // The height the label needs in all, less its frame and margins, against its room.
                need = QSize(0, label->heightForWidth(label->width()) - (label->height() - room.height()));
            } else {
                // Line breaks in the text count here, so a label of several lines needs the height
                // of them all.
                need = QFontMetrics(label->font()).size(0, label->text());
            }
            if (need.width() > room.width() || need.height() > room.height())
                report(label, label->text(), need);
        } else if (auto *tree = qobject_cast<QTreeWidget *>(w)) {
            // A volume list: every row shows whole lines within its height and width, and fits
            // the list (a row taller or wider than the list can't be brought into view whole).
            const auto *rows = dynamic_cast<const VolumeRowDelegate *>(tree->itemDelegate());
            if (!rows)
                continue;
            const QWidget *viewport = tree->viewport();
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                QTreeWidgetItem *item = tree->topLevelItem(i);
                const QRect rect = tree->visualItemRect(item);
                QStyleOptionViewItem option;
                option.initFrom(tree->viewport());
                option.widget = tree;
                option.rect = rect;
                option.decorationSize = tree->iconSize();
                const QModelIndex index = tree->model()->index(i, 0);
                const QStringList lines = rows->ShownLinesOf(option, index);
                // Three lines at a line spacing of 15 need a height of 45. The width left for them
                // is the row's less the icon's.
                const QFontMetrics fm(item->font(0));
                int wide = 0;
                for (const QString &line : lines)
                    wide = std::max(wide, fm.horizontalAdvance(line));
                const int high = int(lines.size()) * fm.lineSpacing();
                const int room = rect.width() - tree->iconSize().width();
                // The report gives the size of the whole tree, not of the row, so its numbers can
                // look as if the text fitted.
                if (high > rect.height() || wide > room || rect.height() > viewport->height()
                    || tree->header()->sectionSize(0) > viewport->width())
                    report(tree, item->text(0), QSize(wide + tree->iconSize().width(), high));
            }
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            const QFontMetrics fm(button->font());
            // The ampersand that marks a shortcut key isn't drawn as a character, so "&Back" is
            // measured as "Back".
            const QSize need(fm.horizontalAdvance(QString(button->text()).remove(QLatin1Char('&'))), fm.height());
            if (need.width() > button->width() || need.height() > button->height())
                report(button, button->text(), need);
        }
    }
    return out;
}

} // namespace apptest
