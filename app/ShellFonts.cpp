/*
 * Adjusts fonts and widths so that texts fit the fixed geometry of the forms.
 * InstallProgramFonts() and InstallMessageBoxTitleRoom() act once on the whole application and
 * need a QApplication; StartUp() calls them before it shows a window. ApplyShellFontSizes() then
 * works on one window after its setupUi(), and the remaining functions measure text to size or
 * place single widgets.
 */
#include "ShellFonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QGridLayout>
#include <QLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QWidget>

#include <cstdio>

QFont ShellFont(int size, bool bold, const QString &family)
{
    QFont f(family);
    f.setPixelSize(size);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

void WidenToText(QLabel *label)
{
    // Only the width can grow; the left edge and the height stay.
    label->resize(qMax(label->width(), label->sizeHint().width()), label->height());
}

void PlaceAboveLastLine(QWidget *picture, QLabel *message)
{
    if (QWidget *holder = message->parentWidget(); holder && holder->layout())
        holder->layout()->activate(); // the label's place, if it was only just shown
    const QFontMetrics fm(message->font());
    const int lines = int(message->text().count(QLatin1Char('\n'))) + 1;
    const QRect box = message->contentsRect();
    // The text block is centred on the box, so its top lies half its height above the centre. With
    // 3 lines of 16 px around y = 100 the block starts at 76 and the last line at 76 + 32 = 108; a
    // picture 30 px high then goes to 108 - 30 - 2 = 76.
    const int lastLineTop = box.center().y() - lines * fm.lineSpacing() / 2 + (lines - 1) * fm.lineSpacing();
    const QPoint at(box.center().x() - picture->width() / 2, lastLineTop - picture->height() - 2);
    // mapTo() requires the picture's parent to be an ancestor of the label.
    picture->move(message->mapTo(picture->parentWidget(), at));
    picture->raise();
}

void ApplyShellFontSizes(QWidget *root)
{
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        // Widgets that merely inherit their font are left alone; they follow their parent.
        if (!w->testAttribute(Qt::WA_SetFont))
            continue;
        QFont f = w->font();
        // pointSize() is -1 for a font already sized in pixels, so a repeated call doesn't change
        // it again.
        if (f.pointSize() > 0) {
            f.setPixelSize(f.pointSize());
            w->setFont(f);
        }
    }
}

int TitleBarWidthNeeded(const QWidget *window)
{
    QString title = window->windowTitle();
    if (title.isEmpty())
        title = QCoreApplication::applicationName();
    QFont font = QApplication::font();
    font.setBold(true);
    // Icon, three buttons and their spacing, as window managers draw them.
    const int barFurniture = 120;
    return QFontMetrics(font).horizontalAdvance(title) + barFurniture;
}

namespace {

class MessageBoxTitleRoom : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Before the box's own showEvent, which sizes it to its layout.
        if (event->type() == QEvent::Show) {
            auto *box = qobject_cast<QMessageBox *>(watched);
            auto *grid = box ? qobject_cast<QGridLayout *>(box->layout()) : nullptr;
            // A box can be shown more than once; the property keeps it from getting a second
            // spacer.
            if (grid && !box->property("titleRoom").toBool()) {
                box->setProperty("titleRoom", true);
                // A spacer of no height in a new last row across all columns: it forces the grid's
                // width without moving the contents.
                grid->addItem(new QSpacerItem(TitleBarWidthNeeded(box), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                              grid->rowCount(), 0, 1, grid->columnCount());
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void InstallMessageBoxTitleRoom()
{
    static bool done = false;
    if (done || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    // Set only once the application exists, so a call made too early doesn't use up the
    // installation.
    done = true;
    qApp->installEventFilter(new MessageBoxTitleRoom(qApp));
}

const char kLucidaSubstitute[] = "DejaVu Sans";
const char kAndaleSubstitute[] = "DejaVu Sans Mono";

namespace {

// Where fonts-dejavu-core puts the faces.
const char kDejaVuFolder[] = "/usr/share/fonts/truetype/dejavu/";

// Makes `family` known to Qt, from its files when the font configuration doesn't list it.
void ensureFamily(const QString &family, const QStringList &files)
{
    if (QFontDatabase::hasFamily(family))
        return;
    // Regular and bold are separate files, and both are loaded so that bold text has its own face.
    for (const QString &file : files)
        QFontDatabase::addApplicationFont(QLatin1String(kDejaVuFolder) + file);
    if (!QFontDatabase::hasFamily(family))
        std::fprintf(stderr, "VelmoraKestrune: the font family %s is not installed (package fonts-dejavu-core)\n",
                     qPrintable(family));
}

} // namespace

void InstallProgramFonts()
{
    static bool done = false;
    if (done || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    done = true;
    ensureFamily(QLatin1String(kLucidaSubstitute), {QStringLiteral("DejaVuSans.ttf"), QStringLiteral("DejaVuSans-Bold.ttf")});
    ensureFamily(QLatin1String(kAndaleSubstitute),
                 {QStringLiteral("DejaVuSansMono.ttf"), QStringLiteral("DejaVuSansMono-Bold.ttf")});
    for (const char *design : {"Lucida Grande", "Andale Mono"})
        QFont::removeSubstitutions(QLatin1String(design));
    QFont::insertSubstitution(QStringLiteral("Lucida Grande"), QLatin1String(kLucidaSubstitute));
    QFont::insertSubstitution(QStringLiteral("Andale Mono"), QLatin1String(kAndaleSubstitute));
    QFont appFont = QApplication::font();
    // Replaces just the family; the application font keeps its size.
    appFont.setFamilies({QStringLiteral("Lucida Grande")});
    QApplication::setFont(appFont);
}
