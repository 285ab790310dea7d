// The work files of a new tree, written node by node as the B-tree builder makes them: the whole
// tree (".CatalogBTree", ".ExtentBTree", ".AttributesBTree": node k at byte k x node size) and,
// for the catalog and extents trees, their leaves alone (".CatalogRebuild", ".ExtentRebuild").
// No image of the whole tree is held in memory. Each file is written under a temporary name and
// put in place once the tree is whole, so that a tree that can't be built leaves the files as they
// were.
#include "EngineContext.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace catalogengine {

namespace {

// Writes gathered into runs of up to 1 MiB where they follow each other.
class BufferedFile {
  public:
    explicit BufferedFile(const QString &path) : m_path(path) {
        if (!path.isEmpty())
            m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        m_buf.reserve(kRun);
    }
    ~BufferedFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    bool write(quint64 at, const char *bytes, size_t n) {
        if (!m_buf.empty() && (at != m_at + m_buf.size() || m_buf.size() + n > kRun))
            flush();
        if (m_buf.empty())
            m_at = at;
        m_buf.insert(m_buf.end(), bytes, bytes + n);
        return m_ok;
    }
    bool close() {
        flush();
        const bool ok = m_ok && m_fd >= 0 && ::close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }

  private:
    static constexpr size_t kRun = 1 << 20;
    void flush() {
        size_t done = 0;
        while (m_ok && done < m_buf.size()) {
            const ssize_t w = ::pwrite(m_fd, m_buf.data() + done, m_buf.size() - done, off_t(m_at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                m_ok = false;
            else
                done += size_t(w);
        }
        m_buf.clear();
    }
    QString m_path;
    int m_fd = -1;
    bool m_ok = true;
    quint64 m_at = 0;
    std::vector<char> m_buf;
};

class FileSink : public btree::NodeSink {
  public:
    FileSink(BufferedFile &tree, BufferedFile *leaves) : m_tree(tree), m_leaves(leaves) {}
    bool put(uint32_t index, const char *node, uint32_t n) override {
        bool ok = m_tree.write(quint64(index) * n, node, n);
        // The leaves are nodes 1 to L, made before any other.
        if (m_leaves && int8_t(node[8]) == hfs::kBTLeafNode && index > 0)
            ok = m_leaves->write(quint64(index - 1) * n, node, n) && ok;
        failed = failed || !ok;
        return ok;
    }
    bool failed = false;

  private:
    BufferedFile &m_tree;
    BufferedFile *m_leaves;
};

QString partPath(const QString &path) {
    return path + QStringLiteral(".part");
}

} // namespace

TreeWrite writeTree(const btree::TreeSpec &spec, const QString &treePath, const QString &leafPath,
                    const std::function<void(btree::TreeBuilder &)> &feed, btree::TreeInfo *info, QString *error) {
    TreeWrite result = TreeWrite::IoFailed;
    {
        BufferedFile tree(partPath(treePath));
        BufferedFile leaves(leafPath.isEmpty() ? QString() : partPath(leafPath));
        if (tree.isOpen() && (leafPath.isEmpty() || leaves.isOpen())) {
            FileSink sink(tree, leafPath.isEmpty() ? nullptr : &leaves);
            btree::TreeBuilder builder(spec, sink);
            feed(builder);
            const bool built = builder.finish(info);
            const bool closed = tree.close() && (leafPath.isEmpty() || leaves.close());
            if (!built && !sink.failed) {
                if (error)
                    *error = builder.error();
                result = TreeWrite::BuildFailed;
            } else if (built && closed) {
                result = TreeWrite::Written;
            }
        }
    }
    if (result == TreeWrite::Written &&
        (::rename(QFile::encodeName(partPath(treePath)).constData(), QFile::encodeName(treePath).constData()) != 0 ||
         (!leafPath.isEmpty() && ::rename(QFile::encodeName(partPath(leafPath)).constData(),
                                          QFile::encodeName(leafPath).constData()) != 0)))
        result = TreeWrite::IoFailed;
    QFile::remove(partPath(treePath));
    if (!leafPath.isEmpty())
        QFile::remove(partPath(leafPath));
    return result;
}

} // namespace catalogengine
