// The work files of a new tree, written node by node as the B-tree builder makes them: the whole
// tree (".CatalogBTree", ".ExtentBTree", ".AttributesBTree": node k at byte k x node size) and,
// for the catalog and extents trees, their leaves alone (".CatalogRebuild", ".ExtentRebuild").
// No image of the whole tree is held in memory, nor passes through the page cache (WorkFile.h).
// Each file is written under a temporary name and put in place once the tree is whole, so that a
// tree that can't be built leaves the files as they were.
#include "EngineContext.h"
#include "WorkFile.h"

#include <QFile>
#include <cstdio>

namespace catalogengine {

namespace {

class FileSink : public btree::NodeSink {
  public:
    FileSink(WorkFileWriter &tree, WorkFileWriter *leaves) : m_tree(tree), m_leaves(leaves) {}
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
    WorkFileWriter &m_tree;
    WorkFileWriter *m_leaves;
};

QString partPath(const QString &path) {
    return path + QStringLiteral(".part");
}

} // namespace

TreeWrite writeTree(const btree::TreeSpec &spec, const QString &treePath, const QString &leafPath,
                    const std::function<void(btree::TreeBuilder &)> &feed, btree::TreeInfo *info, QString *error) {
    TreeWrite result = TreeWrite::IoFailed;
    {
        WorkFileWriter tree(partPath(treePath));
        WorkFileWriter leaves(leafPath.isEmpty() ? QString() : partPath(leafPath));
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
