// The More Details sheet.
#include "ViewDetails.h"

#include "DiskTools.h"

#include "SafeTempDir.h"
#include "Sheet.h"

#include <QFile>
#include <QTextStream>

// Registers the sheet's resources explicitly, which Qt needs when they are linked in from a static
// library. The macro must be expanded outside any namespace, hence this free function.
static void initDetailsQrc()
{
    Q_INIT_RESOURCE(details);
}

ViewDetails::ViewDetails(QWidget *parent)
    : QDialog(parent)
{
    // The resources are registered before OnInit builds the style sheet that loads its images from
    // them.
    initDetailsQrc();
    ui.setupUi(this);
    setWindowFlags(windowFlags() | Qt::Sheet);
    setWindowModality(Qt::WindowModal);
    setWindowOpacity(0.87);
    OnInit();
    ConnectSignals();
}

void ViewDetails::OnInit()
{
    ui.btn_Close->setStyleSheet(QStringLiteral(
        "QPushButton { min-height: 16px; min-width: 16px; border-image: url(:/images/img_Close.png); }"
        "QPushButton:hover { border-image: url(:/images/img_ClosePress.png); }"
        "QPushButton:pressed { border-image: url(:/images/img_Close.png); }"
        "QPushButton:disabled { border-image: url(:/images/img_Close.png); }"));
    ui.btn_Close->setToolTip(tr("Close"));
}

void ViewDetails::showEvent(QShowEvent *event)
{
    // Placing the sheet on each show, not once in the constructor, lets it follow an owner that
    // has moved or been resized since.
    PlaceSheet(this);
    QDialog::showEvent(event);
}

void ViewDetails::ConnectSignals()
{
    connect(ui.btn_Close, &QPushButton::clicked, this, &ViewDetails::CloseWindow);
}

void ViewDetails::CloseWindow()
{
    RemoveKztFile(KztTempFile(QStringLiteral("TmpFile")));
    close();
}

void ViewDetails::ShowDetailsFile(bool removeFile)
{
    show();
    const QString path = KztTempFile(QStringLiteral("TmpFile"));
    QFile f(path);
    if (kplatform::openFileNoFollow(f, QIODevice::ReadOnly | QIODevice::Text)) {
        const QString text = QTextStream(&f).readAll();
        QFont font(QStringLiteral("Andale Mono"));
        font.setPixelSize(13); // 13 points as drawn on a 72-dpi screen, as every text of the program
        font.setWeight(QFont::Normal);
        font.setStyleHint(QFont::Monospace);
        ui.textBrowser->setFont(font);
        ui.textBrowser->setTextInteractionFlags(Qt::NoTextInteraction);
        // Set as plain text so that nothing in the tool's output is taken for markup.
        ui.textBrowser->setPlainText(text);
    }
    // The removal does not depend on whether the file could be opened.
    if (removeFile)
        RemoveKztFile(path);
}
