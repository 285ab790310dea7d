// The main window's menus, toolbar and links. Every document and link is handed to the
// desktop's handler through the Launch Services stand-in; a link that can't be opened is
// ignored silently.
#include "AboutDlg.h"
#include "HollinMainPage.h"
#include "LaunchServices.h"
#include "PreferencesDialog.h"
#include "ProcessState.h"
#include "ProductPlist.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolBar>
#include <QUrl>

// Must run before CreateMenuBar, which puts these actions into the menus. The actions carry the
// behaviour through their triggered signals, so the menus need no connections of their own.
void HollinMainPage::CreateMenu()
{
    m_pAboutAction = new QAction(tr("&About"), this);
    // On macOS Qt uses the role, not the menu an action was added to, to place it in the
    // application menu.
    m_pAboutAction->setMenuRole(QAction::AboutRole);
    m_pPreferencesAction = new QAction(tr("&Preferences..."), this);
    m_pPreferencesAction->setMenuRole(QAction::PreferencesRole);
    // The remaining actions have no parent in the menu's design; the main window lives for the
    // whole run, so it owns them here to have them released with it.
    m_pLicenseAction = new QAction(tr("&License Agreement"), this);
    // This role also moves the action to the application menu, but as an entry of the program's
    // own, with its text kept.
    m_pLicenseAction->setMenuRole(QAction::ApplicationSpecificRole);
    m_pHelpTopicsAction = new QAction(tr("&Help Topics..."), this);
    m_pEmailAction = new QAction(tr("Email to Velmora Support"), this);
    m_pViewSupportAction = new QAction(tr("View Support Section"), this);
    m_pSubmitEnquiryAction = new QAction(tr("Submit Enquiry"), this);
    m_pKnowledgeBaseAction = new QAction(tr("View Knowledgebase Articles"), this);

    connect(m_pAboutAction, &QAction::triggered, this, &HollinMainPage::OpenAboutProduct);
    connect(m_pPreferencesAction, &QAction::triggered, this, &HollinMainPage::OnPreferences);
    connect(m_pLicenseAction, &QAction::triggered, this, &HollinMainPage::OnLicenseAgreement);
    connect(m_pHelpTopicsAction, &QAction::triggered, this, &HollinMainPage::OpenMainHelp);
    connect(m_pEmailAction, &QAction::triggered, this, &HollinMainPage::OnEmailSupport);
    connect(m_pViewSupportAction, &QAction::triggered, this, &HollinMainPage::OnViewSupport);
    connect(m_pSubmitEnquiryAction, &QAction::triggered, this, &HollinMainPage::OnGenerateTicket);
    connect(m_pKnowledgeBaseAction, &QAction::triggered, this, &HollinMainPage::OnKnowledgeBase);
}

void HollinMainPage::CreateMenuBar()
{
    // Created without a parent because setMenuBar takes ownership of it.
    auto *bar = new QMenuBar(nullptr);
    setMenuBar(bar);
#ifdef Q_OS_MACOS
    // The title can stay empty here, since all three actions added to this menu have roles that
    // move them to the application menu.
    m_pAppMenu = bar->addMenu(QString());
#else
    // Outside Mac OS X there is no application menu for the roles to move these actions into;
    // an untitled menu could not be opened, so it carries the program's name.
    m_pAppMenu = bar->addMenu(QStringLiteral("Velmora Kestrune"));
#endif
    m_pAppMenu->addAction(m_pAboutAction);
    m_pAppMenu->addAction(m_pLicenseAction);
    m_pAppMenu->addAction(m_pPreferencesAction);
    m_pPreferencesAction->setEnabled(true);

    m_pHelpMenu = bar->addMenu(tr("&Help"));
    m_pHelpMenu->addAction(m_pHelpTopicsAction);
    m_pHelpMenu->addSeparator();
    m_pHelpMenu->addAction(m_pEmailAction);
    m_pHelpMenu->addAction(m_pViewSupportAction);
    m_pHelpMenu->addAction(m_pSubmitEnquiryAction);
    m_pHelpMenu->addAction(m_pKnowledgeBaseAction);
}

