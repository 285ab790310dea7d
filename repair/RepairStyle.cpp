// Design-size fonts and text colours of the repair workflow's windows.
#include "RepairStyle.h"
#include "ShellFonts.h"

#include <QPalette>
#include <QWidget>

void RegisterFontSubstitutes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QFont::insertSubstitutions(QStringLiteral("Lucida Grande"),
                               {QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Andale Mono"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                                QStringLiteral("Nimbus Mono PS")});
}

QFont RepairFont(const QString &family, int size, bool bold)
{
    QFont f(family);
    f.setPixelSize(size);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

QFont RepairFont(int size, bool bold)
{
    return RepairFont(QStringLiteral("Lucida Grande"), size, bold);
}

void ApplyDesignFontSizes(QWidget *root)
{
    ApplyShellFontSizes(root);
}

void SetWindowTextColour(QWidget *w, const QColor &colour)
{
    QPalette p = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::WindowText, colour);
    w->setPalette(p);
}
