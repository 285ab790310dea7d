// The licence agreement dialog shown at start until the agreement has been accepted. It only
// shows the text and the two buttons; main() decides what the answer means.
#pragma once

#include "ui_ULADialog.h"

#include <QDialog>

class QLicenseAgreement : public QDialog
{
    Q_OBJECT
public:
    explicit QLicenseAgreement(QWidget *parent = nullptr);

    Ui_ULADialog ui;
};
