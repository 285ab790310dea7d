// The offer of a minor update: the new version's details, Update (download and install it) and
// Cancel.
#pragma once

#include "QUpdateOffer.h"
#include "ui_ShowUpdateAvail.h"

class QShowUpdate : public QUpdateOffer {
    Q_OBJECT
  public:
    explicit QShowUpdate(QWidget *parent = nullptr);

    void ShowNewVersionDetails();

    Ui_ShowUpdateAvail ui;

  private slots:
    void DownloadApp();
    void CancelDownload();
};
