// One whole repair of an image copy through build/bin/repair-image, and the three judges of its
// result: the test-only reader, the stand-in verifier and the independent reader.
#pragma once

#include "HfsCheck.h"
#include "HfsTestReader.h"
#include "TestFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace e2e {

// The defaults stand for a run that never started. An exitCode of -1 also marks a crash, so
// callers test for a negative code as well as an empty outcome.
struct RepairRun {
    bool started = false;
    int exitCode = -1;
    QString output;
    QString outcome; // NAME of the "outcome=NAME files=N folders=N" line
    quint32 files = 0;
    quint32 folders = 0;
};

// The variable is read at each call; when it is unset the path becomes "/repair-image".
inline QString repairImageProgram() {
    return qEnvironmentVariable("KESTRUNE_BIN_DIR") + "/repair-image";
}

// Blocks until the program ends or timeoutMs passes, then reads the result out of the text it
// printed.
inline RepairRun runRepairImage(const QString &image, const QStringList &extra = {}, int timeoutMs = 600000) {
    RepairRun r;
    QProcess p;
    // Error text lands in output too, so a failing test can show it.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(repairImageProgram(), QStringList{image} + extra);
    r.started = p.waitForStarted(30000);
    if (!r.started)
        return r;
    p.waitForFinished(timeoutMs);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromUtf8(p.readAll());
    const QRegularExpression re(QStringLiteral("outcome=(\\w+) files=(\\d+) folders=(\\d+)"));
    QRegularExpressionMatchIterator it = re.globalMatch(r.output);
    int count = 0;
    while (it.hasNext()) {
        const auto m = it.next();
        r.outcome = m.captured(1);
        r.files = m.captured(2).toUInt();
        r.folders = m.captured(3).toUInt();
        ++count;
    }
    // Exactly one outcome line counts: with none or two, outcome ends empty, though files and
    // folders keep the last line's numbers.
    if (count != 1)
        r.outcome.clear();
    return r;
}

// Files of the manifest found, and those found with other content.
struct Match {
    // Counts wrong files too: of three manifest files, one lost and one altered give present 2,
    // one wrong, one missing.
    int present = 0;
    QStringList wrong;
    QStringList missing;
};

// Walks the manifest only, so extra paths in files go unreported.
inline Match match(const QMap<QString, testfix::ManifestEntry> &manifest,
                   const QMap<QString, testfix::ManifestEntry> &files) {
    Match m;
    for (auto it = manifest.cbegin(); it != manifest.cend(); ++it) {
        auto got = files.constFind(it.key());
        if (got == files.cend()) {
            m.missing << it.key();
            continue;
        }
        ++m.present;
        if (got->sha256 != it->sha256 || got->size != it->size)
            m.wrong << it.key();
    }
    return m;
}

inline hfscheck::CheckReport verify(const QString &image, quint64 offset = 0, quint64 length = 0) {
    hfscheck::VolumeLocation loc;
    loc.path = image.toStdString();
    loc.offset = offset;
    loc.length = length;
    return hfscheck::checkVolume(loc);
}

// Empty when the report holds no messages.
inline QString messages(const hfscheck::CheckReport &rep) {
    QStringList m;
    for (const auto &s : rep.messages)
        m << QString::fromStdString(s);
    return m.join(QStringLiteral("; "));
}

} // namespace e2e
