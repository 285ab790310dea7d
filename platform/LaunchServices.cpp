// Opening URLs with the desktop's handler, replaceable by tests.
#include "LaunchServices.h"

#include <QDesktopServices>
#include <QMutex>

namespace kplatform {

namespace {
// Sends each URL to the installed hook, or to the desktop when none is set; the mutex guards the
// one shared hook.
QMutex hookMutex;
OpenUrlHook &hookRef()
{
    static OpenUrlHook hook;
    return hook;
}
} // namespace

bool openUrl(const QUrl &url)
{
    OpenUrlHook hook;
    {
        // Copied under the lock but called after its release, so a hook can call setOpenUrlHook()
        // without deadlocking.
        QMutexLocker lock(&hookMutex);
        hook = hookRef();
    }
    if (hook)
        return hook(url);
    return QDesktopServices::openUrl(url);
}

OpenUrlHook setOpenUrlHook(OpenUrlHook hook)
{
    QMutexLocker lock(&hookMutex);
    OpenUrlHook previous = hookRef();
    hookRef() = std::move(hook);
    return previous;
}

} // namespace kplatform
