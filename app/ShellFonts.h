// Fonts and text sizes of the program's windows.
//
// The forms give their sizes in points as drawn on a 72-dpi screen, where a point is a pixel,
// and their fixed geometry is laid out for that. The windows therefore size their text in
// pixels of the same number (12 pt becomes 12 px), so that they look as designed at any
// screen resolution.
#pragma once

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// "Lucida Grande" (or the face that stands in for it) of `size` design points.
QFont ShellFont(int size, bool bold = false, const QString &family = QStringLiteral("Lucida Grande"));

// Widens a label that stands at a fixed place (a section heading in its frame) to the width its
// text needs in its font; a label wide enough already keeps its width.
void WidenToText(QLabel *label);

// Places a picture that floats outside the layouts (the reload animation over a volume list)
// centred across `message` and just above the last line of its text, which the label draws
// centred: the picture never covers the text, whatever height the label has been given.
void PlaceAboveLastLine(QWidget *picture, QLabel *message);

// The width a top-level window needs for the window system to show its title whole: the title (or
// the program's name, which the window system shows for a window without one) in a bold face of
// the program's font, and room for the title bar's icon and buttons.
int TitleBarWidthNeeded(const QWidget *window);

// Makes every message box at least TitleBarWidthNeeded() wide, so that its title (most boxes have
// none and show the program's name) is never cut. Needs the application object; the first call
// does the work.
void InstallMessageBoxTitleRoom();

// Turns every font that the form set explicitly on `root` and its children from points into
// the same number of pixels. Called once after setupUi.
void ApplyShellFontSizes(QWidget *root);

// The one free family that stands in for the design's "Lucida Grande" (a humanist sans of
// similar width and x-height), and its monospaced sibling for "Andale Mono". Both come with
// Debian's fonts-dejavu-core, which the install script installs.
extern const char kLucidaSubstitute[];
extern const char kAndaleSubstitute[];

// Makes every text of the program use the design's fonts: registers the stand-in families as
// the only substitutes for "Lucida Grande" and "Andale Mono" (loading their files when the font
// configuration doesn't list them), and makes "Lucida Grande" the application's font, so that
// texts without a font of their own (message boxes, menus, tool tips) match the forms' texts.
// Needs the application object; the first call does the work.
void InstallProgramFonts();
