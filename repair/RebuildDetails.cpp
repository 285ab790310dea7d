// The repair window's details runs: the selection run for a clicked volume and the refresh after
// a run has ended with a result. The tools are run and read by the disk layer's details
// gatherer; the window applies the result to its members and widgets.
#include "RebuildPage.h"

#include "DriveDetails.h"
#include "RepairStyle.h"

void RebuildPage::GetDriveDetails(void *drive)
{
    const auto *d = static_cast<const DriveInfo *>(drive);
    m_bStartupDisk = false;
    const DriveDetails details = CollectDriveDetails(d, DetailsRun::RebuildSelection, ui.DiskAdvanceDetailsLabel->font(),
                                                     ui.DiskAdvanceDetailsLabel->width());
    m_bStartupDisk = details.startupDisk;
    m_strDriveDetails = details.text;
    m_bDetailsKnown = details.established;
    m_bNoVolumeHeader = details.noVolumeHeader;
}

void RebuildPage::OnShowVolumeDeatils()
{
    ui.DiskAdvanceDetailsLabel->clear();
    if (m_bHaveRunDrive) {
        const DriveDetails details = CollectDriveDetails(&m_RunDrive, DetailsRun::RebuildAfterRun,
                                                         ui.DiskAdvanceDetailsLabel->font(),
                                                         ui.DiskAdvanceDetailsLabel->width());
        m_strDriveDetails = details.text;
    }
    ui.DiskAdvanceDetailsLabel->setFont(RepairFont(12));
    ui.DiskAdvanceDetailsLabel->setAlignment(Qt::AlignVCenter);
    ui.DiskAdvanceDetailsLabel->setText(m_strDriveDetails);
    ui.DetailsButton->setEnabled(m_pCurrentDrive != nullptr); // More Details tells the volume as it is now
}
