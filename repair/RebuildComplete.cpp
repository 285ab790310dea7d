// Success dialog of the write-back.
#include "RebuildComplete.h"

#include "RepairStyle.h"

RebuildComplete::RebuildComplete(QWidget *parent)
    : QDialog(parent)
{
    // This creates OkButton, so it has to run before ConnectSignals, which would otherwise connect
    // through a pointer not yet set.
    ui.setupUi(this);
    ApplyDesignFontSizes(this);
    ConnectSignals();
}

void RebuildComplete::ConnectSignals()
{
    connect(ui.OkButton, &QPushButton::clicked, this, &RebuildComplete::OnClose);
}

void RebuildComplete::OnClose()
{
    emit InitialSetting();
}
