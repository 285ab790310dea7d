// The offer of a major update: the new version's details, a note that installing removes the
// old version's files, Install (download and install it) and Cancel.
#pragma once

#include "QUpdateOffer.h"
#include "ui_ShowMajorVerAvail.h"

class QMajorUpdate : public QUpdateOffer {
    Q_OBJECT
  public:
    explicit QMajorUpdate(QWidget *parent = nullptr);

    void ShowNewVersionDetails();

    Ui_ShowMajorVerAvail ui;

  private slots:
    void DownloadApp();
    void CancelDownload();

  private:
    void ConnectSignals();
};
