// Splash window. Fade-in: +0.1 opacity every 50 ms; when opaque, the progress animation and the
// insert and eject watcher start. Each watcher report reloads the lists on the device-load
// thread; after the first load the splash fades out and opens the main window.
#include "QWaitClass.h"

#include "AppShared.h"
#include "DriveInfo.h"
#include "DriveWatcher.h"
#include "HostDescription.h"
#include "IOKitStandIn.h"
#include "ProcessState.h"
#include "ShellFonts.h"

#include <QBitmap>
#include <QMouseEvent>
#include <QMessageBox>
#include <QMovie>
#include <QSemaphore>
#include <QPainter>
#include <QTimer>

#include <atomic>
#include <memory>

QWaitClass *pWaitClass = nullptr;
HollinMainPage *(*QWaitClass::m_pfnOpenMainPage)() = nullptr;
bool QWaitClass::m_bStartWatcher = true;

namespace {

// Set while the splash window goes: a load still waiting for the Size Missing box stops waiting
// (the box can't be answered once the event loop has ended).
std::atomic<bool> g_splashEnding{false};

// A whole medium without a size, met by a load: the message is shown on the GUI thread and the
// load waits until it is closed.
void ShowSizeMissing()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    auto done = std::make_shared<QSemaphore>();
    auto show = [done] {
        QMessageBox box(QMessageBox::Information, QObject::tr("Size Missing"),
                        QObject::tr("kIOMediaSizeKey property missing"), QMessageBox::Ok);
        // At start-up it is the only window that counts (the splash doesn't): closing it must
        // not end the program.
        box.setAttribute(Qt::WA_QuitOnClose, false);
        box.exec();
        done->release();
    };
    if (QThread::currentThread() == app->thread()) {
        show();
        return;
    }
    QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
    while (!done->tryAcquire(1, 100))
        if (g_splashEnding.load())
            return;
}

} // namespace

QWaitClass::QWaitClass(QWidget *parent) : QDialog(parent), m_DevicesLoad(nullptr), m_AutoRefresh(nullptr), m_dragPosition(0, 0)
{
    ui.setupUi(this);
    ApplyShellFontSizes(this);
    pWaitClass = this;
    g_splashEnding = false;
    SetSizeMissingHandler(&ShowSizeMissing);

    setWindowFlags(Qt::SplashScreen);
    m_fFadeIn = 0;
    setWindowOpacity(0);

    connect(&m_DevicesLoad, &QThreadDevicesLoad::StartLoadingDevices, this, &QWaitClass::OnLoadStarted);
    connect(&m_DevicesLoad, &QThreadDevicesLoad::OnLoadingDevices, this, &QWaitClass::OnInitialize);
    connect(&m_driveInsertEjectInfo, &DriveInsertEjectInfo::OnDriveRefresh, this, &QWaitClass::GetDriveRefresh);

    m_pFadeInTimer = new QTimer(this);
    m_pFadeInTimer->start(50);
    connect(m_pFadeInTimer, &QTimer::timeout, this, &QWaitClass::OnTimerLoadSlot);

    m_pPendingTimer = new QTimer(this);
    m_pPendingTimer->setInterval(250);
    connect(m_pPendingTimer, &QTimer::timeout, this, &QWaitClass::OnPendingReloadCheck);

    m_pRunWatchTimer = new QTimer(this);
    m_pRunWatchTimer->start(250);
    connect(m_pRunWatchTimer, &QTimer::timeout, this, &QWaitClass::OnRunWatch);
}

QWaitClass::~QWaitClass()
{
    g_splashEnding = true; // before the members wait for the load
    if (pWaitClass == this)
        pWaitClass = nullptr;
}

void QWaitClass::OnTimerLoadSlot()
{
    setWindowOpacity(m_fFadeIn);
    m_fFadeIn = float(double(m_fFadeIn) + 0.1);
    if (m_fFadeIn >= 1.0f) {
        m_pMovie = new QMovie(QStringLiteral(":/images/img_InitProgress.gif"));
        ui.ProgressLabel->setMovie(m_pMovie);
        m_pMovie->start();
        m_fFadeOut = 1.0f;
        if (m_bStartWatcher) {
            m_AutoRefresh.start(QThread::InheritPriority);
            // The watcher reports each disk present; a host without any disk still needs its
            // first load, or the splash would wait for ever.
            if (CurrentWholeDisks().isEmpty())
                GetDriveRefresh();
        }
        m_pFadeOutTimer = new QTimer(this);
        m_pFadeInTimer->stop();
    }
}

