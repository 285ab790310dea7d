/*
 * Shifts a sheet to the middle of its owner's width by half the width difference, keeping its
 * size.
 */
#include "Sheet.h"

#include <QWidget>

void PlaceSheet(QWidget *sheet) {
    QWidget *parent = sheet->parentWidget();
    if (!parent)
        return;
    const QRect owner = parent->window()->geometry();
    const QSize size = sheet->size();
    sheet->setGeometry(QRect(QPoint(owner.x() + (owner.width() - size.width()) / 2, owner.y()), size));
}
