// Text sizes and colours of the repair workflow's windows.
//
// The forms give their sizes in points as drawn on a 72-dpi screen, where a point is a pixel.
// Their fixed geometry (the comparison sheet, labels of fixed size) is laid out for that, so the
// windows size their text in pixels of the same number: 12 pt becomes 12 px, and the layout
// looks as designed at any screen resolution.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

// "Lucida Grande" (or the closest installed face) of `size` design points.
QFont RepairFont(int size, bool bold = false);
// The same size rule for another family ("Andale Mono").
QFont RepairFont(const QString &family, int size, bool bold = false);

// Turns every font that the form set explicitly on `root` and its children from points into
// the same number of pixels. Called once after setupUi.
void ApplyDesignFontSizes(QWidget *root);

// Sets the window-text colour of a label or line in every colour group.
void SetWindowTextColour(QWidget *w, const QColor &colour);
