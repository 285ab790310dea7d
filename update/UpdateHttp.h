// The HTTP requests of the update: the scheme of the update location is kept as given (https
// stays https), a redirect is followed only to the same or a stronger scheme, and a transfer
// that stalls ends with an error. A transfer must also end within a deadline and keep up a
// minimum rate (TransferGuard), so that a server that trickles can't hold it open.
#pragma once

#include <QNetworkRequest>
#include <QObject>

#include <functional>

class QNetworkReply;
class QTimer;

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

// Why a reply failed, as a sentence for the user: the server not reached, a status other than
// 200, or a transfer that broke off.
QString TransferFailureText(const QNetworkReply *reply);
// The sentence for an update location that is not an http or https address of a file.
QString NotAnUpdateLocationText(const QUrl &url);

// Bounds on one transfer, from its request on: it must end within `deadlineMs`, and over each
// span of `rateWindowMs` bring at least `minBytesPerSecond` on average (0: no minimum).
struct TransferLimits {
    qint64 deadlineMs;
    qint64 minBytesPerSecond;
    qint64 rateWindowMs;
};
// The bounds of the version text's transfer and of the archive's; tests set them small.
TransferLimits &checkTransferLimits();
TransferLimits &downloadTransferLimits();

// The clock the transfers are timed by, in milliseconds; a test puts one of its own in its place
// (an empty function puts the monotonic clock back).
void setTransferClock(std::function<qint64()> clock);
qint64 transferClockMs();

// Watches one transfer against its limits: started with the request, told of every byte
// received, stopped when the transfer ends. When a limit is broken it emits expired() once, with
// the reason as a sentence, and watches no more.
class TransferGuard : public QObject {
    Q_OBJECT
  public:
    TransferGuard(const TransferLimits &limits, QObject *parent);
    void start();
    void received(qint64 bytes);
    void stop();

  signals:
    void expired(const QString &reason);

  private:
    void judge();

    TransferLimits m_limits;
    QTimer *m_pTimer;
    qint64 m_nStartMs = 0;
    qint64 m_nWindowStartMs = 0;
    qint64 m_nWindowBytes = 0;
};

} // namespace kupdate
