// The Create Bootable DMG sheet, opened from the repair window: it describes the bootable image
// and links to the steps for restoring it. Building the image (the build thread and the image
// contents per Mac OS X version) is not part of this program yet, so Create Image is offered
// disabled.
#pragma once

#include "ui_CreateBootableWidget.h"

#include <QWidget>

class QMovie;

class QCreateBootable : public QWidget
{
    Q_OBJECT
public:
    explicit QCreateBootable(QWidget *parent = nullptr);

    Ui_CreateBootableWidget m_Ui;

private slots:
    void BrowseForAbout(const QString &link);

private:
    void OnInit();

    QString m_strVolumeName;
    QString m_strImagePath;
    QMovie *m_pScanMovie = nullptr;
};
