// Process-wide values of the application shell that the module windows share.
#pragma once

// The module window was maximized when it was last resized or left: the main window and the
// next module window are then shown maximized. GUI thread only.
extern bool m_bMax;

// The main window has been created (set once by the splash window).
extern bool bCheckMainWin;
