/*
 * Puts the inherited offer behaviour behind a designer form. The constructor builds the widgets
 * first, because the font sizing, the button connections and the details text all work on what
 * setupUi creates.
 */
#include "QMajorUpdate.h"

#include "ShellFonts.h"

QMajorUpdate::QMajorUpdate(QWidget *parent) : QUpdateOffer(parent) {
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    ConnectSignals();
    ShowNewVersionDetails();
}

void QMajorUpdate::ConnectSignals() {
    connect(ui.UpdateButton, &QPushButton::clicked, this, &QMajorUpdate::DownloadApp);
    connect(ui.CancelButton, &QPushButton::clicked, this, &QMajorUpdate::CancelDownload);
}

void QMajorUpdate::ShowNewVersionDetails() {
    AppendVersionDetails(ui.textEdit, tr("New version details: "), tr("Update: Velmora Kestrune "));
}

void QMajorUpdate::DownloadApp() {
    AcceptOffer();
}

void QMajorUpdate::CancelDownload() {
    DeclineOffer();
}
