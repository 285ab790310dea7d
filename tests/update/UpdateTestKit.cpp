#include "UpdateTestKit.h"

#include "BundleSignature.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace updatetest {

KeyPair makeKey() {
    KeyPair key;
    QString error;
    if (!kupdate::GenerateSigningKey(&key.privatePem, &key.publicKey, &error))
        qFatal("no key: %s", qPrintable(error));
    return key;
}

bool writeFile(const QString &path, const QByteArray &data, int mode) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {
QByteArray plistText(const QMap<QString, QString> &keys) {
    QString plist =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n");
    for (auto it = keys.begin(); it != keys.end(); ++it)
        plist += QStringLiteral("\t<key>%1</key>\n\t<string>%2</string>\n")
                     .arg(it.key().toHtmlEscaped(), it.value().toHtmlEscaped());
    plist += QStringLiteral("</dict>\n</plist>\n");
    return plist.toUtf8();
}
} // namespace

bool writeInfoPlist(const QString &bundle, const QString &version) {
    return writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                     plistText({{QStringLiteral("CFBundleVersion"), version}}));
}

QString makeBundle(const QString &parent, const QString &name, const QString &version,
                   const QMap<QString, QString> &plistKeys, const KeyPair *key) {
    const QString bundle = parent + QLatin1Char('/') + name;
    const QByteArray program = "program " + version.toLatin1();
    bool ok =
        (version.isEmpty() || writeInfoPlist(bundle, version)) &&
        writeFile(bundle + QStringLiteral("/Contents/Resources/VelmoraKestrune.plist"),
                  plistText(plistKeys)) &&
        writeFile(programFolder(bundle) + QStringLiteral("/VelmoraKestrune"), program, 0755) &&
        writeFile(bundle + QStringLiteral("/Contents/Resources/help/index.htm"),
                  "<html>help " + program + "</html>") &&
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/Frameworks")) &&
        QFile::link(QStringLiteral("help/index.htm"),
                    bundle + QStringLiteral("/Contents/Resources/Help.htm"));
    QString error;
    if (ok && key)
        ok = kupdate::SignBundle(key->privatePem, bundle, &error);
    if (!ok)
        qFatal("bundle %s not made: %s", qPrintable(bundle), qPrintable(error));
    return bundle;
}

QString programFolder(const QString &bundle) {
    return bundle + QStringLiteral("/Contents/Resources/KestruneCore.app/Contents/MacOS");
}

QMap<QString, QByteArray> snapshot(const QString &root) {
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        const QByteArray mode = QByteArray::number(st.st_mode & 07777, 8);
        const QString rel = path.mid(root.size() + 1);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            out.insert(rel, "l " + QByteArray(target, int(std::max<ssize_t>(n, 0))));
        } else if (S_ISDIR(st.st_mode)) {
            out.insert(rel, "d " + mode);
        } else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out.insert(rel, "f " + mode + ' ' + f.readAll());
        }
    }
    return out;
}

bool zipWithTool(const QString &parent, const QString &top, const QString &zipPath) {
    QProcess zip;
    zip.setWorkingDirectory(parent);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-qry"), zipPath, top});
    return zip.waitForFinished(120000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}

// ZipWriter ----------------------------------------------------------------------------------

void ZipWriter::addFile(const QByteArray &name, const QByteArray &data, int mode, bool compress,
                        qint64 declaredSize) {
    Entry e;
    e.name = name;
    e.mode = quint32(S_IFREG | mode);
    e.crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
    e.size = quint32(declaredSize >= 0 ? declaredSize : data.size());
    if (compress) {
        z_stream zs{};
        deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        QByteArray out(int(deflateBound(&zs, uLong(data.size()))), '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        zs.avail_in = uInt(data.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        ::deflate(&zs, Z_FINISH);
        out.truncate(int(zs.total_out));
        deflateEnd(&zs);
        e.stored = out;
        e.method = 8;
    } else {
        e.stored = data;
    }
    m_entries.append(e);
}

void ZipWriter::addFolder(const QByteArray &name, int mode) {
    Entry e;
    e.name = name.endsWith('/') ? name : name + '/';
    e.mode = quint32(S_IFDIR | mode);
    e.crc = 0;
    m_entries.append(e);
}

void ZipWriter::addLink(const QByteArray &name, const QByteArray &target) {
    Entry e;
    e.name = name;
    e.mode = quint32(S_IFLNK | 0777);
    e.stored = target;
    e.size = quint32(target.size());
    e.crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(target.constData()), uInt(target.size())));
    m_entries.append(e);
}

