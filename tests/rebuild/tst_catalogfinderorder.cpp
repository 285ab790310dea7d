// Finder order of names: case- and width-insensitive, literal, digits one by one, and total.
#include "FinderOrder.h"

#include <QtTest>

class TestFinderOrder : public QObject {
    Q_OBJECT

  private slots:
    void order_data();
    void order();
    void totalAndLiteral();
};

void TestFinderOrder::order_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("case folded, then forced") << QStringList{"b", "B", "a"} << QStringList{"a", "B", "b"};
    QTest::newRow("full width beside half width") << QStringList{"b", QString(QChar(0xFF21)), "c", "a"}
                                                  << QStringList{"a", QString(QChar(0xFF21)), "b", "c"};
    QTest::newRow("digits one by one")
        << QStringList{"File2", "File10", "File1"} << QStringList{"File1", "File10", "File2"};
    QTest::newRow("one name") << QStringList{"x"} << QStringList{"x"};
    QTest::newRow("same name twice") << QStringList{"Zz", "Zz"} << QStringList{"Zz", "Zz"};
    QTest::newRow("empty") << QStringList{} << QStringList{};
}

void TestFinderOrder::order() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, sorted);
    QCOMPARE(SortedString_Using_UCASorting(names), sorted);
}

// Precomposed and decomposed forms are two names; only identical names compare as the same, and
// the order doesn't depend on the input order.
void TestFinderOrder::totalAndLiteral() {
    const QString pre = QString(QChar(0x00E9));
    const QString dec = QString("e") + QChar(0x0301);
    QVERIFY(finderSortWithLocale(pre, dec) != 0);
    QCOMPARE(finderSortWithLocale(pre, dec), -finderSortWithLocale(dec, pre));
    QCOMPARE(finderSortWithLocale("abc", "abc"), 0);
    QVERIFY(finderSortWithLocale("ABC", "abc") != 0);
    const QStringList a = SortedString_Using_UCASorting({pre, dec, "E", "e", "f"});
    const QStringList b = SortedString_Using_UCASorting({"f", "e", "E", dec, pre});
    QCOMPARE(a, b);
    QCOMPARE(a.size(), 5);
}

QTEST_GUILESS_MAIN(TestFinderOrder)
#include "tst_catalogfinderorder.moc"
