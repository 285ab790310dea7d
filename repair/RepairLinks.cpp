// Resources of the repair workflow and the bootable image widget it opens.
#include "RepairLinks.h"

#include "RepairStyle.h"


#if __has_include("QCreateBootable.h")
#include "QCreateBootable.h"
#define KESTRUNE_HAVE_BOOTABLE 1
#endif

#include <QMessageBox>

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
#ifdef KESTRUNE_HAVE_BOOTABLE
    auto *widget = new QCreateBootable(parent);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    widget->show();
#else
    QMessageBox::information(parent, QString(), QObject::tr("Creating a bootable disk image is not available in this build."));
#endif
}