void ZipWriter::addTree(const QString &root, const QByteArray &prefix) {
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext())
        paths << it.next();
    paths.sort();
    for (const QString &path : paths) {
        const QByteArray name = prefix + QFile::encodeName(path.mid(root.size() + 1));
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            addLink(name, QByteArray(target, int(n)));
        } else if (S_ISDIR(st.st_mode)) {
            addFolder(name, int(st.st_mode & 07777));
        } else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            addFile(name, f.readAll(), int(st.st_mode & 07777));
        }
    }
}

void ZipWriter::breakLastChecksum() {
    m_entries.last().crc ^= 0x5a5a5a5a;
}

namespace {
void put16(QByteArray &b, quint32 v) {
    b.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}
void put32(QByteArray &b, quint32 v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}
} // namespace

bool ZipWriter::save(const QString &path) const {
    // The fields that the local header and the directory entry share, from "version needed" on.
    auto common = [](QByteArray &b, const Entry &e) {
        put16(b, 20);
        put16(b, 0x800); // names in UTF-8
        put16(b, e.method);
        put16(b, 0);
        put16(b, 0x21); // 1 January 1980
        put32(b, e.crc);
        put32(b, quint32(e.stored.size()));
        put32(b, e.size);
        put16(b, quint32(e.name.size()));
        put16(b, 0);
    };
    QByteArray out, dir;
    for (const Entry &e : m_entries) {
        const quint32 offset = quint32(out.size());
        put32(out, 0x04034b50);
        common(out, e);
        out += e.name + e.stored;

        put32(dir, 0x02014b50);
        put16(dir, (3 << 8) | 30); // made on Unix
        common(dir, e);
        put16(dir, 0); // comment
        put16(dir, 0); // disk
        put16(dir, 0); // internal attributes
        put32(dir, e.mode << 16);
        put32(dir, offset);
        dir += e.name;
    }
    const quint32 dirOffset = quint32(out.size());
    out += dir;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(m_entries.size()));
    put16(out, quint32(m_entries.size()));
    put32(out, quint32(dir.size()));
    put32(out, dirOffset);
    put16(out, 0);
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(out) == out.size();
}

// TestHttpServer ------------------------------------------------------------------------------

TestHttpServer::TestHttpServer() {
    connect(this, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket *socket = nextPendingConnection()) {
            auto *buffer = new QByteArray;
            connect(socket, &QObject::destroyed, [buffer]() { delete buffer; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer]() {
                *buffer += socket->readAll();
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0 || buffer->isEmpty())
                    return;
                const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
                buffer->clear();
                serve(socket, requestLine.value(1));
            });
        }
    });
    listen(QHostAddress::LocalHost);
}

void TestHttpServer::setRoute(const QByteArray &path, const Route &route) {
    m_routes.insert(path, route);
}

QString TestHttpServer::url(const QByteArray &path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(QString::fromLatin1(path));
}

void TestHttpServer::releaseHeld() {
    const auto held = m_held;
    m_held.clear();
    for (const Answer &h : held)
        if (h.socket)
            answer(h.socket, h.path, h.route);
}

void TestHttpServer::sendChunks(const QByteArray &path, int count) {
    for (Answer &a : m_paced)
        for (int i = 0; i < count && a.path == path && a.socket && sendPiece(a); ++i) {
        }
}

bool TestHttpServer::sendPiece(Answer &a) {
    if (a.sent >= a.route.body.size())
        return false;
    const QByteArray piece = a.route.body.mid(a.sent, a.route.chunk);
    a.socket->write(piece);
    a.sent += piece.size();
    m_sent[a.path] += piece.size();
    if (a.sent < a.route.body.size())
        return true;
    a.socket->disconnectFromHost();
    return false;
}

void TestHttpServer::serve(QTcpSocket *socket, const QByteArray &path) {
    requests << path;
    Route route;
    if (m_routes.contains(path)) {
        route = m_routes.value(path);
    } else {
        route.status = 404;
        route.reason = "Not Found";
        route.body = "<html>not here</html>";
    }
    if (route.holdFirst && !m_heldOnce.contains(path)) {
        m_heldOnce.insert(path);
        m_held.append({QPointer<QTcpSocket>(socket), route, path});
        return;
    }
    answer(socket, path, route);
}

void TestHttpServer::answer(QTcpSocket *socket, const QByteArray &path, const Route &route) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason + "\r\n";
    if (route.length == Route::Exact)
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    else if (route.length == Route::Longer)
        head += "Content-Length: " + QByteArray::number(route.body.size() * 2 + 100) + "\r\n";
    if (!route.location.isEmpty())
        head += "Location: " + route.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (route.chunk <= 0) {
        socket->write(route.body);
        m_sent[path] += route.body.size();
        socket->disconnectFromHost();
        return;
    }
    m_paced.append({QPointer<QTcpSocket>(socket), route, path});
}

} // namespace updatetest
