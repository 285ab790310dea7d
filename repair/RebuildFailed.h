// The result dialog shown when the volume does not mount after the write-back.
// Its OK button hides it (the form's connection) and then hands the outcome on to the repair
// window through InitialSetting(); Escape or the window frame hide it without that step.
#pragma once

#include "ui_RebuildFailed.h"

#include <QDialog>

class RebuildFailed : public QDialog
{
    Q_OBJECT

public:
    explicit RebuildFailed(QWidget *parent = nullptr);

    void ConnectSignals();

    Ui_RebuildFailed ui;

signals:
    void InitialSetting();

public slots:
    void OnClose();
};
