// Text sizes of the shell's windows and the permissions window.
//
// The forms give their sizes in points as drawn on a 72-dpi screen, where a point is a pixel,
// and their fixed geometry is laid out for that. The windows therefore size their text in
// pixels of the same number (12 pt becomes 12 px), so that they look as designed at any
// screen resolution.
#pragma once

#include <QFont>
#include <QString>

class QWidget;

// "Lucida Grande" (or the face that stands in for it) of `size` design points.
QFont ShellFont(int size, bool bold = false, const QString &family = QStringLiteral("Lucida Grande"));

// Turns every font that the form set explicitly on `root` and its children from points into
// the same number of pixels. Called once after setupUi.
void ApplyShellFontSizes(QWidget *root);

// Registers the installed faces that stand in for "Lucida Grande" and "Andale Mono".
void RegisterShellFontSubstitutes();
