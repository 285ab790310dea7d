/*
 * Lays out the licence dialog and fills it from Eula.txt; both buttons end it as accepted, so
 * CheckLicenseAgreement() ignores the result code and asks whether AgreeButton is checked.
 */
#include "QLicenseAgreement.h"
#include "ShellFonts.h"

#include "ProcessState.h"

#include <QFile>
#include <QHBoxLayout>
#include <QTextStream>

QLicenseAgreement::QLicenseAgreement(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    // Either button ends the dialog; the checked one tells which was pressed.
    connect(ui.AgreeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui.DisagreeButton, &QPushButton::clicked, this, &QDialog::accept);

    auto *row = new QHBoxLayout(ui.frame);
    row->addWidget(new QLabel, 1);
    row->addWidget(ui.DisagreeButton);
    row->addWidget(ui.AgreeButton);

    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);

    // HelpFilePath must be set by now: StartUp() calls SetBundlePaths() first. If the file can't
    // be opened, the dialog still comes up.
    QFile file(HelpFilePath + QStringLiteral("/Eula.txt"));
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        ui.AgreementTextEdit->setPlainText(in.readAll());
    }
}
