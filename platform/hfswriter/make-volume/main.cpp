// make-volume: writes an HFS Plus volume image with N files in a realistic tree, straight from a
// description (no host files), for the rebuild engine's benchmark; and damages one the way the
// benchmark wants.
//
//   make-volume IMAGE --files N [--folders M] [--size BYTES] [--journaled] [--case-sensitive]
//               [--block-size B] [--name NAME] [--seed S] [--content text|zero]
//   make-volume IMAGE --zero-catalog-index-nodes
//
// The tree: top-level folders with sub-folders two and three levels down; files spread over every
// folder unevenly, named as files tend to be ("IMG_0042.JPG", "Report 2011-03 (final).docx",
// "Übersicht.pdf"), with sizes from a few bytes to some MiB (most small). With --content zero
// the files' blocks are allocated but never written, so the image stays sparse; with text
// (the default) each file holds a short line naming it, padded with the same line.
#include "HfsWriter.h"
#include "VolumeReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace hfswriter;

void say(const QString &line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int usage() {
    std::fputs(
        "usage: make-volume IMAGE --files N [--folders M] [--size BYTES] [--journaled] [--case-sensitive]\n"
        "                   [--block-size B] [--name NAME] [--seed S] [--content text|zero]\n"
        "       make-volume IMAGE --zero-catalog-index-nodes\n",
        stderr);
    return 2;
}

class Generated : public DataSource {
  public:
    explicit Generated(const Tree &t) : m_tree(t) {}
    bool read(uint32_t index, uint64_t offset, char *buf, size_t len, QString *) override {
        const QByteArray line =
            QStringLiteral("%1 (item %2)\n").arg(m_tree.items[index].name).arg(index).toUtf8();
        const size_t n = size_t(line.size());
        size_t done = 0;
        for (size_t from = size_t(offset % n); done < len; from = 0) {
            const size_t take = std::min(n - from, len - done);
            std::memcpy(buf + done, line.constData() + from, take);
            done += take;
        }
        return true;
    }

  private:
    const Tree &m_tree;
};

class Zeros : public DataSource {
  public:
    bool read(uint32_t, uint64_t, char *buf, size_t len, QString *) override {
        std::memset(buf, 0, len);
        return true;
    }
    bool zeroFilled(uint32_t) const override { return true; }
};

// Names as files and folders tend to have them.
QString fileName(QRandomGenerator &rng, uint32_t n) {
    static const char *const stems[] = {"IMG_%1.JPG", "Report %1",     "notes-%1",          "Invoice %1",
                                        "track%1",    "Übersicht %1",  "résumé %1",         "Screen Shot %1",
                                        "data_%1",    "資料%1",        "Budget %1 (final)", "README %1",
                                        "libfoo.%1",  "Backup %1 copy"};
    static const char *const exts[] = {".txt", ".pdf", ".docx", ".png", ".mp3", ".plist",
                                       ".h",   ".cpp", ".xml",  "",     ".zip", ".numbers"};
    QString name =
        QString::fromUtf8(stems[rng.bounded(int(std::size(stems)))]).arg(n, 4, 10, QLatin1Char('0'));
    if (!name.contains(QLatin1Char('.')))
        name += QLatin1String(exts[rng.bounded(int(std::size(exts)))]);
    return name;
}

QString folderName(QRandomGenerator &rng, uint32_t n) {
    static const char *const stems[] = {"Projects", "Photos", "Archive",       "Music",
                                        "Clients",  "2011",   "Library",       "Downloads",
                                        "Mail",     "Source", "Übersetzungen", "Temp"};
    return QString::fromUtf8(stems[rng.bounded(int(std::size(stems)))]) + QStringLiteral(" %1").arg(n);
}

// Most files are small: three in five under 4 KiB, three in ten up to 64 KiB, the rest up to
// 8 MiB (about 100 KiB a file on average).
uint64_t fileSize(QRandomGenerator &rng) {
    const int pick = rng.bounded(100);
    if (pick < 60)
        return rng.bounded(4096) + 1;
    if (pick < 90)
        return 4096 + rng.bounded(60 * 1024);
    if (pick < 99)
        return 65536 + rng.bounded(960 * 1024);
    return (1 << 20) + rng.bounded(7 << 20);
}

int zeroIndexNodes(const QString &image) {
    const VolumeTarget target{image, 0, 0};
    VolumeReader r;
    QString error;
    if (!r.open(target, &error)) {
        std::fprintf(stderr, "make-volume: %s\n", qPrintable(error));
        return 1;
    }
    hfs::BTHeaderRec hdr{};
    if (!r.treeHeader(hfs::kHFSCatalogFileID, &hdr)) {
        std::fputs("make-volume: the catalog has no sound header node\n", stderr);
        return 1;
    }
    const hfs::ExtentList fork = r.specialFork(hfs::kHFSCatalogFileID);
    VolumeFile out;
    if (!out.open(target, true, &error)) {
        std::fprintf(stderr, "make-volume: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<char> node(hdr.nodeSize), zeros(hdr.nodeSize, 0);
    uint32_t zeroed = 0;
    for (uint32_t n = 1; n < hdr.totalNodes; ++n) {
        if (!r.readFork(fork, uint64_t(n) * hdr.nodeSize, node.data(), hdr.nodeSize))
            return 1;
        if (int8_t(node[8]) != hfs::kBTIndexNode || hfs::be16(node.data() + 10) == 0)
            continue;
        // The node's place on the volume (a node lies inside one extent: whole nodes per block run).
        uint64_t at = uint64_t(n) * hdr.nodeSize, pos = 0;
        for (const auto &e : fork) {
            const uint64_t bytes = uint64_t(e.blockCount) * r.blockSize();
            if (at < bytes) {
                pos = uint64_t(e.startBlock) * r.blockSize() + at;
                break;
            }
            at -= bytes;
        }
        if (!out.write(pos, zeros.data(), hdr.nodeSize)) {
            std::fputs("make-volume: write failed\n", stderr);
            return 1;
        }
        ++zeroed;
    }
    out.sync();
    say(QStringLiteral("zeroed %1 catalog index nodes of %2").arg(zeroed).arg(hdr.totalNodes));
    return 0;
}

constexpr uint64_t kMaxItems = 20000000;

int refuse(const QString &why) {
    std::fprintf(stderr, "make-volume: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString image = args.takeFirst();
    if (args == QStringList{QStringLiteral("--zero-catalog-index-nodes")})
        return zeroIndexNodes(image);

    uint64_t files = 0, folders = 0, size = 0, seed = 1;
    bool zeroContent = false;
    FormatOptions format;
    format.volumeName = QStringLiteral("Bench");
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--journaled"))
            format.journaled = true;
        else if (a == QLatin1String("--case-sensitive"))
            format.caseSensitive = true;
        else if (!hasValue)
            return usage();
        else if (a == QLatin1String("--files"))
            files = args[++i].toULongLong();
        else if (a == QLatin1String("--folders"))
            folders = args[++i].toULongLong();
        else if (a == QLatin1String("--size"))
            size = args[++i].toULongLong();
        else if (a == QLatin1String("--block-size"))
            format.blockSize = args[++i].toUInt();
        else if (a == QLatin1String("--name"))
            format.volumeName = args[++i];
        else if (a == QLatin1String("--seed"))
            seed = args[++i].toULongLong();
        else if (a == QLatin1String("--content"))
            zeroContent = args[++i] == QLatin1String("zero");
        else
            return usage();
    }
    if (files == 0)
        return usage();
    if (folders == 0)
        folders = std::max<uint64_t>(1, files / 100);
    // The whole tree is described in memory first: counts past the largest benchmark by far are
    // refused rather than run out of memory; a block size must be one a volume can have.
    if (files > kMaxItems || folders > kMaxItems)
        return refuse(QStringLiteral("at most %1 files and %1 folders").arg(kMaxItems));
    if (format.blockSize < 512 || format.blockSize > 65536 || (format.blockSize & (format.blockSize - 1)))
        return refuse(QStringLiteral("the block size %1 is not a power of two from 512 to 65536").arg(format.blockSize));

    QElapsedTimer timer;
    timer.start();
    QRandomGenerator rng{quint32(seed)};
    Tree tree;
    tree.items.reserve(size_t(files + folders + 1));
    TreeItem root;
    root.kind = TreeItem::Folder;
    root.mode = 0755;
    tree.items.push_back(root);
    const uint32_t now = hfsNow();
    auto add = [&](TreeItem::Kind kind, uint32_t parent, const QString &name) {
        TreeItem it;
        it.kind = kind;
        it.parent = parent;
        it.name = name;
        it.uid = rng.bounded(10) ? 501 : 0;
        it.gid = it.uid ? 20 : 0;
        it.mode = kind == TreeItem::Folder ? 0755 : (rng.bounded(20) ? 0644 : 0755);
        it.modifyDate = now - rng.bounded(100000000);
        it.createDate = it.modifyDate - rng.bounded(1000000);
        it.changeDate = it.accessDate = it.modifyDate;
        tree.items.push_back(it);
        return uint32_t(tree.items.size() - 1);
    };
    // Folders: a tenth at the top, the rest below a random earlier folder, at most four deep.
    std::vector<uint32_t> folderItems{0};
    std::vector<uint8_t> depth{0};
    for (uint64_t f = 0; f < folders; ++f) {
        uint32_t parent = 0;
        uint8_t d = 1;
        if (f >= std::max<uint64_t>(1, folders / 10)) {
            const size_t pick = 1 + rng.bounded(uint32_t(folderItems.size() - 1));
            if (depth[pick] < 4) {
                parent = folderItems[pick];
                d = uint8_t(depth[pick] + 1);
            }
        }
        folderItems.push_back(add(TreeItem::Folder, parent, folderName(rng, uint32_t(f))));
        depth.push_back(d);
    }
    // Files: every folder gets some, a few folders many.
    uint64_t dataBytes = 0;
    for (uint64_t n = 0; n < files; ++n) {
        const uint32_t pick = rng.bounded(8)
                                  ? rng.bounded(uint32_t(folderItems.size()))
                                  : rng.bounded(uint32_t(std::min<size_t>(folderItems.size(), 16)));
        const uint32_t item = add(TreeItem::File, folderItems[pick], fileName(rng, uint32_t(n)));
        tree.items[item].size = fileSize(rng);
        dataBytes += (tree.items[item].size + format.blockSize - 1) / format.blockSize * format.blockSize;
    }
    // Items must follow their parents: folders come first, so they do.
    if (size == 0)
        size = (dataBytes + (files + folders) * 1024) * 5 / 4 + (64 << 20);
    size = size / 4096 * 4096;

    QFile f(image);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(qint64(size))) {
        std::fprintf(stderr, "make-volume: %s: %s\n", qPrintable(image), qPrintable(f.errorString()));
        return 1;
    }
    f.close();
    const qint64 described = timer.restart();
    WriteOptions options;
    options.targetZeroed = true;
    Generated text(tree);
    Zeros zeros;
    QString error;
    WriteResult result;
    if (!writeVolume({QFileInfo(image).absoluteFilePath(), 0, size}, format, tree,
                     zeroContent ? static_cast<DataSource *>(&zeros) : &text, options, &error, &result)) {
        std::fprintf(stderr, "make-volume: %s\n", qPrintable(error));
        return 1;
    }
    const uint32_t nodeSize =
        format.catalogNodeSize ? format.catalogNodeSize : (format.journaled ? 8192 : 4096);
    say(QStringLiteral("volume %1: %2 bytes, %3 files, %4 folders, catalog %5 bytes, described in %6 s, "
                       "written in %7 s")
            .arg(image)
            .arg(size)
            .arg(result.fileCount)
            .arg(result.folderCount)
            .arg(uint64_t(result.catalogNodes) * nodeSize)
            .arg(double(described) / 1000.0, 0, 'f', 2)
            .arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2));
    return 0;
}
