/*
 * Builds the text and link labels of the dialog once, in the constructor. The form must be set up
 * first, since both fill steps write into its widgets. Each step reads the product plist for
 * itself: one writes headed name and value lines into the text box through a cursor, the other
 * turns name and address pairs into clickable labels. Clicks are passed on to the desktop, and the
 * OK button only hides the dialog, so freeing it is left to the code that created it.
 */
#include "AboutDlg.h"

#include "Gestalt.h"
#include "LaunchServices.h"
#include "ProcessState.h"
#include "ShellFonts.h"
#include "ProductPlist.h"

#include <QKeyEvent>
#include <QTextCursor>
#include <QUrl>

AboutDlg::AboutDlg(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    connect(ui.OkButton, &QPushButton::clicked, this, &QWidget::hide);
    ui.LabelPixmap->setPixmap(QPixmap(QStringLiteral(":/images/img_Repair.png")));
    FillInformation();
    FillLinks();
}

QString AboutDlg::SystemVersionText(bool haveSysv, int sysv, bool haveSys3, int sys3)
{
    const QString hex = haveSysv ? QString::number(sysv, 16) : QString();
    QString text = hex.left(2) + QLatin1Char('.') + hex.mid(2, 1) + QLatin1Char('.');
    if (haveSys3)
        text += QString::number(sys3);
    else
        text += hex.right(1);
    return text;
}

void AboutDlg::FillInformation()
{
    QTextCharFormat heading, label, value;
    heading.setFont(ShellFont(12, true));
    label.setFont(ShellFont(11));
    value.setFont(ShellFont(10));

    int32_t sysv = 0, sys3 = 0;
    const bool haveSysv = kplatform::Gestalt(kplatform::gestaltSystemVersion, &sysv) == kplatform::noErr;
    const bool haveSys3 = kplatform::Gestalt(kplatform::gestaltSystemVersionBugFix, &sys3) == kplatform::noErr;

    const QMap<QString, QString> plist = ReadPlistStrings(strPlistPath);

    ui.textEdit->clear();
    QTextCursor cursor(ui.textEdit->document());
    bool first = true;
    // A new document already holds one empty block, so the first call inserts nothing; otherwise
    // the text would begin with a blank line.
    auto block = [&]() {
        if (!first)
            cursor.insertBlock();
        first = false;
    };
    auto pair = [&](const QString &l, const QString &v) {
        block();
        cursor.insertText(l, label);
        cursor.insertText(v, value);
    };

    block();
    cursor.insertText(tr("Product Information"), heading);
    pair(tr("Product Name : "), tr("Velmora Kestrune"));
    pair(tr("Product Version : "), QStringLiteral("2.0.0.0"));
    // Two calls in a row leave one empty paragraph before the next heading.
    block();
    block();
    cursor.insertText(tr("System Information"), heading);
    if (haveSysv && sysv > 0xFFF)
        pair(tr("Operating System : "), QStringLiteral("MACOSX"));
    pair(tr("Version : "), SystemVersionText(haveSysv, sysv, haveSys3, sys3));
    block();
    block();
    cursor.insertText(tr("Contact Us"), heading);
    for (int i = 1; i <= 6; ++i)
        pair(plist.value(QStringLiteral("ReachUsName%1").arg(i)),
             QLatin1Char(' ') + plist.value(QStringLiteral("ReachUsNo%1").arg(i)));
    pair(plist.value(QStringLiteral("SkypeID")), QLatin1Char(' ') + plist.value(QStringLiteral("SkypeLink")));
    ui.textEdit->moveCursor(QTextCursor::Start);
}

void AboutDlg::FillLinks()
{
    const QMap<QString, QString> plist = ReadPlistStrings(strPlistPath);
    const QFont linkFont = ShellFont(10);
    auto fill = [&](QLabel *label, const QString &name, const QString &address) {
        // A label needs both parts; with either one empty it is hidden.
        if (name.isEmpty() || address.isEmpty()) {
            label->hide();
            return;
        }
        label->setTextFormat(Qt::RichText);
        label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), name.toHtmlEscaped()));
        // A clicked link goes to the desktop's handler (browser or mail program).
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // With this set to true, QLabel would open the link itself and not emit linkActivated.
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, label, [](const QString &link) { kplatform::openUrl(QUrl(link)); });
        label->setFont(linkFont);
        label->show();
    };
    fill(ui.ContactLabel, plist.value(QStringLiteral("ContactSalesName")),
         plist.value(QStringLiteral("ContactSalesLink")).isEmpty()
             ? QString()
             : QStringLiteral("mailto:") + plist.value(QStringLiteral("ContactSalesLink")));
    fill(ui.WebsiteLabel, plist.value(QStringLiteral("WebsiteName")), plist.value(QStringLiteral("WebsiteLink")));
    fill(ui.TicketLabel, plist.value(QStringLiteral("SubmitEnquiryName")), plist.value(QStringLiteral("SubmitEnquiryLink")));
    fill(ui.KnowledgeLabel, plist.value(QStringLiteral("KBName")), plist.value(QStringLiteral("KBLink")));
}

void AboutDlg::keyPressEvent(QKeyEvent *event)
{
    // QDialog's own handler isn't called, so Escape doesn't reject the dialog and Enter doesn't
    // press a default button.
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}
