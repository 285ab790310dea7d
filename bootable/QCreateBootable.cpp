// The Create Bootable DMG sheet: version detection, the build request, Stop and the outcome.
#include "QCreateBootable.h"

#include "DiskIO.h"
#include "HostRoot.h"
#include "LaunchServices.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ShellFonts.h"
#include "ToolRunner.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMovie>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>

namespace {
// The sw_vers output passes through this file: GetBootOSVersion has the tool write it and reads it
// back at once. The path is written as the machine's own, so it goes through hostPath before any
// use.
const char kVersionFile[] = "/var/tmp/TempFile";
}

QCreateBootable::QCreateBootable(QWidget *parent) : QWidget(parent) {
    // Qt registers resources that are linked in from a static library only on this call, so it
    // stands before setupUi and before a build can ask for a script table.
    Q_INIT_RESOURCE(bootable);
    m_Ui.setupUi(this);
    ApplyShellFontSizes(this);
    OnInit();
}

QCreateBootable::~QCreateBootable() = default;

void QCreateBootable::OnInit() {
    // The build emits these signals inside run(), on its own thread, while this widget lives on
    // the thread that made it. Qt's automatic connection therefore queues the slots: they may
    // touch widgets, and they run somewhat after the signal was sent.
    connect(&m_BootableThread, &ThreadBootableTool::CopyInfo, this, &QCreateBootable::OnCopyInfo);
    connect(&m_BootableThread, &ThreadBootableTool::DataCopyStart, this, &QCreateBootable::OnDataCopyStart);
    connect(&m_BootableThread, &ThreadBootableTool::DataCopyFinish, this, &QCreateBootable::OnDataCopyFinish);
    connect(&m_BootableThread, &ThreadBootableTool::DataCopyAbort, this, &QCreateBootable::OnDataCopyAbort);
    connect(&m_BootableThread, &ThreadBootableTool::SuccessfullyBuildDMG, this,
            &QCreateBootable::OnSuccessfullyBuildDMG);
    connect(&m_BootableThread, &ThreadBootableTool::DataCopyFailed, this, &QCreateBootable::OnDataCopyFailed);
    connect(m_Ui.StartButton, &QPushButton::clicked, this, &QCreateBootable::OnCreateBootableDVD);
    connect(m_Ui.StopButton, &QPushButton::clicked, this, &QCreateBootable::OnStop);
    connect(m_Ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);

    m_Ui.StopButton->setStyleSheet(QStringLiteral(
        "QPushButton:enabled {border-image: url(:/images/img_Stop.png);}QPushButton:pressed { border-image: "
        "url(:/images/img_StopPressed.png);}QPushButton:disabled { border-image: "
        "url(:/images/img_StopDisable.png);}"));
    // The style sheet draws the button in each state; an icon over it would hide the pressed and
    // disabled pictures.

    m_Ui.StartButton->show();
    m_Ui.Startlbl->show();
    for (QWidget *w : {static_cast<QWidget *>(m_Ui.progressBar), static_cast<QWidget *>(m_Ui.Scanlbl),
                       static_cast<QWidget *>(m_Ui.ScanAbortlbl), static_cast<QWidget *>(m_Ui.StopButton),
                       static_cast<QWidget *>(m_Ui.Stoplbl)})
        w->hide();

    setWindowFlags(Qt::Sheet);
    // OnDataCopyStart sets this and ShowEnded clears it; OnStop reads it to learn whether the
    // build ended while its question was open.
    bBootProcessRunning = false;

    m_pScanMovie = new QMovie(QStringLiteral(":/images/img_Scan.gif"), QByteArray(), this);
    // The speed is in percent, so the animation runs at three times its own pace.
    m_pScanMovie->setSpeed(300);
    m_Ui.Scanlbl->setMovie(m_pScanMovie);

    const QString url =
        QStringLiteral("file://") + HelpFilePath + QStringLiteral("/help/Wireless_Mouse_&_Keyboard.htm");
    m_Ui.LinkLabel->setFont(ShellFont(13));
    m_Ui.LinkLabel->setTextFormat(Qt::RichText);
    // Escaping turns the "&" of the file name into "&amp;" inside the href, and linkActivated
    // hands back the plain "&". Both values go into one arg call, so a "%2" inside the path is not
    // taken for the second marker.
    m_Ui.LinkLabel->setText(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(url.toHtmlEscaped(), tr("Click here to view steps for restoring bootable image.")));
    connect(m_Ui.LinkLabel, &QLabel::linkActivated, this, &QCreateBootable::BrowseForAbout);

}

