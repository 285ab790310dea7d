/*
 * Prepares the text and size of list rows that show volume names, and leaves the painting to Qt's
 * styled delegate. VolumeRowText breaks a name into lines; initStyleOption later cuts a row's text
 * down to the lines that fit and puts them in the style option. ShownLinesOf and sizeHint both go
 * through initStyleOption, so the lines reported and the lines measured come from the same place
 * as the lines painted.
 */
#include "VolumeRowDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QStyle>

namespace {

// Accepts both kinds of line break, as VolumeRowText writes '\n' and the base delegate hands over
// line separators. An empty text still gives one empty line.
QStringList rowLines(QString text)
{
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

} // namespace

QString VolumeRowDelegate::VolumeRowText(const QString &name)
{
    if (name.size() <= 19)
        return name + QLatin1Char('\n');
    // "Old Backup Disk Number Two" has 26 characters, so it becomes five one-word lines;
    // ShownLines then shows "Old", "Backup" and "Disk Number Two".
    QString text;
    for (const QString &word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        text += word + QLatin1Char('\n');
    return text + QLatin1Char('\n');
}

QStringList VolumeRowDelegate::ShownLines(const QString &rowText, const QFont &font, int width)
{
    const QStringList lines = rowLines(rowText);
    QStringList shown = lines.mid(0, kMaxLines);
    if (lines.size() > kMaxLines)
        shown.last() = lines.mid(kMaxLines - 1).join(QLatin1Char(' ')); // elided below
    if (width > 0) {
        const QFontMetrics fm(font);
        for (QString &line : shown)
            line = fm.elidedText(line, Qt::ElideRight, width);
    }
    return shown;
}

void VolumeRowDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    int width = 0;
    if (option->rect.isValid()) {
        const QWidget *widget = option->widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        width = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget).width() - 2 * margin;
    }
    // The view shows line breaks as line separators.
    option->text = ShownLines(option->text, option->font, width).join(QChar::LineSeparator);
}

QStringList VolumeRowDelegate::ShownLinesOf(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    return opt.text.split(QChar::LineSeparator);
}

QSize VolumeRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // Eliding never changes the number of lines, so this count holds even when the option has no
    // valid rectangle.
    const int lines = int(opt.text.count(QChar::LineSeparator)) + 1;
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // A row is never wider than the list: its lines are elided to the list's width instead.
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        size.setWidth(qMin(size.width(), view->viewport()->width()));
    size.setHeight(qMax(32, lines * QFontMetrics(opt.font).lineSpacing() + m_padding));
    return size;
}
