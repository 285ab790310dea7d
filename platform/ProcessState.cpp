/*
 * Defines the shared run flags, all false at start, and the path strings, empty until set.
 */
#include "ProcessState.h"

std::atomic<bool> bStopFlag{false};
std::atomic<bool> bProcessStarted{false};
std::atomic<bool> bBootProcessRunning{false};
std::atomic<bool> bProcessStop{false};

QString strPlistPath;
QString HelpFilePath;
QString strDestinationPath;
