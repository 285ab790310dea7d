// Bundle manifests and their Ed25519 signatures, through OpenSSL's EVP interface.
//
// A manifest line is "KIND MODE SIZE SHA256 PATH": KIND d (folder), f (file) or l (symbolic
// link), MODE the permission bits in octal, SIZE the file's length (a link's: its target's), the
// SHA-256 of the content (of a link: of its target text; "-" for a folder) and the path relative
// to the bundle folder ("." for the bundle folder itself). Lines are sorted by the bytes of the
// path, so one bundle always gives one text. Nothing is followed: a link is recorded as a link,
// and a file is read with O_NOFOLLOW. The manifest and its signature can't list themselves: they
// must be plain files of mode 0644.
#include "BundleSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kupdate {

// Both paths are relative to the bundle folder and have no leading slash, because collect()
// compares them with its relative paths byte for byte.
const char kManifestPath[] = "Contents/_CodeSignature/Manifest";
const char kSignaturePath[] = "Contents/_CodeSignature/Manifest.sig";

namespace {

// The header is part of the signed text. VerifyBundle() insists on it, so a signature that the
// same key made over some other kind of text isn't accepted as a manifest.
const QByteArray kManifestHeader = "KestruneBundleManifest 1\n";
constexpr int kEd25519KeyBytes = 32;
constexpr int kEd25519SignatureBytes = 64;
// 64 MiB, or 67108864 bytes. The manifest is read into memory before its signature has been
// checked, so its size needs a bound.
constexpr qint64 kMaxManifestBytes = 64 * 1024 * 1024;
// writeFile() sets this mode and VerifyBundle() demands it. The two signature files have no
// manifest line, so their mode has to be a fixed value.
constexpr mode_t kSignatureFileMode = 0644;

// These deleters let std::unique_ptr release OpenSSL objects on every return path, early failures
// included.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

QByteArray native(const QString &path) {
    return QFile::encodeName(path);
}

QString errnoText() {
    return QString::fromLocal8Bit(strerror(errno));
}

bool fail(QString *error, const QString &why) {
    if (error)
        *error = why;
    return false;
}

// SHA-256 of a file's bytes, read without following a link; false when the file can't be read
// whole (or has changed length while being read).
bool hashFile(const QByteArray &path, qint64 expectedSize, QByteArray *digest) {
    // collect() has already seen a plain file here; if a link has taken its place since,
    // O_NOFOLLOW makes the open fail.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[1 << 16];
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer, n));
        total += n;
    }
    ::close(fd);
    // expectedSize comes from the earlier lstat() and goes into the manifest line, so the size and
    // the digest must describe the same length.
    if (total != expectedSize)
        return false;
    *digest = hash.result().toHex();
    return true;
}

// The mask drops the file type bits and the padding fixes the width: 0100644 becomes 0644, which
// prints as "644" and is padded to "0644". Signing and verifying compare this text, so its form
// must not vary.
QByteArray modeText(mode_t mode) {
    return QByteArray::number(uint(mode & 07777), 8).rightJustified(4, '0');
}

