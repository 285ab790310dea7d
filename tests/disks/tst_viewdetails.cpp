// The More Details sheet: loads the diskutil info output unwrapped and inert, keeps the last
// text when the file is gone, and its close button removes the file.
#include <QtTest>

#include "DiskTools.h"
#include "HostRoot.h"
#include "ProcessState.h"
#include "SafeTempDir.h"
#include "ViewDetails.h"

class TestViewDetails : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { strDestinationPath.clear(); }
    void form();
    void loadAndClose();
    void opensOnItsWindowWithCloseButton();

private:
    void writeTmpFile(const QByteArray &text);
    QTemporaryDir m_root;
};

void TestViewDetails::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_root.isValid());
    qputenv("KESTRUNE_HOST_ROOT", m_root.path().toUtf8());
    strDestinationPath = kplatform::hostPath(QStringLiteral("/var/tmp/.KZTTemp/"));
    QVERIFY(kplatform::ensureSafeTempDir(strDestinationPath));
}

void TestViewDetails::writeTmpFile(const QByteArray &text)
{
    QFile f(KztTempFile(QStringLiteral("TmpFile")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

void TestViewDetails::form()
{
    QWidget owner;
    ViewDetails sheet(&owner);
    QCOMPARE(sheet.objectName(), QStringLiteral("DetailsDlg"));
    QCOMPARE(sheet.size(), QSize(850, 600));
    QCOMPARE(sheet.windowTitle(), QStringLiteral("Volume Details")); // a window of its own here, not a sheet
    QCOMPARE(sheet.minimumSize(), QSize(850, 600));
    QCOMPARE(sheet.maximumSize(), QSize(850, 600));
    QVERIFY(sheet.windowFlags().testFlag(Qt::Sheet));
    QCOMPARE(sheet.windowModality(), Qt::WindowModal);
    QVERIFY(qAbs(sheet.windowOpacity() - 0.87) < 0.01);
    QCOMPARE(sheet.ui.textBrowser->geometry(), QRect(0, 27, 848, 574));
    QCOMPARE(sheet.ui.textBrowser->lineWrapMode(), QTextEdit::NoWrap);
    QCOMPARE(sheet.ui.btn_Close->toolTip(), QStringLiteral("Close"));
    QVERIFY(sheet.ui.btn_Close->isFlat());
    QCOMPARE(sheet.ui.line->geometry(), QRect(0, 24, 850, 3));
    QCOMPARE(sheet.palette().color(QPalette::Active, QPalette::Base), QColor(Qt::black));
    QCOMPARE(sheet.palette().color(QPalette::Active, QPalette::Text), QColor(Qt::white));
    QCOMPARE(sheet.ui.line->palette().color(QPalette::Active, QPalette::Window), QColor(58, 58, 58));
}

void TestViewDetails::loadAndClose()
{
    QWidget owner;
    owner.show();
    ViewDetails sheet(&owner);
    const QByteArray first = "   Device Identifier:        disk1s2\n   Volume Name:              "
        + QByteArray(300, 'L') + "\n";
    writeTmpFile(first);
    sheet.ShowDetailsFile(false);
    QVERIFY(sheet.isVisible());
    QCOMPARE(sheet.ui.textBrowser->toPlainText(), QString::fromLatin1(first));
    QCOMPARE(sheet.ui.textBrowser->textInteractionFlags(), Qt::NoTextInteraction);
    QCOMPARE(sheet.ui.textBrowser->font().family(), QStringLiteral("Andale Mono"));
    QVERIFY(QFile::exists(KztTempFile(QStringLiteral("TmpFile")))); // the permissions window keeps it

    // The close button removes the file and hides the sheet.
    sheet.ui.btn_Close->click();
    QVERIFY(!sheet.isVisible());
    QVERIFY(!QFile::exists(KztTempFile(QStringLiteral("TmpFile"))));

    // Without a file the sheet shows the previous text again.
    sheet.ShowDetailsFile(true);
    QCOMPARE(sheet.ui.textBrowser->toPlainText(), QString::fromLatin1(first));

    // The repair window removes the file right after loading it.
    writeTmpFile("   Device Identifier:        disk2s3\n");
    sheet.ShowDetailsFile(true);
    QCOMPARE(sheet.ui.textBrowser->toPlainText(), QStringLiteral("   Device Identifier:        disk2s3\n"));
    QVERIFY(!QFile::exists(KztTempFile(QStringLiteral("TmpFile"))));
    sheet.close();
}

void TestViewDetails::opensOnItsWindowWithCloseButton()
{
    // The sheet opens at the top of its window, centred across it, and is shown again there
    // after the window has moved.
    QWidget owner;
    owner.setGeometry(200, 150, 889, 611);
    owner.show();
    ViewDetails sheet(&owner);
    for (const QPoint at : {QPoint(200, 150), QPoint(40, 300)}) {
        owner.move(at);
        sheet.ShowDetailsFile(false);
        QCOMPARE(sheet.geometry().top(), owner.geometry().top());
        QVERIFY(qAbs(sheet.geometry().center().x() - owner.geometry().center().x()) <= 1);
        sheet.hide();
    }

    // Its close button has its pictures, so it is seen on the black title strip.
    for (const char *image : {":/images/img_Close.png", ":/images/img_ClosePress.png"})
        QVERIFY2(!QImage(QString::fromLatin1(image)).isNull(), image);
    sheet.ShowDetailsFile(false);
    const QImage shot = sheet.grab().toImage();
    const QPoint mid = sheet.ui.btn_Close->geometry().center();
    QVERIFY(qGray(shot.pixel(mid + QPoint(-3, 0))) > 100 || qGray(shot.pixel(mid + QPoint(0, -5))) > 100);

    // The title stands whole in its label.
    QLabel *title = sheet.ui.label;
    QVERIFY2(title->sizeHint().height() <= title->height(),
             qPrintable(QStringLiteral("%1 > %2").arg(title->sizeHint().height()).arg(title->height())));
}

QTEST_MAIN(TestViewDetails)
#include "tst_viewdetails.moc"
