// Placeholder until the checker lands: reports every volume as not verifiable.
#include "HfsCheck.h"

namespace hfscheck {

CheckReport checkVolume(const VolumeLocation &, bool)
{
    CheckReport r;
    r.verdict = Verdict::CouldNotVerify;
    return r;
}

CheckReport repairVolume(const VolumeLocation &loc, bool *repairedSomething)
{
    if (repairedSomething)
        *repairedSomething = false;
    return checkVolume(loc);
}

} // namespace hfscheck
