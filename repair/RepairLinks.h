// What the repair workflow takes from its neighbours: the volume details and eligibility flags,
// the shared window state of the application shell, the More Details sheet; its own compiled
// images; and the bootable image widget, whose folder is built after this one.
#pragma once

#include "DriveDetails.h"
#include "AppShared.h"
#include "ViewDetails.h"

class QWidget;

// Registers the compiled images of the repair workflow (the library is static).
void RepairInitResources();

// Opens a new Create Bootable DMG widget over the window.
void RepairOpenBootableWidget(QWidget *parent);
