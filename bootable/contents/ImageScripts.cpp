// The image script of each Mac OS X version: its table (<version>.steps, beside this file) run by
// the build thread's interpreter. 10.8 takes its reserved items from the "10.9" folder, as its
// table says.
#include "ThreadBootableTool.h"

void ThreadBootableTool::DataCopyIntoMountedImageForTiger() {
    RunScript(QStringLiteral("10.4"));
}

void ThreadBootableTool::DataCopyIntoMountedImageForLeopard() {
    RunScript(QStringLiteral("10.5"));
}

void ThreadBootableTool::DataCopyIntoMountedImageForSnowLeopard() {
    RunScript(QStringLiteral("10.6"));
}

void ThreadBootableTool::DataCopyIntoMountedImageForLion() {
    RunScript(QStringLiteral("10.7"));
}

void ThreadBootableTool::DataCopyIntoMountedImageForMountainLion() {
    RunScript(QStringLiteral("10.8"));
}

void ThreadBootableTool::DataCopyIntoMountedImageForMaverick() {
    RunScript(QStringLiteral("10.9"));
}
