// What the update tests share: bundles to install and to offer, signed with keys the tests make;
// archives made with the real zip tool or written entry by entry (for archives no honest tool
// makes); a picture of a folder tree to show that nothing in it changed; and a small HTTP server
// that the tests run in their own event loop.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace updatetest {

struct KeyPair {
    QByteArray privatePem;
    QByteArray publicKey;
};
KeyPair makeKey();

// Writes `data` to `path` (making its folders) and gives it `mode`.
bool writeFile(const QString &path, const QByteArray &data, int mode = 0644);

// A whole file; empty when it can't be read.
QByteArray readFile(const QString &path);

// An outer application bundle "<parent>/<name>" of `version`: an Info.plist naming that version
// (none when it is empty), a product plist with `plistKeys`, the program in the inner bundle
// (Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune, holding "program VERSION"),
// a help page, a link inside the bundle and an empty folder. Signed with `key` unless it is null.
// Returns the bundle's path.
QString makeBundle(const QString &parent, const QString &name, const QString &version,
                   const QMap<QString, QString> &plistKeys, const KeyPair *key);

// Writes the Info.plist of `bundle`, naming `version`.
bool writeInfoPlist(const QString &bundle, const QString &version);

// The folder of the program inside a bundle made by makeBundle.
QString programFolder(const QString &bundle);

// Every folder, file and link below `root`, with modes, contents and link targets.
QMap<QString, QByteArray> snapshot(const QString &root);

// Zips the folder `parent/top` with the zip tool (links kept as links) into `zipPath`.
bool zipWithTool(const QString &parent, const QString &top, const QString &zipPath);

// A ZIP archive written entry by entry.
class ZipWriter {
  public:
    // `declaredSize` < 0: the data's own size. Deflated entries may declare another size than
    // they inflate to.
    void addFile(const QByteArray &name, const QByteArray &data, int mode = 0644, bool compress = false,
                 qint64 declaredSize = -1);
    void addFolder(const QByteArray &name, int mode = 0755);
    void addLink(const QByteArray &name, const QByteArray &target);
    // Every folder, file and link below `root`, named `prefix` + its relative path.
    void addTree(const QString &root, const QByteArray &prefix);
    // Damages the checksum of the last entry added.
    void breakLastChecksum();
    bool save(const QString &path) const;

  private:
    struct Entry {
        QByteArray name, stored;
        quint32 crc = 0, size = 0, mode = 0;
        quint16 method = 0;
    };
    QList<Entry> m_entries;
};

// A local HTTP server. Each path answers as its route says; unknown paths get 404.
class TestHttpServer : public QTcpServer {
  public:
    struct Route {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray body;
        enum Length { Exact, None, Longer } length = Exact; // Longer: more announced than sent
        int chunk = 0;          // > 0: the body goes in pieces of this size, each when sendChunks() says
        QByteArray location;    // a Location header (for redirects)
        bool holdFirst = false; // the first request waits for releaseHeld()
    };

    TestHttpServer();
    void setRoute(const QByteArray &path, const Route &route);
    QString url(const QByteArray &path = QByteArray()) const;
    void releaseHeld();
    // Sends the next `count` pieces of every answer to `path` that goes in pieces; the connection
    // ends after the last piece.
    void sendChunks(const QByteArray &path, int count = 1);
    // The bytes of the body sent so far, over every answer to `path`.
    qint64 bodyBytesSent(const QByteArray &path) const { return m_sent.value(path); }
    QList<QByteArray> requests; // the paths asked for, in order

  private:
    struct Answer {
        QPointer<QTcpSocket> socket;
        Route route;
        QByteArray path;
        qint64 sent = 0;
    };
    void serve(QTcpSocket *socket, const QByteArray &path);
    void answer(QTcpSocket *socket, const QByteArray &path, const Route &route);
    // Sends the next piece of `a`; false once the whole body is out.
    bool sendPiece(Answer &a);
    QHash<QByteArray, Route> m_routes;
    QList<Answer> m_held;
    QSet<QByteArray> m_heldOnce;
    QList<Answer> m_paced;
    QHash<QByteArray, qint64> m_sent;
};

} // namespace updatetest
