/*
 * Wires another form to the same inherited offer steps. setupUi has to run first, since it creates
 * the buttons and the text box that the later constructor lines use.
 */
#include "QShowUpdate.h"

#include "ShellFonts.h"

QShowUpdate::QShowUpdate(QWidget *parent) : QUpdateOffer(parent) {
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    connect(ui.UpdateButton, &QPushButton::clicked, this, &QShowUpdate::DownloadApp);
    connect(ui.CancelButton, &QPushButton::clicked, this, &QShowUpdate::CancelDownload);
    ShowNewVersionDetails();
}

void QShowUpdate::ShowNewVersionDetails() {
    AppendVersionDetails(ui.textEdit, tr("New version details: "), tr("Update: Kestrune "));
}

void QShowUpdate::DownloadApp() {
    AcceptOffer();
}

void QShowUpdate::CancelDownload() {
    DeclineOffer();
}
