/*
 * Defines the engine's shared globals and turns four special-file forks of vib into heap-allocated
 * linked lists. vib must be filled before a build, and a later change to it reaches the lists only
 * through another one.
 */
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
        // The link is read before the node that holds it is deleted.
        ExtentInfo *n = head->next;
        delete head;
        head = n;
    }
}

namespace {

ExtentInfo *listFromFork(const hfs::HFSPlusForkData &f)
{
    ExtentInfo *head = nullptr;
    // tail is the link to fill next, so order is kept and a fork without extents gives null.
    ExtentInfo **tail = &head;
    for (const auto &e : f.extents) {
        // Start block 0 ends the list even with a count: (100,8), (0,4), (300,2) gives one node.
        if (e.startBlock == 0 || e.blockCount == 0)
            break;
        auto *n = new ExtentInfo;
        n->startBlock = e.startBlock;
        n->blockCount = e.blockCount;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

} // namespace

void BuildExtentListsFromVib()
{
    // Pointers into the old lists dangle from here on.
    FreeExtentList(First_Allocation_Extents);
    FreeExtentList(First_ExtentFile_extent);
    FreeExtentList(First_Catalog_extent);
    FreeExtentList(m_pFirstAttribute_extent);
    First_Allocation_Extents = listFromFork(vib.allocationFile);
    First_ExtentFile_extent = listFromFork(vib.extentsFile);
    First_Catalog_extent = listFromFork(vib.catalogFile);
    m_pFirstAttribute_extent = listFromFork(vib.attributesFile);
}
