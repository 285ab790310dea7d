// The main window: three module buttons (Repair Volume, Repair Permissions, Journaling), the
// product picture, a description strip that follows the button under the mouse, the menus and
// the toolbar. It owns the two module windows and alternates with them: a module button hides
// it and shows the module window in its place; the module window's Back brings it back.
#pragma once

#include "ui_MainPageDlg.h"

#include <QMainWindow>

class QMenu;
class QToolBar;
class QPushButton;
class RebuildPage;
class PermissionsPage;
class PreferencesDialog;
class AboutDlg;

class HollinMainPage : public QMainWindow
{
    Q_OBJECT
public:
    explicit HollinMainPage(QWidget *parent = nullptr);

    // Fade-in from opacity 0, +0.1 every 50 ms.
    void OnInitialize();

    // Builds the main window and shows it the way the splash window does at the end of its
    // first fade-out (raise, fade-in, show).
    static HollinMainPage *OpenMainPage();

    // The link texts read from the product plist.
    QString GetEmailSupport();
    QString GetViewSupport();
    QString GetGenerateTicket();
    QString GetKnowledgebase();

    // For the tests and the screenshots.
    RebuildPage *RebuildWindow() const { return m_pRebuildPage; }
    PermissionsPage *PermissionsWindow() const { return m_pPermissionsPage; }
    PreferencesDialog *Preferences() const { return m_pPreferences; }
    AboutDlg *LastAbout() const { return m_pLastAbout; }
    QMenu *AppMenu() const { return m_pAppMenu; }
    QMenu *HelpMenu() const { return m_pHelpMenu; }
    QToolBar *ToolBar() const { return m_pToolBar; }
    QPushButton *PreferencesButton() const { return m_pPreferencesButton; }
    QPushButton *AboutButton() const { return m_pAboutButton; }
    float Opacity() const { return m_fOpacity; }
    Ui_MainPageDlg ui;

public slots:
    void OnTimerSlot();
    void OnRebuildMouseOver();
    void OnRebuildMouseLeave();
    void OnPermissionsMouseOver();
    void OnPermissionsMouseLeave();
    void OnJournalingMouseOver();
    void OnJournalingMouseLeave();
    void OnRebuildStart();
    void OnPermissionsStart();
    void OnJournalingStart();
    void ShowThisPage();

    void OpenAboutProduct();
    void OnPreferences();
    void OnLicenseAgreement();
    void OpenMainHelp();
    void OnEmailSupport();
    void OnViewSupport();
    void OnGenerateTicket();
    void OnKnowledgeBase();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void OnInit();
    void SetLayout();
    void CreateMenu();
    void CreateMenuBar();
    void CreateToolBar();
    void SaveGeometrySetting();
    void ShowModuleWindow(QWidget *window);
    void OpenLink(const QString &link);
    void OpenLocalDocument(const QString &document);

    QTimer *m_pFadeTimer = nullptr;
    float m_fOpacity = 0;
    RebuildPage *m_pRebuildPage = nullptr;
    PermissionsPage *m_pPermissionsPage = nullptr;
    PreferencesDialog *m_pPreferences = nullptr;
    AboutDlg *m_pLastAbout = nullptr;

    QAction *m_pAboutAction = nullptr;
    QAction *m_pPreferencesAction = nullptr;
    QAction *m_pLicenseAction = nullptr;
    QAction *m_pHelpTopicsAction = nullptr;
    QAction *m_pEmailAction = nullptr;
    QAction *m_pViewSupportAction = nullptr;
    QAction *m_pSubmitEnquiryAction = nullptr;
    QAction *m_pKnowledgeBaseAction = nullptr;
    QMenu *m_pAppMenu = nullptr;
    QMenu *m_pHelpMenu = nullptr;
    QToolBar *m_pToolBar = nullptr;
    QPushButton *m_pPreferencesButton = nullptr;
    QPushButton *m_pAboutButton = nullptr;
};
