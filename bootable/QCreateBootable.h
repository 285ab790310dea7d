// The Create Bootable DMG sheet, opened from the repair window: it finds the running Mac OS X
// version with sw_vers, asks for a destination folder and hands the image path and the volume
// name to its build thread, shows the busy bar and the build's progress texts, offers Stop, and
// shows the outcome. A link opens the steps for restoring the image.
//
// The version text chooses the build request: the first of "10.4" to "10.8" that it contains, else
// (the empty text included) the 10.9 request. Stop ends only the tool that this sheet's build is
// running, through the build's own runner.
#pragma once

#include "ThreadBootableTool.h"
#include "ui_CreateBootableWidget.h"

#include <QWidget>

class QMovie;

class QCreateBootable : public QWidget {
    Q_OBJECT
  public:
    explicit QCreateBootable(QWidget *parent = nullptr);
    ~QCreateBootable() override;

    Ui_CreateBootableWidget m_Ui;
    ThreadBootableTool m_BootableThread;

    // The version of the build request that a sw_vers version text chooses, "10.4" to "10.9".
    static QString BuildRequestFor(const QString &versionText);

  private slots:
    void OnCreateBootableDVD();
    void OnCopyInfo(QString strInfo);
    void OnDataCopyFinish();
    void OnDataCopyStart();
    void OnStop();
    void OnDataCopyAbort();
    void BrowseForAbout(QString link);
    void OnSuccessfullyBuildDMG();
    void OnDataCopyFailed(QString strReason);

  private:
    void OnInit();
    QString GetBootOSVersion();
    void CreateBootableForCurrentOS();
    void CreateBootableForTiger();
    void CreateBootableForLeopard();
    void CreateBootableForSnowLeopard();
    void CreateBootableForLion();
    void CreateBootableForMountainLion();
    void CreateBootableForMaverick();
    void GetRunningProcessList();

    // The build request shared by the six: folder, file name, replace question, start call.
    void RequestBuild(const QString &fileName, void (ThreadBootableTool::*startCall)(QString, QString));
    void ShowEnded();
    // Says under "Successfully" how many files of the directory data were left out of the image
    // (they may hold passwords), naming them in the tooltip, when there are any.
    void ShowLeftOut();

    QString m_strVolumeName;
    QString m_strImagePath;
    QMovie *m_pScanMovie = nullptr;
};