QString QCreateBootable::BuildRequestFor(const QString &versionText) {
    // Substring tests in a fixed order, the first match winning; anything else, the empty text
    // included, is the 10.9 request.
    for (const char *version : {"10.4", "10.5", "10.6", "10.7", "10.8"})
        if (versionText.contains(QLatin1String(version)))
            return QLatin1String(version);
    // "10.8.5" has already returned "10.8" in the loop, while "10.9.5" and an empty text match
    // nothing there and end here.
    return QStringLiteral("10.9");
}

QString QCreateBootable::GetBootOSVersion() {
    const QString file = kplatform::hostPath(QString::fromLatin1(kVersionFile));
    // An earlier result must go first: the outcome of the tool run isn't looked at, so if sw_vers
    // failed, an old file would be read as the current version.
    kplatform::removeFileNoFollow(file);
    kplatform::runTool(QStringLiteral("sw_vers"), {}, file,
                       kplatform::hostCaptureMode(ProgramRunningOnPowerPc), QStringLiteral("ProductVersion"));
    QFile in(file);
    if (!kplatform::openFileNoFollow(in, QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const QString line = QTextStream(&in).readLine();
    // "ProductVersion:", a tab and "10.8.5" split into two parts, and trimming the second gives
    // "10.8.5". Only the first line is read, so the file has to begin with the version line.
    const QStringList parts = line.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return parts.size() >= 2 ? parts[1].trimmed() : QString();
}

void QCreateBootable::OnCreateBootableDVD() {
    CreateBootableForCurrentOS();
}

void QCreateBootable::CreateBootableForCurrentOS() {
    // BuildRequestFor returns one of six fixed texts, so exact comparisons are enough here and the
    // final else stands for "10.9" alone.
    const QString version = BuildRequestFor(GetBootOSVersion());
    if (version == QLatin1String("10.4"))
        CreateBootableForTiger();
    else if (version == QLatin1String("10.5"))
        CreateBootableForLeopard();
    else if (version == QLatin1String("10.6"))
        CreateBootableForSnowLeopard();
    else if (version == QLatin1String("10.7"))
        CreateBootableForLion();
    else if (version == QLatin1String("10.8"))
        CreateBootableForMountainLion();
    else
        CreateBootableForMaverick();
}

void QCreateBootable::CreateBootableForTiger() {
    // The requests for 10.4 and 10.5 name a .sparseimage file, the four later ones a .dmg. The
    // name reaches the script's commands through {image}, so it has to suit the image type that
    // the version's table creates.
    RequestBuild(QStringLiteral("/VelmoraBootDVD.sparseimage"),
                 &ThreadBootableTool::ItemCopyInBootableImageForTiger);
}

void QCreateBootable::CreateBootableForLeopard() {
    RequestBuild(QStringLiteral("/VelmoraBootDVD.sparseimage"),
                 &ThreadBootableTool::ItemCopyInBootableImageForLeopard);
}

void QCreateBootable::CreateBootableForSnowLeopard() {
    RequestBuild(QStringLiteral("/VelmoraBootDVD.dmg"),
                 &ThreadBootableTool::ItemCopyInBootableImageForSnowLeopard);
}

void QCreateBootable::CreateBootableForLion() {
    RequestBuild(QStringLiteral("/VelmoraBootDVD.dmg"), &ThreadBootableTool::ItemCopyInBootableImageForLion);
}

void QCreateBootable::CreateBootableForMountainLion() {
    RequestBuild(QStringLiteral("/VelmoraBootDVD.dmg"),
                 &ThreadBootableTool::ItemCopyInBootableImageForMountainLion);
}

void QCreateBootable::CreateBootableForMaverick() {
    RequestBuild(QStringLiteral("/VelmoraBootDVD.dmg"),
                 &ThreadBootableTool::ItemCopyInBootableImageForMaverick);
}

// Nothing is started when the folder dialog is cancelled, the folder is refused or the replace
// question is answered with No. Otherwise the chosen start call gets the machine's own path,
// without the host root.
void QCreateBootable::RequestBuild(const QString &fileName,
                                   void (ThreadBootableTool::*startCall)(QString, QString)) {
    m_strVolumeName.clear();
    m_strImagePath.clear();
    const QString folder = QFileDialog::getExistingDirectory(
        this, tr("Open Directory"), kplatform::hostPath(QStringLiteral("/")),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty()) {
        bBootProcessRunning = false;
        return;
    }
    // The tools take the machine's own paths: the folder must be one of this machine's.
    const QString fixed = kplatform::fixedPath(QDir::cleanPath(folder));
    // fixedPath takes the host root off a path and leaves a path outside it unchanged. With the
    // root "/mnt/host", "/mnt/host/Users" becomes "/Users" and is accepted, while "/home/me" comes
    // back the same and is refused.
    if (!kplatform::hostRoot().isEmpty() && fixed == QDir::cleanPath(folder)) {
        QMessageBox::warning(
            this, QString(),
            tr("The image can be saved only on this machine's volumes, in a folder under %1.")
                .arg(kplatform::hostRoot()));
        bBootProcessRunning = false;
        return;
    }
    // For the root folder the prefix is dropped, which gives "/VelmoraBootDVD.dmg" rather than a
    // path with two slashes.
    m_strImagePath = (fixed == QLatin1String("/") ? QString() : fixed) + fileName;
    m_strVolumeName = QStringLiteral("VelmoraBootDVD");

    const QString hostImage = kplatform::hostPath(m_strImagePath);
    // exists() follows a symbolic link and is false for one whose target is missing, so isSymLink
    // is asked too; otherwise such a link would stay in the image's place unnoticed.
    if (QFileInfo(hostImage).exists() || QFileInfo(hostImage).isSymLink()) {
        QMessageBox box(QMessageBox::Warning, QString(),
                        tr("The file already exists. Do you want to replace?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
        // The old file has to be gone before the build starts: RunScript counts an image as the
        // build's own after a failed create only if nothing stood at the path before.
        kplatform::removeFileNoFollow(hostImage);
    }
    m_MountedImageName = m_strVolumeName;
    (m_BootableThread.*startCall)(m_strImagePath, m_strVolumeName);
}

void QCreateBootable::OnCopyInfo(QString strInfo) {
    m_Ui.ProgressLabel->setText(strInfo);
}

void QCreateBootable::OnDataCopyStart() {
    m_Ui.StopButton->setEnabled(true);
    m_Ui.StopButton->show();
    m_Ui.Stoplbl->setEnabled(true);
    m_Ui.Stoplbl->show();
    m_Ui.progressBar->reset();
    m_Ui.progressBar->show();
    // A range of 0 to 0 makes Qt draw a busy bar; the build reports texts, not a share of the work
    // done.
    m_Ui.progressBar->setRange(0, 0);
    m_Ui.ProgressLabel->setPalette(palette());
    m_Ui.ProgressLabel->show();
    m_Ui.StartButton->hide();
    m_Ui.Startlbl->hide();
    // Close stays out of reach during a build because the thread object is a member of this
    // widget, and its destructor waits for run() to return.
    m_Ui.CloseButton->setEnabled(false);
    m_Ui.CloseButton->hide();
    m_Ui.Closelbl->hide();
    bBootProcessRunning = true;
}

// Common end of the finished, aborted and failed outcomes. It empties the progress label, so
// callers set their own text after it, not before. Close comes back; Start and its label are not
// shown again.
void QCreateBootable::ShowEnded() {
    m_Ui.ProgressLabel->clear();
    for (QWidget *w : {static_cast<QWidget *>(m_Ui.progressBar), static_cast<QWidget *>(m_Ui.Scanlbl),
                       static_cast<QWidget *>(m_Ui.ScanAbortlbl), static_cast<QWidget *>(m_Ui.StopButton),
                       static_cast<QWidget *>(m_Ui.Stoplbl)})
        w->hide();
    if (m_pScanMovie)
        m_pScanMovie->stop();
    m_Ui.CloseButton->setEnabled(true);
    m_Ui.CloseButton->show();
    m_Ui.Closelbl->show();
    bBootProcessRunning = false;
}

void QCreateBootable::OnDataCopyFinish() {
    ShowEnded();
}

void QCreateBootable::OnDataCopyAbort() {
    ShowEnded();
    QString text = tr("Process Aborted");
    const QString kept = m_BootableThread.IncompleteImage();
    // Only the last part of the path is shown, such as "VelmoraBootDVD-incomplete.dmg"; the
    // tooltip carries the whole host path. An empty path means that no image was renamed.
    if (!kept.isEmpty())
        text += QLatin1Char('\n') + tr("Unfinished image kept as %1").arg(kept.section(QLatin1Char('/'), -1));
    m_Ui.ProgressLabel->setText(text);
    m_Ui.ProgressLabel->setToolTip(kept.isEmpty() ? QString() : kplatform::hostPath(kept));
}

void QCreateBootable::ShowLeftOut() {
    // The list is filled on the build thread while a directory database is copied. It is read here
    // only after the success signal, when no step adds to it any more.
    const QStringList leftOut = m_BootableThread.LeftOutItems();
    if (leftOut.isEmpty())
        return;
    m_Ui.ProgressLabel->setText(leftOut.size() == 1
                                    ? tr("1 file that may hold passwords was left out.")
                                    : tr("%1 files that may hold passwords were left out.").arg(leftOut.size()));
    m_Ui.ProgressLabel->setToolTip(leftOut.join(QLatin1Char('\n')));
}

void QCreateBootable::OnDataCopyFailed(QString strReason) {
    ShowEnded();
    QPalette palette = m_Ui.ProgressLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    m_Ui.ProgressLabel->setPalette(palette);
    m_Ui.ProgressLabel->setText(tr("Process Failed"));
    // The label and its tooltip are set before the message box, which blocks until it is closed;
    // the reason can still be read in the tooltip afterwards.
    m_Ui.ProgressLabel->setToolTip(strReason);
    QMessageBox::warning(this, QString(), strReason);
}

void QCreateBootable::OnSuccessfullyBuildDMG() {
    // The colour is set for all three groups, so the word stays green when the window loses focus
    // or the label is disabled.
    QPalette palette = m_Ui.lbl_Successfully->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setBrush(group, QPalette::WindowText, QBrush(Qt::darkGreen, Qt::SolidPattern));
    m_Ui.lbl_Successfully->setPalette(palette);
    m_Ui.lbl_Successfully->setFont(ShellFont(26, true));
    m_Ui.lbl_Successfully->setText(tr("Successfully"));
    // This uses the progress label, which DataCopyFinish has already emptied: run() emits that
    // signal first, and queued slots keep the order.
    ShowLeftOut();
}

void QCreateBootable::OnStop() {
    // The build waits at its next stop test while the question is open; one that ends meanwhile
    // keeps its outcome, drawn alone.
    m_BootableThread.HoldAtStopTests(true);
    QMessageBox box(QMessageBox::Warning, QString(), tr("Process cannot be resumed from the current stage."),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setInformativeText(tr("Do you want to abort current process?"));
    box.setDefaultButton(QMessageBox::No);
    // The order of the tests matters: RequestStop sets the stop flag, so it is called only after a
    // Yes and while the build still counts as running. It refuses by itself once run() has closed
    // the build, which covers an end signal still waiting in the queue.
    const bool stop = box.exec() == QMessageBox::Yes && bBootProcessRunning && m_BootableThread.RequestStop();
    if (!stop) {
        m_BootableThread.HoldAtStopTests(false);
        return;
    }
    // The flag is set before a tool is ended, so RunScript sees the failed tool as part of a stop
    // and not as a failed step. With no tool of a listed kind running, the list stays empty and
    // the build ends at its next stop test.
    GetRunningProcessList();
    for (quint32 id : std::as_const(listProcessID)) {
        m_BootableThread.StopToolProcess(id);
        m_Ui.ProgressLabel->setText(tr("Stopping process will take few seconds/minutes..."));
        m_Ui.StopButton->hide();
        m_Ui.Stoplbl->hide();
    }
    m_Ui.Stoplbl->setEnabled(false);
    m_Ui.StopButton->setEnabled(false);
    m_Ui.Scanlbl->show();
    m_Ui.ScanAbortlbl->show();
    m_pScanMovie->start();
    // Released last: the build thread wakes in StopRequested and finds the flag already set.
    m_BootableThread.HoldAtStopTests(false);
}

void QCreateBootable::GetRunningProcessList() {
    // The kinds of tool a Stop ends, as the build's runner started them; never any other process.
    // A detach is never ended: it is writing the image.
    listProcessID.clear();
    static const char *const kinds[] = {"diskutil partitionDisk", "cp -R", "ditto -rsrc", "hdiutil attach"};
    // RunTool joins the tool and its arguments with blanks, so "/usr/bin/hdiutil attach ..."
    // contains "hdiutil attach". The command is read afresh for each kind and its process checked
    // again before it is listed, since the build may move on to another tool meanwhile. A tool
    // outside the list, such as an image create, runs to its end.
    for (const char *kind : kinds) {
        quint32 pid = 0;
        const QString command = m_BootableThread.RunningToolCommandLine(&pid);
        if (pid != 0 && command.contains(QLatin1String(kind)) && m_BootableThread.IsRunningToolProcess(pid))
            listProcessID.append(pid);
    }
}

void QCreateBootable::BrowseForAbout(QString link) {
    // "&" is legal in a file URL's path; blanks of the bundle path are encoded by QUrl.
    kplatform::openUrl(QUrl::fromUserInput(link));
}