// The two buttons reach the same slots as the About and Preferences actions, so a change in those
// slots affects both ways in.
void HollinMainPage::CreateToolBar()
{
    m_pPreferencesButton = new QPushButton(this);
    m_pPreferencesButton->setFixedSize(28, 35);
    m_pPreferencesButton->setToolTip(tr("Preferences"));
    m_pAboutButton = new QPushButton(this);
    m_pAboutButton->setFixedSize(28, 35);
    m_pAboutButton->setToolTip(tr("About Velmora Kestrune"));

    m_pToolBar = addToolBar(tr("Show ToolBar"));
    // A toolbar takes single widgets, so the buttons are grouped in one container. The row layout
    // makes them children of the container, and the toolbar then takes ownership of the container.
    auto *container = new QWidget(nullptr);
    container->setFixedSize(130, 32);
    auto *row = new QHBoxLayout(container);
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_pPreferencesButton);
    row->addWidget(m_pAboutButton);
    m_pToolBar->addWidget(container);

    // The picture is drawn as a border image, which scales to the button's fixed size; the hover
    // and pressed rules swap it without any code.
    m_pPreferencesButton->setStyleSheet(QStringLiteral(
        "QPushButton{border-image: url(:/images/img_Settings.png)}"
        "QPushButton:hover { border-image: url(:/images/img_SettingsHover.png)}"
        "QPushButton:pressed { border-image: url(:/images/img_SettingsPress.png);}"));
    m_pAboutButton->setStyleSheet(QStringLiteral(
        "QPushButton{border-image: url(:/images/img_About.png)}"
        "QPushButton:hover { border-image: url(:/images/img_AboutHover.png)}"
        "QPushButton:pressed { border-image: url(:/images/img_AboutPress.png);}"));

    connect(m_pAboutButton, &QPushButton::clicked, this, &HollinMainPage::OpenAboutProduct);
    connect(m_pPreferencesButton, &QPushButton::clicked, this, &HollinMainPage::OnPreferences);
}

QString HollinMainPage::GetEmailSupport()
{
    return QStringLiteral("mailto:") + ReadPlistString(strPlistPath, QStringLiteral("EmailToSupport"));
}

QString HollinMainPage::GetViewSupport()
{
    return ReadPlistString(strPlistPath, QStringLiteral("ViewSupportLink"));
}

QString HollinMainPage::GetGenerateTicket()
{
    return ReadPlistString(strPlistPath, QStringLiteral("SubmitEnquiryLink"));
}

QString HollinMainPage::GetKnowledgebase()
{
    return ReadPlistString(strPlistPath, QStringLiteral("KBLink"));
}

// The dialog is shown with show(), so this returns at once and the dialog has to outlive the call.
void HollinMainPage::OpenAboutProduct()
{
    // Each opening builds a new dialog; the one left hidden by its OK goes now.
    if (m_pLastAbout && !m_pLastAbout->isVisible())
        delete m_pLastAbout;
    // With no parent, nothing else deletes the dialog, which is why it is remembered below for the
    // next call to free.
    auto *about = new AboutDlg(nullptr);
    about->setModal(true);
    about->show();
    // Also replaces the pointer to a dialog deleted above, so it isn't left dangling.
    m_pLastAbout = about;
}

// Reuses the single dialog made in the constructor, unlike About, which is rebuilt for each
// opening.
void HollinMainPage::OnPreferences()
{
    m_pPreferences->setModal(true);
    m_pPreferences->show();
}

void HollinMainPage::OpenLink(const QString &link)
{
    // Strict parsing refuses malformed text, such as an address with an unescaped space, instead
    // of repairing it. An empty link is invalid too and ends here.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return;
    kplatform::openUrl(url);
}

void HollinMainPage::OpenLocalDocument(const QString &document)
{
    QString link = QStringLiteral("file://") + HelpFilePath + document;
    link.replace(QLatin1Char(' '), QStringLiteral("%20"));
    const QUrl url(link);
    if (!url.isValid())
        return;
    kplatform::openUrl(url);
}

void HollinMainPage::OnLicenseAgreement()
{
    OpenLocalDocument(QStringLiteral("/Eula.pdf"));
}

void HollinMainPage::OpenMainHelp()
{
    OpenLocalDocument(QStringLiteral("/help/Velmora_Tolvane.htm"));
}

// Like the three slots after it, this reads its plist entry at each click, so no link text is kept
// in the window.
void HollinMainPage::OnEmailSupport()
{
    OpenLink(GetEmailSupport());
}

void HollinMainPage::OnViewSupport()
{
    OpenLink(GetViewSupport());
}

void HollinMainPage::OnGenerateTicket()
{
    OpenLink(GetGenerateTicket());
}

void HollinMainPage::OnKnowledgeBase()
{
    OpenLink(GetKnowledgebase());
}
