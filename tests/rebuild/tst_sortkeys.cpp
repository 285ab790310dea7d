// The engine's pre-folded catalog keys must order every pair of keys exactly as the format's key
// comparison does, in both orders of a volume, and sort them so: the new catalog is sorted and its
// duplicate names found with them, and a single pair ordered otherwise gives a tree the system
// rejects.
#include "SortKeys.h"
#include "HfsFormat.h"

#include <QtTest>

class TestSortKeys : public QObject {
    Q_OBJECT

  private slots:
    void sameOrderAsKeyComparison_data();
    void sameOrderAsKeyComparison();
};

void TestSortKeys::sameOrderAsKeyComparison_data() {
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<bool>("setBackwards"); // the keys set last to first, not added in order
    QTest::newRow("case folding") << false << false;
    QTest::newRow("case sensitive") << true << false;
    QTest::newRow("case folding, set backwards") << false << true;
}

void TestSortKeys::sameOrderAsKeyComparison() {
    QFETCH(bool, caseSensitive);
    QFETCH(bool, setBackwards);
    // Names that tie or part only by case, by characters the folded order ignores, by a prefix,
    // by units past the first two, by the private folder's leading nulls, and outside ASCII.
    const std::u16string names[] = {u"",
                                    u"a",
                                    u"A",
                                    u"ab",
                                    u"aB",
                                    u"abc",
                                    u"abd",
                                    u"ABD",
                                    u"a\u200Cb",
                                    u"\u200C",
                                    u"\uFEFFab",
                                    std::u16string(4, u'\0') + u"HFS+ Private Data",
                                    std::u16string(1, u'\0'),
                                    u"\u00E9t\u00E9",
                                    u"\u00C9T\u00C9",
                                    u"\u0130",
                                    u"i",
                                    u"\uFF21",
                                    u"\uFF41",
                                    u"\U0001F600",
                                    u"\uFFFF",
                                    u"z"};
    const quint32 parents[] = {1, 2, 0x7FFFFFFF, 0xFFFFFFFF};
    struct Key {
        quint32 parent;
        const std::u16string *name;
    };
    std::vector<Key> all;
    catalogengine::SortKeys keys(caseSensitive);
    for (quint32 p : parents)
        for (const auto &n : names) {
            all.push_back({p, &n});
            if (!setBackwards)
                keys.add(p, n);
        }
    if (setBackwards) {
        keys.resize(all.size());
        for (size_t i = all.size(); i-- > 0;)
            keys.set(i, all[i].parent, *all[i].name);
    }
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (size_t a = 0; a < all.size(); ++a)
        for (size_t b = 0; b < all.size(); ++b) {
            const int want = hfs::compareCatalogKeys(
                all[a].parent, reinterpret_cast<const uint16_t *>(all[a].name->data()), all[a].name->size(),
                all[b].parent, reinterpret_cast<const uint16_t *>(all[b].name->data()), all[b].name->size(),
                caseSensitive);
            if (sign(keys.compare(a, b)) != sign(want))
                QFAIL(qPrintable(QStringLiteral("keys %1 and %2 ordered otherwise").arg(a).arg(b)));
        }
    // The sorted order: every key once, in key order, equal keys by the tie-breaker, each marked
    // when it equals the one before it.
    std::vector<bool> equal;
    const std::vector<quint32> order = keys.sortedIndices([](quint32 a, quint32 b) { return a > b; }, &equal);
    QCOMPARE(order.size(), all.size());
    QCOMPARE(equal.size(), all.size());
    std::vector<bool> seen(all.size());
    for (size_t k = 0; k < order.size(); ++k) {
        QVERIFY(!seen[order[k]]);
        seen[order[k]] = true;
        if (k > 0) {
            const int c = keys.compare(order[k - 1], order[k]);
            QVERIFY(c < 0 || (c == 0 && order[k - 1] > order[k]));
            QCOMPARE(bool(equal[k]), c == 0);
        }
    }
}

QTEST_GUILESS_MAIN(TestSortKeys)
#include "tst_sortkeys.moc"
