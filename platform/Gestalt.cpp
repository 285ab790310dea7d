// Gestalt answers from the host description's system entry.
#include "Gestalt.h"

#include "HostDescription.h"

#include <QStringList>

namespace kplatform {

// Splits the product version at its dots on each call and answers the selector from the parts. A
// part that is absent or not a number counts as 0, so "10.9" has bug-fix 0. An unknown selector
// leaves the response untouched.
int16_t Gestalt(uint32_t selector, int32_t *response)
{
    if (!response)
        return gestaltUndefSelectorErr;
    const HostSystem sys = HostDescription::load().system;
    const QStringList parts = sys.productVersion.split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    const int minor = parts.value(1).toInt();
    const int bugfix = parts.value(2).toInt();
    switch (selector) {
    // 10.9.5 gives 0x1000 | 0x90 | 0x5 = 0x1095, and 10.15.7 gives 0x1097 because the minor number
    // stops at 9.
    case gestaltSystemVersion: {
        // Binary-coded decimal 0xMMmb; minor and bug-fix saturate at 9 as the system does.
        const int m = qMin(minor, 9), b = qMin(bugfix, 9);
        *response = ((major / 10) << 12) | ((major % 10) << 8) | (m << 4) | b;
        return noErr;
    }
    case gestaltSystemVersionMajor:
        *response = major;
        return noErr;
    case gestaltSystemVersionMinor:
        *response = minor;
        return noErr;
    case gestaltSystemVersionBugFix:
        *response = bugfix;
        return noErr;
    case gestaltSysArchitecture:
        *response = sys.isPowerPc() ? gestaltPowerPC : gestaltIntel;
        return noErr;
    default:
        return gestaltUndefSelectorErr;
    }
}

} // namespace kplatform
