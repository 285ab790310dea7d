/*
 * Compares listings and raw image bytes and returns lists of paths or byte positions, reading no
 * volume itself. filesOutOfScope names files whose content may rightly differ, judgeFiles takes
 * such a list as exempt, and changesOutside checks the bytes between the allowed ranges.
 */
#include "RebuildJudge.h"

#include <algorithm>
#include <cstring>

namespace testfix {

QStringList filesOutOfScope(const HfsListing &healthy, const QByteArray &healthyBytes,
                            const QByteArray &damagedBytes, const QList<QPair<qint64, qint64>> &structures,
                            qint64 offset) {
    QStringList out;
    for (auto it = healthy.dataSpans.cbegin(); it != healthy.dataSpans.cend(); ++it) {
        bool skip = false;
        for (const auto &span : it.value()) {
            const qint64 end = span.first + span.second;
            // The bounds come first because memcmp would otherwise read past a buffer. Spans are
            // positions in the healthy image, and offset shifts them to the damaged image and to
            // `structures`.
            if (span.first < 0 || end > healthyBytes.size() || offset + end > damagedBytes.size() ||
                std::memcmp(healthyBytes.constData() + span.first,
                            damagedBytes.constData() + offset + span.first, size_t(span.second)) != 0)
                skip = true;
            for (const auto &s : structures)
                if (offset + span.first < s.first + s.second && s.first < offset + end)
                    skip = true;
        }
        if (skip)
            out << it.key();
    }
    return out;
}

FilesVerdict judgeFiles(const QMap<QString, ManifestEntry> &manifest, const QStringList &mustHave,
                        const QMap<QString, ManifestEntry> &found, const QStringList &exempt) {
    FilesVerdict v;
    for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
        auto got = found.constFind(it.key());
        // An absent file is not wrong: absence is judged only for mustHave.
        if (got == found.cend())
            continue;
        ++v.present;
        if ((got->sha256 != it->sha256 || got->size != it->size) && !exempt.contains(it.key()))
            v.wrong << it.key();
    }
    for (const QString &p : mustHave)
        if (!found.contains(p))
            v.missing << p;
    return v;
}

QStringList changesOutside(const QByteArray &before, const QByteArray &after,
                           const QList<QPair<qint64, qint64>> &allowed, int limit) {
    QStringList out;
    if (before.size() != after.size())
        return {QStringLiteral("the image changed size")};
    QList<QPair<qint64, qint64>> ranges = allowed;
    // The sweep below compares the gaps between ranges, so they must come in order of start.
    std::sort(ranges.begin(), ranges.end());
    const qint64 n = before.size();
    qint64 at = 0;
    auto compare = [&](qint64 from, qint64 to) {
        for (qint64 i = from; i < to && out.size() < limit; ++i)
            if (before[i] != after[i])
                out << QStringLiteral("byte %1").arg(i);
    };
    for (const auto &r : ranges) {
        const qint64 from = std::clamp<qint64>(r.first, 0, n);
        if (from > at && std::memcmp(before.constData() + at, after.constData() + at, size_t(from - at)) != 0)
            compare(at, from);
        // The maximum keeps a range nested in an earlier one from moving back: after 0 to 100, the
        // range 10 to 20 leaves at on 100.
        at = std::max(at, std::clamp<qint64>(r.first + r.second, 0, n));
    }
    if (at < n && std::memcmp(before.constData() + at, after.constData() + at, size_t(n - at)) != 0)
        compare(at, n);
    return out;
}

} // namespace testfix
