// The result dialog shown when the volume mounts again after the write-back.
// Its OK button hides it (the form's connection) and then hands the outcome on to the repair
// window through InitialSetting(); Escape or the window frame hide it without that step.
#pragma once

#include "ui_RebuildComplete.h"

#include <QDialog>

class RebuildComplete : public QDialog
{
    Q_OBJECT

public:
    explicit RebuildComplete(QWidget *parent = nullptr);

    void ConnectSignals();

    Ui_RebuildComplete ui;

signals:
    void InitialSetting();

public slots:
    void OnClose();
};
