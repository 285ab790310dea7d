// What the repair workflow takes from its neighbours: the volume details and eligibility flags,
// the shared window state of the application shell and the More Details sheet; its own compiled
// images; and the bootable image widget.
#pragma once

#include "AppShared.h"
#include "DriveDetails.h"
#include "ViewDetails.h"

class QWidget;

// Registers the compiled images of the repair workflow (the library is static).
void RepairInitResources();

// Opens a new Create Bootable DMG widget over the window.
void RepairOpenBootableWidget(QWidget *parent);

// Hides every message box open in the application (top-level QMessageBox windows). Runs on the
// GUI thread; the job thread has it run before it reports the write-back's outcome.
void HideOpenMessageBoxes();

// Asks whether to abort the run, which can't be resumed from its current stage; true for Yes.
bool AskAbortProcess(QWidget *parent);
