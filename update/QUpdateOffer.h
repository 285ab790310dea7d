// What the two offer dialogs (QShowUpdate for a minor, QMajorUpdate for a major update) share:
// the version read back from the local version text, the details line, accepting (the download
// dialog takes the offer's place) and declining, and keys that never close the dialog.
#pragma once

#include <QDialog>

class QKeyEvent;
class QTextEdit;

class QUpdateOffer : public QDialog {
    Q_OBJECT
  public:
    explicit QUpdateOffer(QWidget *parent = nullptr);

    // The first line of the local version text as read, blanks around it included; empty when
    // the file is missing or empty.
    static QString GetVersion();

  protected:
    void keyPressEvent(QKeyEvent *event) override;

    // Appends `heading` ("New version details: "), a line feed, `productLine` and the version,
    // and a line feed to `details`, as plain text in a new paragraph.
    static void AppendVersionDetails(QTextEdit *details, const QString &heading, const QString &productLine);
    // Creates the download dialog (which starts the transfer), closes this one, shows it.
    void AcceptOffer();
    // Deletes the local version text and closes the dialog.
    void DeclineOffer();
};

// Escape is left unhandled and every other key taken, so no key closes an update dialog.
void SwallowUpdateDialogKey(QKeyEvent *event);

// Makes the update dialogs' picture available (the compiled resource tree of the update).
void InitUpdateResources();
