// The whole-disk side of the drive list: the registry's media and their classification.
#pragma once

#include "IOKitStandIn.h"

#include <QList>

// 1 block-storage disk, 2 CD, 4 DVD, 0 none of these; walks from the object up its parents.
int GetDiskType(const kplatform::IORegistryObjectPtr &object);
// The media whose "Whole" (or "Removable") property is true; 0 (the registry's result).
int FindAllDrives(QList<kplatform::IORegistryObjectPtr> *iterator);
int FindRemovableDrives(QList<kplatform::IORegistryObjectPtr> *iterator);
