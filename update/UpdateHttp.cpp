/*
 * Builds the update's network requests, words their failures and times their transfers. A
 * TransferGuard copies its limits; start() notes the time and opens the first rate window,
 * received() adds to that window, and a timer runs judge(), which holds both against the limits.
 * Times come from transferClockMs(), so a clock set with setTransferClock() governs deadline and
 * rate alike, while the polling still runs on a real QTimer.
 */
#include "UpdateHttp.h"

#include "SafeUnzip.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTimer>

namespace kupdate {

namespace {

// How often a guard looks at its transfer.
constexpr int kGuardPollMs = 250;

std::function<qint64()> &clockOverride() {
    static std::function<qint64()> clock;
    return clock;
}

// "1 second", "90 seconds", "2 minutes", "1 hour".
QString durationText(qint64 ms) {
    // The largest unit that divides the whole seconds evenly is used: 7200000 ms gives "2 hours",
    // but 5400000 ms gives "90 minutes".
    const qint64 seconds = ms / 1000;
    auto count = [](qint64 n, const char *unit) {
        return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
    };
    if (seconds >= 3600 && seconds % 3600 == 0)
        return count(seconds / 3600, "hour");
    if (seconds >= 60 && seconds % 60 == 0)
        return count(seconds / 60, "minute");
    return count(seconds, "second");
}

} // namespace

bool IsUpdateScheme(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    // The host test refuses a bare file name, which parses as a valid relative URL.
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QNetworkRequest UpdateRequest(const QUrl &url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Always the file itself, never a cached copy of an earlier version.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    return request;
}

int HttpStatus(const QNetworkReply *reply) {
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QString TransferFailureText(const QNetworkReply *reply) {
    if (!reply)
        return QStringLiteral("The transfer could not be started.");
    const int status = HttpStatus(reply);
    if (status == 0)
        return QStringLiteral("The update server could not be reached (%1).").arg(reply->errorString());
    // A failed reply with status 200 or a redirect status falls through to the last sentence,
    // since the status itself explains nothing.
    if (status != 200 && !IsRedirectStatus(status)) {
        const QString phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return QStringLiteral("The server answered %1%2.")
            .arg(status)
            .arg(phrase.isEmpty() ? QString() : QLatin1Char(' ') + phrase);
    }
    return QStringLiteral("The transfer broke off (%1).").arg(reply->errorString());
}

QString NotAnUpdateLocationText(const QUrl &url) {
    return QStringLiteral("The update location \"%1\" is not an http or https address of a file.")
        .arg(url.toString());
}

// The version text is a few bytes: a check still running after a window has brought almost
// nothing is a server that trickles.
TransferLimits &checkTransferLimits() {
    // At 16 bytes a second a 30 s window must bring 480 bytes. Guards copy the limits when built,
    // so a change here reaches only later guards.
    static TransferLimits limits{60 * 1000, 16, 30 * 1000};
    return limits;
}

TransferLimits &downloadTransferLimits() {
    static TransferLimits limits{2 * 60 * 60 * 1000, 1024, 30 * 1000};
    return limits;
}

void setTransferClock(std::function<qint64()> clock) {
    clockOverride() = std::move(clock);
}

qint64 transferClockMs() {
    if (clockOverride())
        return clockOverride()();
    static QElapsedTimer monotonic;
    // The first call starts the timer, so readings count from then and only their differences mean
    // anything.
    if (!monotonic.isValid())
        monotonic.start();
    return monotonic.elapsed();
}

TransferGuard::TransferGuard(const TransferLimits &limits, QObject *parent)
    : QObject(parent), m_limits(limits), m_pTimer(new QTimer(this)) {
    m_pTimer->setInterval(kGuardPollMs);
    connect(m_pTimer, &QTimer::timeout, this, &TransferGuard::judge);
}

void TransferGuard::start() {
    m_nStartMs = m_nWindowStartMs = transferClockMs();
    m_nWindowBytes = 0;
    m_pTimer->start();
}

void TransferGuard::received(qint64 bytes) {
    m_nWindowBytes += bytes;
}

void TransferGuard::stop() {
    m_pTimer->stop();
}

void TransferGuard::judge() {
    const qint64 now = transferClockMs();
    if (now - m_nStartMs >= m_limits.deadlineMs) {
        // Stopped before the signal, so that a slot calling start() again isn't undone here.
        stop();
        emit expired(
            QStringLiteral("The transfer did not end within %1.").arg(durationText(m_limits.deadlineMs)));
        return;
    }
    const qint64 span = now - m_nWindowStartMs;
    if (m_limits.minBytesPerSecond <= 0 || span < m_limits.rateWindowMs)
        return;
    // Multiplying instead of dividing loses no fraction. The span is the time really passed, which
    // can exceed the window by a poll: at 1024 bytes a second and 30250 ms, fewer than 30976 bytes
    // is too slow.
    if (m_nWindowBytes * 1000 < m_limits.minBytesPerSecond * span) {
        stop();
        emit expired(QStringLiteral("The transfer was slower than %1 a second.")
                         .arg(SizeText(m_limits.minBytesPerSecond)));
        return;
    }
    // Each window is judged alone, so a fast start can't make up for a later stall.
    m_nWindowStartMs = now;
    m_nWindowBytes = 0;
}

} // namespace kupdate
