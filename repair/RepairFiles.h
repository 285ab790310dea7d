// The fixed files of a repair run, resolved under the host root: the tools' output and header
// copies in the temporary folder, and the rebuild's work files.
#pragma once

#include "HostRoot.h"

#include <QString>

// "/var/tmp/.KZTTemp/<name>"
inline QString RepairTempFile(const char *name)
{
    return kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/") + QLatin1String(name));
}

// "/var/folders/<name>"
inline QString RepairWorkFile(const char *name)
{
    return kplatform::hostPath(QStringLiteral("/var/folders/") + QLatin1String(name));
}