// A newline in a name would split its manifest line in two. The cast matters where char is signed:
// bytes of UTF-8 text from 0x80 up would be negative there and pass for control characters.
bool hasControlCharacter(const QByteArray &name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Appends the entries below `dir` (relative path `rel`, empty for the bundle folder itself).
bool collect(const QByteArray &root, const QByteArray &rel, QList<QByteArray> *lines, QString *error) {
    const QByteArray dirPath = rel.isEmpty() ? root : root + '/' + rel;
    // System includes broken links and special files, so that they are recorded or refused and not
    // silently passed over. The order of the list doesn't affect the manifest, which
    // BuildManifest() sorts.
    const QStringList names =
        QDir(QFile::decodeName(dirPath))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &nameText : names) {
        const QByteArray name = QFile::encodeName(nameText);
        const QByteArray relPath = rel.isEmpty() ? name : rel + '/' + name;
        // Only these two exact paths are left out. Any other file in the signature folder gets a
        // line and must have been signed like the rest.
        if (relPath == kManifestPath || relPath == kSignaturePath)
            continue;
        // The message shows the path percent-encoded, so a newline appears as %0A while slashes
        // stay readable.
        if (hasControlCharacter(name))
            return fail(error, QStringLiteral("holds a name with a control character (%1)")
                                   .arg(QString::fromUtf8(relPath.toPercentEncoding("/"))));
        const QByteArray full = root + '/' + relPath;
        struct stat st;
        if (::lstat(full.constData(), &st) != 0)
            return fail(
                error,
                QStringLiteral("can't be read at %1: %2").arg(QFile::decodeName(relPath), errnoText()));
        const QByteArray mode = modeText(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            // Folders have lines of their own, so an added or missing empty folder, or a changed
            // folder mode, is noticed too. An example is "d 0755 0 - Contents".
            lines->append("d " + mode + " 0 - " + relPath);
            if (!collect(root, relPath, lines, error))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            QByteArray digest;
            if (!hashFile(full, st.st_size, &digest))
                return fail(error, QStringLiteral("can't be read at %1").arg(QFile::decodeName(relPath)));
            lines->append("f " + mode + ' ' + QByteArray::number(qint64(st.st_size)) + ' ' + digest + ' ' +
                          relPath);
        } else if (S_ISLNK(st.st_mode)) {
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(full.constData(), target.data(), target.size());
            // A result that fills the whole buffer may have been cut short, so it is refused and
            // not hashed.
            if (n < 0 || n >= target.size())
                return fail(error, QStringLiteral("can't be read at %1").arg(QFile::decodeName(relPath)));
            target.truncate(n);
            const QByteArray digest = QCryptographicHash::hash(target, QCryptographicHash::Sha256).toHex();
            // The mode is always written as 0777, so the text doesn't depend on what a system
            // reports for links. A link to "../A" has size 4.
            lines->append("l 0777 " + QByteArray::number(n) + ' ' + digest + ' ' + relPath);
        } else {
            return fail(error, QStringLiteral("holds %1, which is neither a file, a folder nor a link")
                                   .arg(QFile::decodeName(relPath)));
        }
    }
    return true;
}

// The path of a manifest line (everything after the fourth blank).
QByteArray linePath(const QByteArray &line) {
    int at = -1;
    for (int i = 0; i < 4; ++i) {
        at = line.indexOf(' ', at + 1);
        if (at < 0)
            return QByteArray();
    }
    return line.mid(at + 1);
}

// Expects a text that begins with the header, which is cut off by length. The final newline leaves
// an empty last piece, which is skipped. If a path occurs twice, the later line wins.
QMap<QByteArray, QByteArray> linesByPath(const QByteArray &manifest) {
    QMap<QByteArray, QByteArray> out;
    const QList<QByteArray> lines = manifest.mid(kManifestHeader.size()).split('\n');
    for (const QByteArray &line : lines)
        if (!line.isEmpty())
            out.insert(linePath(line), line);
    return out;
}

// How a manifest path is named to the user.
QString shownPath(const QByteArray &path) {
    return path == "." ? QStringLiteral("its top folder") : QFile::decodeName(path);
}

// Reads a small file of the signature folder; a link or anything but a plain file is refused.
// *mode is the file's permission bits.
bool readSignatureFile(const QString &path, qint64 maxBytes, QByteArray *data, mode_t *mode) {
    struct stat st;
    const QByteArray p = native(path);
    // The size is checked before anything is read, so an oversized file is turned away early.
    if (::lstat(p.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes)
        return false;
    *mode = st.st_mode & 07777;
    const int fd = ::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    QFile f;
    // Once open() succeeds, `f` owns the descriptor and closes it; when it fails, the descriptor
    // must be closed here.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *data = f.read(maxBytes + 1);
    // One byte more than allowed is requested to notice a file that grew after lstat(). With a
    // limit of 64, a 65-byte file yields 65 bytes and is refused.
    return data->size() <= maxBytes;
}

// Returns an empty pointer on failure, with *error set. The BIO reads straight from the bytes of
// `pem`, which must outlive it, as they do here.
Pkey readPrivateKey(const QByteArray &pem, QString *error) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail(error, QStringLiteral("the signing key is not an Ed25519 private key in PEM form"));
        return Pkey();
    }
    return key;
}

bool rawPublicKey(EVP_PKEY *key, QByteArray *publicKey) {
    // `len` goes in as the room available and comes back as the number of bytes written, so it is
    // checked again afterwards. *publicKey is touched only on success.
    size_t len = kEd25519KeyBytes;
    QByteArray out(kEd25519KeyBytes, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(out.data()), &len) != 1 ||
        len != kEd25519KeyBytes)
        return false;
    *publicKey = out;
    return true;
}

