// Process-wide values shared by the subsystems: the run flags that the windows and the worker
// threads exchange, and the paths fixed at start-up.
#pragma once

#include <QString>
#include <atomic>

// A stop request for a rebuild run or an image build.
extern std::atomic<bool> bStopFlag;
// A worker run is in progress: windows refuse to close and device reloads are skipped.
extern std::atomic<bool> bProcessStarted;
// An image build is in progress.
extern std::atomic<bool> bBootProcessRunning;
// A stop of the permissions tool was requested.
extern std::atomic<bool> bProcessStop;

// The product plist and the outer bundle's resources folder (set by main).
extern QString strPlistPath;
extern QString HelpFilePath;
// The temporary folder, with a trailing slash, resolved under the host root.
extern QString strDestinationPath;
