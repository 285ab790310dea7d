// The About dialog: product and system version, and the maker's contact lines and links from
// the product plist. Each opening builds a new one; OK hides it.
#pragma once

#include "ui_AboutDialog.h"

#include <QDialog>

class AboutDlg : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDlg(QWidget *parent = nullptr);

    // The system version text from Gestalt's sysv and sys3 answers ("10.6.8"); `haveSysv` and
    // `haveSys3` say whether each call succeeded.
    static QString SystemVersionText(bool haveSysv, int sysv, bool haveSys3, int sys3);

    Ui_AboutDialog ui;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void FillInformation();
    void FillLinks();
};
