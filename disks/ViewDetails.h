// The More Details sheet: the whole raw diskutil info output of the selected volume, in a
// monospaced font on black. Each module window owns one and loads the text into it.
#pragma once

#include <QDialog>

#include "ui_ViewDetails.h"

class ViewDetails : public QDialog
{
    Q_OBJECT
public:
    explicit ViewDetails(QWidget *parent = nullptr);

    Ui_DetailsDlg ui;

    // What a module window's "More Details" button does: shows the sheet, then loads
    // "/var/tmp/.KZTTemp/TmpFile" into it as plain text (kept unchanged when the file can't be
    // opened), and removes the file afterwards when removeFile is set (the repair window).
    void ShowDetailsFile(bool removeFile);

public slots:
    // Deletes the diskutil info output file and closes the sheet.
    void CloseWindow();

protected:
    // Opens at the top of the owning window (a sheet), not where a new window would go.
    void showEvent(QShowEvent *event) override;

private:
    void OnInit();
    void ConnectSignals();
};
