// kestrune-sign: makes signing keys and signs or verifies an application bundle.
//
//   kestrune-sign keygen KEY               makes an Ed25519 key (PEM, mode 0600) unless KEY exists
//   kestrune-sign pubkey KEY               prints KEY's public key as the product plist holds it
//   kestrune-sign sign KEY BUNDLE [PLIST]  sets UpdatePublicKey in PLIST (inside BUNDLE) to KEY's
//                                          public key, then signs BUNDLE
//   kestrune-sign verify PUBKEY BUNDLE     verifies BUNDLE against a public key (base64)
//
// The build uses keygen and sign to sign its own bundle with a development key kept in the build
// folder; a release is signed the same way with the publisher's key.
#include "BundleSignature.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: kestrune-sign keygen KEY | pubkey KEY | sign KEY BUNDLE [PLIST] | verify PUBKEY BUNDLE\n");
    return 2;
}

int failWith(const QString &message) {
    std::fprintf(stderr, "kestrune-sign: %s\n", qPrintable(message));
    return 1;
}

bool readKey(const QString &path, QByteArray *pem, QString *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 can't be read: %2").arg(path, file.errorString());
        return false;
    }
    *pem = file.readAll();
    return true;
}

// Sets the string of `key` in an XML property list, adding the entry when it is missing.
bool setPlistString(const QString &path, const QString &key, const QString &value, QString *error) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 can't be read: %2").arg(path, in.errorString());
        return false;
    }
    QString text = QString::fromUtf8(in.readAll());
    in.close();
    const QRegularExpression entry(
        QStringLiteral("(<key>%1</key>\\s*<string>)[^<]*(</string>)").arg(QRegularExpression::escape(key)));
    if (text.contains(entry)) {
        text.replace(entry, QStringLiteral("\\1%1\\2").arg(value));
    } else {
        const int end = text.lastIndexOf(QLatin1String("</dict>"));
        if (end < 0) {
            *error = QStringLiteral("%1 is not a property list").arg(path);
            return false;
        }
        text.insert(end, QStringLiteral("\t<key>%1</key>\n\t<string>%2</string>\n").arg(key, value));
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0 || !out.commit()) {
        *error = QStringLiteral("%1 can't be written: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.first();
    QString error;

    if (command == QLatin1String("keygen") && args.size() == 2) {
        QByteArray pem, publicKey;
        if (QFile::exists(args[1])) {
            if (!readKey(args[1], &pem, &error) || !kupdate::PublicKeyOf(pem, &publicKey, &error))
                return failWith(error);
        } else {
            if (!kupdate::GenerateSigningKey(&pem, &publicKey, &error))
                return failWith(error);
            QSaveFile out(args[1]);
            if (!out.open(QIODevice::WriteOnly))
                return failWith(QStringLiteral("%1 can't be written: %2").arg(args[1], out.errorString()));
            out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            if (out.write(pem) != pem.size() || !out.commit())
                return failWith(QStringLiteral("%1 can't be written: %2").arg(args[1], out.errorString()));
        }
        std::printf("%s\n", qPrintable(kupdate::EncodePublicKey(publicKey)));
        return 0;
    }
    if (command == QLatin1String("pubkey") && args.size() == 2) {
        QByteArray pem, publicKey;
        if (!readKey(args[1], &pem, &error) || !kupdate::PublicKeyOf(pem, &publicKey, &error))
            return failWith(error);
        std::printf("%s\n", qPrintable(kupdate::EncodePublicKey(publicKey)));
        return 0;
    }
    if (command == QLatin1String("sign") && (args.size() == 3 || args.size() == 4)) {
        QByteArray pem, publicKey;
        if (!readKey(args[1], &pem, &error) || !kupdate::PublicKeyOf(pem, &publicKey, &error))
            return failWith(error);
        if (args.size() == 4 && !setPlistString(args[3], QStringLiteral("UpdatePublicKey"),
                                                kupdate::EncodePublicKey(publicKey), &error))
            return failWith(error);
        if (!kupdate::SignBundle(pem, args[2], &error))
            return failWith(error);
        return 0;
    }
    if (command == QLatin1String("verify") && args.size() == 3) {
        const QByteArray publicKey = kupdate::DecodePublicKey(args[1]);
        if (publicKey.isEmpty())
            return failWith(QStringLiteral("%1 is not a public key").arg(args[1]));
        if (!kupdate::VerifyBundle(publicKey, args[2], &error))
            return failWith(QStringLiteral("the bundle %1").arg(error));
        std::printf("%s: verified\n", qPrintable(args[2]));
        return 0;
    }
    return usage();
}