void QWaitClass::GetDriveRefresh()
{
    // A request during a worker run, an image build or a running load is remembered and served
    // once that ends, so that a disk attached or ejected meanwhile is not missed.
    if (bProcessStarted || bBootProcessRunning || m_bListsFilling) {
        m_bReloadPending = true;
        m_pPendingTimer->start();
        return;
    }
    emit WidgetDisable();
    if (m_DevicesLoad.isRunning()) {
        // Still in its settling pause, the running load will see the change; once it reads
        // the disks, another load must follow it.
        if (m_DevicesLoad.IsScanning())
            m_bReloadPending = true;
        return;
    }
    m_DevicesLoad.start(QThread::InheritPriority);
}

void QWaitClass::OnPendingReloadCheck()
{
    if (!m_bReloadPending) {
        m_pPendingTimer->stop();
        return;
    }
    if (bProcessStarted || bBootProcessRunning || m_bListsFilling || m_DevicesLoad.isRunning())
        return;
    m_pPendingTimer->stop();
    m_bReloadPending = false;
    GetDriveRefresh();
}

QStringList QWaitClass::CurrentWholeDisks()
{
    QStringList names;
    for (const kplatform::IORegistryObjectPtr &media : kplatform::iokit::matchingMedia(QStringLiteral("Whole")))
        names << media->properties().value(QStringLiteral("BSD Name")).toString();
    names.sort();
    return names;
}

QStringList QWaitClass::LoadedWholeDisks()
{
    QStringList names;
    for (const DriveInfo *d = pDriveListStart; d; d = d->next)
        if (d->parentId == 0)
            names << kplatform::wholeDiskName(DriveDevicePath(d)); // "/dev/rdisk1" -> "disk1"
    names.sort();
    return names;
}

void QWaitClass::OnRunWatch()
{
    const bool running = bProcessStarted || bBootProcessRunning;
    const bool ended = m_bRunActive && !running;
    m_bRunActive = running;
    if (!ended || !m_bLoadedOnce || m_bReloadPending || m_DevicesLoad.isRunning())
        return;
    if (CurrentWholeDisks() != LoadedWholeDisks())
        GetDriveRefresh();
}

void QWaitClass::OnLoadStarted()
{
    emit LoadStarted();
}

void QWaitClass::OnInitialize()
{
    if (m_pMovie)
        m_pMovie->stop();
    m_bLoadedOnce = true;
    // A request that arrives while the windows refill (they process events meanwhile) waits
    // until they are done: a load started then would free the records they are reading and
    // leave them showing a list that is being rebuilt.
    m_bListsFilling = true;
    emit IntimateToRefreshDrives();
    m_bListsFilling = false;
    if (m_pFadeOutTimer) {
        m_pFadeOutTimer->start(50);
        connect(m_pFadeOutTimer, &QTimer::timeout, this, &QWaitClass::OnTimerSlot);
    }
    // The load has ended; a request that came in during it starts the next one.
    if (m_bReloadPending)
        m_pPendingTimer->start();
}

void QWaitClass::OnTimerSlot()
{
    setWindowOpacity(m_fFadeOut);
    m_fFadeOut = float(double(m_fFadeOut) - 0.1);
    if (m_fFadeOut > 0)
        return;
    hide();
    if (!bCheckMainWin) {
        bCheckMainWin = true;
        // The module windows fill their lists from the drive list while they are built.
        m_bListsFilling = true;
        if (m_pfnOpenMainPage)
            m_pMainPage = m_pfnOpenMainPage();
        m_bListsFilling = false;
    }
    m_fFadeOut = 0;
    m_pFadeOutTimer->stop();
}

void QWaitClass::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragPosition = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
}

void QWaitClass::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton) {
        move(event->globalPosition().toPoint() - m_dragPosition);
        event->accept();
    }
}

void QWaitClass::resizeEvent(QResizeEvent *)
{
    QBitmap mask(size());
    mask.clear();
    QPainter painter(&mask);
    painter.setBrush(Qt::color1);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(0, 0, width(), height(), 0, 0);
    painter.end();
    setMask(mask);
}
