// The signature of an application bundle: a manifest of every folder, file and symbolic link in
// the bundle (path, kind, mode, size, SHA-256), signed with the publisher's Ed25519 key.
//
// The manifest and its signature lie in the bundle itself, in "Contents/_CodeSignature/": the
// two files are the only entries the manifest leaves out, and they must have mode 0644. A bundle
// verifies when its signature is valid for the publisher's key and the manifest made anew from
// the bundle is, byte for byte, the signed one: nothing added, removed or changed, its modes
// included (the bundle folder's own as well).
#pragma once

#include <QByteArray>
#include <QString>

namespace kupdate {

// Where the manifest and its signature lie, relative to the bundle folder.
extern const char kManifestPath[];
extern const char kSignaturePath[];

// Makes the manifest text of the bundle folder `bundleDir`. Refuses (false, *error) a bundle
// that holds something other than folders, files and symbolic links, or a name with a control
// character.
bool BuildManifest(const QString &bundleDir, QByteArray *manifest, QString *error);

// A new Ed25519 key pair: the private key as PEM (PKCS #8), the public key as its 32 raw bytes.
bool GenerateSigningKey(QByteArray *privateKeyPem, QByteArray *publicKey, QString *error);

// The 32 raw bytes of the public key that belongs to a PEM private key.
bool PublicKeyOf(const QByteArray &privateKeyPem, QByteArray *publicKey, QString *error);

// Writes the manifest of `bundleDir` and its signature, made with the PEM private key.
bool SignBundle(const QByteArray &privateKeyPem, const QString &bundleDir, QString *error);

// Verifies `bundleDir` against the publisher's public key (32 raw bytes). On refusal *error
// holds the reason, as a sentence fragment that can follow "Failed: ".
bool VerifyBundle(const QByteArray &publicKey, const QString &bundleDir, QString *error);

// The public key as the product plist holds it (base64 of the 32 raw bytes), and back; the
// decoding gives an empty array for anything that is not such a key.
QString EncodePublicKey(const QByteArray &publicKey);
QByteArray DecodePublicKey(const QString &text);

} // namespace kupdate
