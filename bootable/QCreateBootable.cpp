#include "QCreateBootable.h"

#include "LaunchServices.h"
#include "ProcessState.h"
#include "ShellFonts.h"

#include <QMovie>
#include <QUrl>

QCreateBootable::QCreateBootable(QWidget *parent) : QWidget(parent)
{
    m_Ui.setupUi(this);
    ApplyShellFontSizes(this);
    OnInit();
}

void QCreateBootable::OnInit()
{
    connect(m_Ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
    m_Ui.StartButton->show();
    m_Ui.Startlbl->show();
    m_Ui.StartButton->setEnabled(false);
    for (QWidget *w : {static_cast<QWidget *>(m_Ui.progressBar), static_cast<QWidget *>(m_Ui.Scanlbl),
                       static_cast<QWidget *>(m_Ui.ScanAbortlbl), static_cast<QWidget *>(m_Ui.StopButton),
                       static_cast<QWidget *>(m_Ui.Stoplbl)})
        w->hide();

    setWindowFlags(Qt::Sheet);
    bBootProcessRunning = false;

    m_pScanMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"), QByteArray(), this);
    m_pScanMovie->setSpeed(300);
    m_Ui.Scanlbl->setMovie(m_pScanMovie);

    const QString url = QStringLiteral("file://") + HelpFilePath + QStringLiteral("/help/Wireless_Mouse_&_Keyboard.htm");
    m_Ui.LinkLabel->setFont(ShellFont(13));
    m_Ui.LinkLabel->setTextFormat(Qt::RichText);
    m_Ui.LinkLabel->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                                .arg(url.toHtmlEscaped(), tr("Click here to view steps for restoring bootable image.")));
    connect(m_Ui.LinkLabel, &QLabel::linkActivated, this, &QCreateBootable::BrowseForAbout);
}

void QCreateBootable::BrowseForAbout(const QString &link)
{
    // "&" is legal in a file URL's path; blanks of the bundle path are encoded by QUrl.
    kplatform::openUrl(QUrl::fromUserInput(link));
}
