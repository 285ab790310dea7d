#include "EngineState.h"

DriveInfo *m_pSelectedDrive = nullptr;
QString m_MySelectedDriveName;
hfs::HFSPlusVolumeHeader vib{};

ExtentInfo *First_Allocation_Extents = nullptr;
ExtentInfo *First_ExtentFile_extent = nullptr;
ExtentInfo *First_Catalog_extent = nullptr;
ExtentInfo *m_pFirstAttribute_extent = nullptr;

uint32_t m_dwCatalogFileNodeSize = 4096;
uint32_t m_dwExtentFileNodeSize = 4096;

uint32_t fileCount = 0;
uint32_t folderCount = 0;

std::atomic<bool> CatalogHeaderInfo{false};
std::atomic<bool> bJournaledVolume{false};
std::atomic<bool> bNotRepairable{false};

void FreeExtentList(ExtentInfo *&head)
{
    while (head) {
        ExtentInfo *n = head->next;
        delete head;
        head = n;
    }
}
