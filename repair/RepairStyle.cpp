// Design-size fonts and text colours of the repair workflow's windows.
#include "RepairStyle.h"
#include "ShellFonts.h"

#include <QPalette>
#include <QWidget>

QFont RepairFont(const QString &family, int size, bool bold)
{
    return ShellFont(size, bold, family);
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
    // The palette is copied, changed and set back, so the widget's other colour roles keep their
    // values and a disabled label still shows the colour it was given.
    QPalette p = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::WindowText, colour);
    w->setPalette(p);
}
