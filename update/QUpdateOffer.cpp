/*
 * Carries an offer from the version text file to its outcome. GetVersion reads the file for the
 * details line, declining deletes it, and accepting leaves it in place and hands over to the
 * download dialog.
 */
#include "QUpdateOffer.h"

#include "QDownloadApp.h"
#include "UpdateState.h"

#include "HostRoot.h"
#include "SafeTempDir.h"

#include <QFile>
#include <QKeyEvent>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextStream>

// Q_INIT_RESOURCE has to be used outside a namespace, hence this small global function.
static void initUpdateQrc() {
    Q_INIT_RESOURCE(update);
}

void InitUpdateResources() {
    static bool done = false;
    if (!done) {
        initUpdateQrc();
        done = true;
    }
}

void SwallowUpdateDialogKey(QKeyEvent *event) {
    // QDialog's own key handling is bypassed, so Escape does not reject the dialog and Enter does
    // not press a default button.
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}

QUpdateOffer::QUpdateOffer(QWidget *parent) : QDialog(parent) {
    InitUpdateResources();
}

void QUpdateOffer::keyPressEvent(QKeyEvent *event) {
    SwallowUpdateDialogKey(event);
}

QString QUpdateOffer::GetVersion() {
    QFile file(kplatform::hostPath(VersionTxtPath));
    if (!kplatform::openFileNoFollow(file, QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    return stream.readLine(4096);
}

void QUpdateOffer::AppendVersionDetails(QTextEdit *details, const QString &heading,
                                        const QString &productLine) {
    const QString text = heading + QLatin1Char('\n') + productLine + GetVersion() + QLatin1Char('\n');
    QTextCursor cursor(details->document());
    cursor.movePosition(QTextCursor::End);
    if (!details->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
}

void QUpdateOffer::AcceptOffer() {
    // This dialog becomes the parent, and so the owner, of the download dialog; it must outlive
    // its own closing.
    auto *download = new QDownloadApp(this);
    close();
    download->show();
}

void QUpdateOffer::DeclineOffer() {
    kplatform::removeFileNoFollow(kplatform::hostPath(VersionTxtPath));
    close();
}
