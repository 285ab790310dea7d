// Draws a volume row of the module windows' lists: the display name keeps its line breaks (a long
// name stands one word a line), without the empty line that ends it, and the row grows to hold
// every line.
#pragma once

#include <QFontMetrics>
#include <QStyledItemDelegate>

class VolumeRowDelegate : public QStyledItemDelegate
{
public:
    // `padding`: pixels added to the height of the name's lines.
    explicit VolumeRowDelegate(QObject *parent, int padding) : QStyledItemDelegate(parent), m_padding(padding) {}

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The view shows line breaks as line separators.
        while (option->text.endsWith(QChar::LineSeparator) || option->text.endsWith(QLatin1Char('\n')))
            option->text.chop(1);
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const int lines = int(opt.text.count(QChar::LineSeparator) + opt.text.count(QLatin1Char('\n'))) + 1;
        const QSize base = QStyledItemDelegate::sizeHint(option, index);
        return QSize(base.width(), qMax(32, lines * QFontMetrics(opt.font).lineSpacing() + m_padding));
    }

private:
    int m_padding;
};
