// Failure dialog of the write-back.
#include "RebuildFailed.h"

#include "RepairStyle.h"

RebuildFailed::RebuildFailed(QWidget *parent)
    : QDialog(parent)
{
    ui.setupUi(this);
    ApplyDesignFontSizes(this);
    ConnectSignals();
}

// Call this once per dialog: a second call adds a second connection, and one click would then emit
// InitialSetting twice.
void RebuildFailed::ConnectSignals()
{
    connect(ui.OkButton, &QPushButton::clicked, this, &RebuildFailed::OnClose);
}

void RebuildFailed::OnClose()
{
    emit InitialSetting();
}
