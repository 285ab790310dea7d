// The comparison sheet: eight figures of the volume's current directory beside the same figures
// of the rebuilt one, coloured dark green or red by fixed rules, with Replace (start the
// write-back, job 7 of the job thread) and Cancel (abandon the run). It also deletes the run's
// temporary and work files when the run ends, and owns the two result dialogs.
#pragma once

#include "ui_ReplaceDlg.h"

#include <QDialog>
#include <cstdint>

// The five header-record fields of a B-tree header node that the sheet compares.
struct BTreeHeaderFigures {
    uint16_t treeDepth = 0;
    uint32_t leafRecords = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t freeNodes = 0;
};

class ReplacePage : public QDialog
{
    Q_OBJECT

public:
    explicit ReplacePage(QWidget *parent = nullptr);

    void OnInit();
    void ConnectSignals();
    void ReplaceCatalog();
    void CleanAllTempFile();

    // Reads the header node at the start of a file (up to 512 bytes, the rest zero); all zero
    // when the file can't be opened.
    static BTreeHeaderFigures ReadHeaderFigures(const QString &path);
    // The rebuilt images exist and passed the engine's checks: only then is Replace offered.
    static bool RebuiltImagesUsable();

    Ui_ReplaceDlg ui;

signals:
    void InitialSetting();
    void VolumeScanGIF();
    void RebuilFocus();
    void WatingAborted();
    void StopButtonDisabled();

public slots:
    void CloseWindow();
    void ShowDetail();
    void OnReplce();
    void OnProcessSuccess();
    void OnProcessFailed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Opens at the top of the repair window (a sheet).
    void showEvent(QShowEvent *event) override;
};