bool writeFile(const QString &path, const QByteArray &data, QString *error) {
    QFile f(path);
    // flush() brings out write errors that buffering would otherwise hide until the file is
    // closed.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size() || !f.flush())
        return fail(error, QStringLiteral("%1 can't be written: %2").arg(path, f.errorString()));
    // The mode of a new file depends on the umask: with 077 it would be 0600, and VerifyBundle()
    // would refuse the bundle. Setting it explicitly avoids that.
    if (::fchmod(f.handle(), kSignatureFileMode) != 0)
        return fail(error, QStringLiteral("%1 can't be given mode 0644: %2").arg(path, errnoText()));
    return true;
}

} // namespace

bool BuildManifest(const QString &bundleDir, QByteArray *manifest, QString *error) {
    QByteArray root = native(bundleDir);
    // With a trailing slash lstat() would follow a link to a folder; without it the link is seen
    // as a link and refused. The size test leaves "/" itself alone.
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    struct stat st;
    if (::lstat(root.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("is missing"));
    // The bundle folder gets its own line, so its mode is covered by the signature as well.
    QList<QByteArray> lines{"d " + modeText(st.st_mode) + " 0 - ."};
    if (!collect(root, QByteArray(), &lines, error))
        return false;
    // Sorting goes by path, not by whole line, which would group by kind. collect() can deliver
    // Contents, Contents/a, Contents-x; since '-' comes before '/', the sorted order is Contents,
    // Contents-x, Contents/a.
    std::sort(lines.begin(), lines.end(),
              [](const QByteArray &a, const QByteArray &b) { return linePath(a) < linePath(b); });
    QByteArray out = kManifestHeader;
    for (const QByteArray &line : lines)
        out += line + '\n';
    *manifest = out;
    return true;
}

// Hands back the private key as PEM text and the public key as 32 raw bytes, the form
// VerifyBundle() takes.
bool GenerateSigningKey(QByteArray *privateKeyPem, QByteArray *publicKey, QString *error) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return fail(error, QStringLiteral("no Ed25519 key could be made"));
    // Ownership is taken at once, so the key is freed on the failure paths below.
    Pkey key(raw);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the PEM text is unencrypted and the caller has to protect it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(error, QStringLiteral("the new key could not be written"));
    char *data = nullptr;
    // `data` points into memory owned by the BIO, so the bytes are copied out before `bio` is
    // destroyed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    *privateKeyPem = QByteArray(data, int(len));
    if (!rawPublicKey(key.get(), publicKey))
        return fail(error, QStringLiteral("the new key has no public half"));
    return true;
}

// The public half is derived from the private key, so the two can't get out of step.
bool PublicKeyOf(const QByteArray &privateKeyPem, QByteArray *publicKey, QString *error) {
    Pkey key = readPrivateKey(privateKeyPem, error);
    if (!key)
        return false;
    if (!rawPublicKey(key.get(), publicKey))
        return fail(error, QStringLiteral("the signing key has no public half"));
    return true;
}

bool SignBundle(const QByteArray &privateKeyPem, const QString &bundleDir, QString *error) {
    Pkey key = readPrivateKey(privateKeyPem, error);
    if (!key)
        return false;
    const QString manifestPath = bundleDir + QLatin1Char('/') + QLatin1String(kManifestPath);
    const QString signaturePath = bundleDir + QLatin1Char('/') + QLatin1String(kSignaturePath);
    // The signature folder is itself a manifest entry, so it must exist before the manifest is made.
    if (!QDir().mkpath(QFileInfo(manifestPath).path()))
        return fail(error, QStringLiteral("%1 can't be created").arg(QFileInfo(manifestPath).path()));
    QByteArray manifest;
    QString why;
    if (!BuildManifest(bundleDir, &manifest, &why))
        return fail(error, QStringLiteral("the bundle %1 %2").arg(bundleDir, why));
    MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    QByteArray signature;
    // Points into `manifest`, which must not be changed until both EVP_DigestSign() calls are
    // done.
    const auto *tbs = reinterpret_cast<const unsigned char *>(manifest.constData());
    // Ed25519 does its own hashing, so no digest is named and the whole manifest is passed in one
    // call. The first EVP_DigestSign() has no output buffer and only reports the length needed.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, tbs, size_t(manifest.size())) != 1)
        return fail(error, QStringLiteral("the manifest could not be signed"));
    signature.resize(qsizetype(len));
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &len, tbs,
                       size_t(manifest.size())) != 1)
        return fail(error, QStringLiteral("the manifest could not be signed"));
    signature.resize(qsizetype(len));
    // Writing these files doesn't make the signed manifest out of date: both are left out of it,
    // and the line of their folder holds no size or time. If the second write fails, the new
    // manifest lacks its matching signature and the bundle won't verify.
    return writeFile(manifestPath, manifest, error) && writeFile(signaturePath, signature, error);
}

