// Draws a volume row of the module windows' lists. The display name keeps its line breaks (a long
// name stands one word a line), without the empty line that ends it; a row shows at most
// kMaxLines lines, the last one holding the rest of the name elided, every line elided to the
// row's width, and it is never wider than the list, so no name needs scrolling sideways. The
// lists give each row the whole name as its tool tip.
#pragma once

#include <QStringList>
#include <QStyledItemDelegate>

class VolumeRowDelegate : public QStyledItemDelegate
{
public:
    static constexpr int kMaxLines = 3;

    // `padding`: pixels added to the height of the name's lines.
    explicit VolumeRowDelegate(QObject *parent, int padding) : QStyledItemDelegate(parent), m_padding(padding) {}

    // The text of a list row for a volume name: a name of up to 19 characters followed by one
    // line break; a longer one split at blanks, each word followed by a line break, and one more.
    static QString VolumeRowText(const QString &name);

    // The lines a row shows of a row text within `width` pixels of `font` (no width: the lines
    // are only bounded in number).
    static QStringList ShownLines(const QString &rowText, const QFont &font, int width);

    // The lines the row of `index` shows in `option.rect` (for checks of what a list draws).
    QStringList ShownLinesOf(const QStyleOptionViewItem &option, const QModelIndex &index) const;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    int m_padding;
};
