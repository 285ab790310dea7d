// The HTTP requests of the update: the scheme of the update location is kept as given (https
// stays https), a redirect is followed only to the same or a stronger scheme, and a transfer
// that stalls ends with an error.
#pragma once

#include <QNetworkRequest>

class QNetworkReply;

namespace kupdate {

// A transfer that receives nothing for this long is ended.
constexpr int kTransferTimeoutMs = 30000;

// True for the schemes the update is fetched over (http and https).
bool IsUpdateScheme(const QUrl &url);

QNetworkRequest UpdateRequest(const QUrl &url);

// The HTTP status of a reply (0 before the response header has arrived).
int HttpStatus(const QNetworkReply *reply);

// Redirect statuses are handled by the client itself.
inline bool IsRedirectStatus(int status) {
    return status >= 300 && status < 400;
}

} // namespace kupdate
