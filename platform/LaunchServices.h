// Launch Services stand-in: opens a URL or a document with the desktop's handler, through a hook
// that tests replace to record the requests.
#pragma once

#include <QUrl>
#include <functional>

namespace kplatform {

using OpenUrlHook = std::function<bool(const QUrl &)>;

// Opens `url` (QDesktopServices::openUrl unless a hook is set); returns what the handler did.
bool openUrl(const QUrl &url);

// Replaces the handler; an empty hook restores QDesktopServices. Returns the previous hook.
OpenUrlHook setOpenUrlHook(OpenUrlHook hook);

} // namespace kplatform
