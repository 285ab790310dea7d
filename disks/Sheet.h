// Sheets: window-modal panels that belong to one window and open at its top edge, centred
// across it, whatever the window manager would choose for a new window.
#pragma once

class QWidget;

// Places `sheet` at the top of its parent's window (its client area's top edge), centred
// horizontally over it. Does nothing for a sheet without a parent.
void PlaceSheet(QWidget *sheet);
