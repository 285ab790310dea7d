// State of the rebuild engine shared between its passes, the job thread and the windows: the
// selected volume, its header, the fork extent lists and the figures of the rebuilt trees.
#pragma once

#include "HfsFormat.h"

#include <QString>
#include <atomic>
#include <cstdint>

struct DriveInfo;

// One fork extent, in the order of the extents of the fork.
struct ExtentInfo {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
    ExtentInfo *next = nullptr;
};

// The volume of the current pass (set by the rebuild thread's hand-over).
extern DriveInfo *m_pSelectedDrive;
// Raw device node of the whole disk that holds the volume; sector numbers count from the disk's start.
extern QString m_MySelectedDriveName;
// The selected volume's header in host byte order.
extern hfs::HFSPlusVolumeHeader vib;

// Fork extent lists built from the volume header (heads).
extern ExtentInfo *First_Allocation_Extents;
extern ExtentInfo *First_ExtentFile_extent;
extern ExtentInfo *First_Catalog_extent;
extern ExtentInfo *m_pFirstAttribute_extent;

// Node sizes of the catalog and extents trees.
extern uint32_t m_dwCatalogFileNodeSize;
extern uint32_t m_dwExtentFileNodeSize;

// File and folder counts of the rebuilt catalog (root excluded).
extern uint32_t fileCount;
extern uint32_t folderCount;

// The catalog header node of this run has been saved.
extern std::atomic<bool> CatalogHeaderInfo;
// The header had to come from the journal path.
extern std::atomic<bool> bJournaledVolume;
// The volume has no catalog extent and can't be rebuilt.
extern std::atomic<bool> bNotRepairable;

// Frees an extent list and sets its head to null.
void FreeExtentList(ExtentInfo *&head);
// The four fork extent lists again from vib (each up to its first empty extent).
void BuildExtentListsFromVib();
