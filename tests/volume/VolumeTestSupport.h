// Helpers of the volume writer's tests: host folders compared item by item and file hashes; the
// verifier's verdict comes from the end-to-end tests' helpers (e2e::verify, e2e::messages).
#pragma once

#include "E2eSupport.h"
#include "HfsWriter.h"
#include "SystemPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

namespace voltest {

// What a volume must keep of a host item.
struct HostItem {
    QChar type; // 'f', 'd', 'l'
    uint mode = 0, uid = 0, gid = 0, links = 0;
    qint64 size = 0;
    qint64 mtime = 0;
    QString target;
    QString sha256;
};

inline QString sha256Of(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

// Every item below `dir` by NFC path relative to it. Hard-link counts are those of the host.
inline QMap<QString, HostItem> hostItems(const QString &dir) {
    QMap<QString, HostItem> out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        HostItem h;
        h.type = S_ISDIR(st.st_mode)   ? QLatin1Char('d')
                 : S_ISLNK(st.st_mode) ? QLatin1Char('l')
                                       : QLatin1Char('f');
        h.mode = st.st_mode & 07777;
        uint32_t uid = st.st_uid, gid = st.st_gid;
        kplatform::systemOwner(path, &uid, &gid);
        h.uid = uid;
        h.gid = gid;
        h.links = uint(st.st_nlink);
        h.size = st.st_size;
        h.mtime = st.st_mtim.tv_sec;
        if (h.type == QLatin1Char('l')) {
            QByteArray b(4096, '\0');
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), b.data(), size_t(b.size()));
            b.resize(n < 0 ? 0 : n);
            h.target = QFile::decodeName(b);
        }
        if (h.type == QLatin1Char('f'))
            h.sha256 = sha256Of(path);
        out.insert(QDir(dir).relativeFilePath(path).normalized(QString::NormalizationForm_C), h);
    }
    return out;
}

// A new sparse file of `bytes`.
inline bool sparseFile(const QString &path, qint64 bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(bytes);
}

} // namespace voltest
