// The repair window's selection of a volume: its details, the eligibility rules that decide
// whether it may be rebuilt, More Details and Create Bootable DMG.
#include "RebuildPage.h"

#include "RepairFiles.h"
#include "RepairLinks.h"
#include "RepairStyle.h"

#include "DiskTools.h"
#include "DriveDetails.h"
#include "DriveInfo.h"
#include "SafeTempDir.h"

#include <QFile>
#include <QTextStream>
#include <QTreeWidgetItem>

void RebuildPage::OnDriveSelection(QTreeWidgetItem *item, int)
{
    for (QLabel *l : {ui.MainErrors, ui.MainErrors_2, ui.MainErrors_3, ui.MainErrors_4, ui.MainErrors_5})
        l->clear();
    for (QLabel *l : {ui.MainUnCheck, ui.MainCheck_2, ui.MainCheck_3, ui.MainUnCheck_4, ui.MainUnCheck_5, ui.MainCheck_5})
        l->hide();
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;

    bool ok = false;
    const uint id = item->text(1).toUInt(&ok);
    m_pCurrentDrive = nullptr;
    SetIconSettings();

    DriveInfo *record = nullptr;
    for (DriveInfo *d = pDriveListStart; ok && d; d = d->next) {
        if (d->driveId == id && d->parentId != 0) {
            record = d;
            break;
        }
    }
    if (record) {
        m_pCurrentDrive = record;
        GetDriveDetails(record);
        ui.DetailsButton->show();
        ui.DetailsButton->setEnabled(true);
        LoadStart();

        // The first rule that holds decides. A volume whose identifier, mount state or details
        // could not be established is refused like the others: a rebuild must know its volume.
        struct Rule {
            bool holds;
            const char *text;
        };
        const Rule rules[] = {
            {m_bStartupDisk, " Directory cannot be rebuilt because this is startup disk."},
            {bDiskImage, " Directory cannot be rebuilt because this is disk image."},
            {bDiskFailing, " This drive has a hardware problem that can't be repaired."},
            {bDiskSupported, " Directory cannot be rebuilt because this is Encrypted Logical Partition."},
            {bApple_Boot_Drive, " Directory cannot be rebuilt because this is System Partition."},
            {!m_bDetailsKnown || bDetailsUnknown, " Directory cannot be rebuilt because the volume's details could not be read."},
            // Neither volume header is there: nothing to rebuild from (a sound alternate header
            // alone is enough, and such a volume stays offered).
            {m_bNoVolumeHeader, " Directory cannot be rebuilt because this partition holds no volume header."},
        };
        const Rule *refused = nullptr;
        for (const Rule &r : rules) {
            if (r.holds) {
                refused = &r;
                break;
            }
        }
        ui.MeinDriveDesc->setFont(RepairFont(12, false));
        if (refused && refused == &rules[0]) {
            ui.RebuildButton->hide();
            ui.CreateBootableDVD->show();
            ui.CreateBootableDVD->setEnabled(true);
        } else {
            ui.RebuildButton->show();
            ui.RebuildButton->setEnabled(!refused);
            ui.CreateBootableDVD->hide();
        }
        ui.MainWarning->setVisible(refused);
        ui.MainCheck->setVisible(!refused);
        SetWindowTextColour(ui.MeinDriveDesc, refused ? QColor(Qt::red) : QColor(Qt::darkGreen));
        ui.MeinDriveDesc->setText(refused ? tr(refused->text) : tr(" Directory is ready to be rebuilt."));
        ui.MeinDriveDesc->show();
        bDiskImage = false;
        bDiskFailing = false;
        bDiskSupported = false;
        bApple_Boot_Drive = false;
        bDetailsUnknown = false;
    }
    ui.DiskAdvanceDetailsLabel->setFont(RepairFont(12, false));
    ui.DiskAdvanceDetailsLabel->setAlignment(Qt::AlignVCenter);
    ui.DiskAdvanceDetailsLabel->setText(m_strDriveDetails);
}

void RebuildPage::OnDetails()
{
    // The file goes once shown, and with a run's other tool files: the volume is asked again.
    if (m_pCurrentDrive && !QFile::exists(KztTempFile(QStringLiteral("TmpFile"))))
        WriteDriveInfoFile(m_pCurrentDrive);
    m_pViewDetails->ShowDetailsFile(true);
}

void RebuildPage::OnCreateBootableDVD()
{
    RepairOpenBootableWidget(this);
}

