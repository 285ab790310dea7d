// Resources of the repair workflow and the bootable image widget it opens.
#include "RepairLinks.h"

#include "RepairStyle.h"

#include "QCreateBootable.h"

static void initRepairQrc()
{
    Q_INIT_RESOURCE(repair);
}

void RepairInitResources()
{
    static bool done = false;
    if (!done) {
        initRepairQrc();
        RegisterFontSubstitutes();
        done = true;
    }
}

void RepairOpenBootableWidget(QWidget *parent)
{
    auto *widget = new QCreateBootable(parent);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    widget->show();
}