// First checks the signature over the stored manifest, then builds a fresh manifest from the disk
// and compares the two. *error is a phrase without a subject, such as "lacks Contents/a", which
// callers put after the name of the bundle.
bool VerifyBundle(const QByteArray &publicKey, const QString &bundleDir, QString *error) {
    struct stat st;
    if (::lstat(native(bundleDir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("is missing"));
    QByteArray signed_, signature;
    mode_t manifestMode = 0, signatureMode = 0;
    if (!readSignatureFile(bundleDir + QLatin1Char('/') + QLatin1String(kManifestPath), kMaxManifestBytes,
                           &signed_, &manifestMode) ||
        !readSignatureFile(bundleDir + QLatin1Char('/') + QLatin1String(kSignaturePath),
                           kEd25519SignatureBytes, &signature, &signatureMode))
        return fail(error, QStringLiteral("carries no signature"));
    // The signature doesn't cover the modes of these two files, so they are compared with the
    // fixed mode here.
    const struct {
        const char *path;
        mode_t mode;
    } signatureFiles[] = {{kManifestPath, manifestMode}, {kSignaturePath, signatureMode}};
    for (const auto &f : signatureFiles)
        if (f.mode != kSignatureFileMode)
            return fail(error, QStringLiteral("has %1 with mode %2, not %3")
                                   .arg(QLatin1String(f.path), QLatin1String(modeText(f.mode)),
                                        QLatin1String(modeText(kSignatureFileMode))));
    // A key of any other length, including the empty result of a failed DecodePublicKey(), ends
    // the check with a failure and is never treated as "nothing to check".
    if (publicKey.size() != kEd25519KeyBytes)
        return fail(error, QStringLiteral("can't be checked: no publisher key is set"));

    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                         size_t(publicKey.size())));
    MdCtx ctx(EVP_MD_CTX_new());
    // OpenSSL reports a wrong signature as 0 and other errors possibly as negative values, so only
    // exactly 1 counts as valid. The length test comes before the signature is used.
    const bool valid =
        key && ctx && signature.size() == kEd25519SignatureBytes &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()),
                         reinterpret_cast<const unsigned char *>(signed_.constData()),
                         size_t(signed_.size())) == 1;
    // The lines of the stored manifest are not looked at until this point, after its signature has
    // been accepted.
    if (!valid || !signed_.startsWith(kManifestHeader))
        return fail(error, QStringLiteral("has a signature that was not made with the publisher's key"));

    QByteArray actual;
    if (!BuildManifest(bundleDir, &actual, error))
        return false;
    // Equality of the whole text alone decides success. Everything below only looks for a
    // difference to name in the message, and each path through it returns false.
    if (actual == signed_)
        return true;
    const QMap<QByteArray, QByteArray> want = linesByPath(signed_), have = linesByPath(actual);
    for (auto it = want.begin(); it != want.end(); ++it) {
        const QString path = shownPath(it.key());
        if (!have.contains(it.key()))
            return fail(error, QStringLiteral("lacks %1").arg(path));
        if (have.value(it.key()) != it.value())
            return fail(error, QStringLiteral("has %1 changed since it was signed").arg(path));
    }
    // Missing and changed entries are reported before additional ones, so an extra file is named
    // only when all signed entries match.
    for (auto it = have.begin(); it != have.end(); ++it)
        if (!want.contains(it.key()))
            return fail(error, QStringLiteral("holds %1, which was not signed").arg(shownPath(it.key())));
    // Reached when the lines agree path by path but the texts still differ, for example in the
    // order of the lines.
    return fail(error, QStringLiteral("does not match its signed manifest"));
}

// A 32-byte key gives 44 characters, the last of them a padding "=".
QString EncodePublicKey(const QByteArray &publicKey) {
    return QString::fromLatin1(publicKey.toBase64());
}

QByteArray DecodePublicKey(const QString &text) {
    // Surrounding blanks, such as the newline at the end of a key file, are dropped first. Any
    // other character outside the Base64 alphabet is an error and isn't skipped, so a damaged key
    // can't decode to a different one unnoticed for that reason.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Valid Base64 of the wrong length is refused as well. The caller sees an empty array in both
    // cases.
    if (!decoded || decoded.decoded.size() != kEd25519KeyBytes)
        return QByteArray();
    return decoded.decoded;
}

} // namespace kupdate
