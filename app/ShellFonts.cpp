#include "ShellFonts.h"

#include <QWidget>

QFont ShellFont(int size, bool bold, const QString &family)
{
    QFont f(family);
    f.setPixelSize(size);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

void ApplyShellFontSizes(QWidget *root)
{
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        if (!w->testAttribute(Qt::WA_SetFont))
            continue;
        QFont f = w->font();
        if (f.pointSize() > 0) {
            f.setPixelSize(f.pointSize());
            w->setFont(f);
        }
    }
}

void RegisterShellFontSubstitutes()
{
    QFont::insertSubstitutions(QStringLiteral("Lucida Grande"),
                               {QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Andale Mono"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                                QStringLiteral("Nimbus Mono PS")});
}
