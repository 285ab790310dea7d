// Resources of the repair workflow, the bootable image widget it opens, and the question that
// confirms abandoning a run.
#include "RepairLinks.h"

#include "RepairStyle.h"

#include "QCreateBootable.h"
#include "ShellFonts.h"
#include "Sheet.h"

#include <QApplication>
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
        InstallProgramFonts();
        done = true;
    }
}

void RepairOpenBootableWidget(QWidget *parent)
{
    auto *widget = new QCreateBootable(parent);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    // A sheet of the repair window: it blocks that window and opens at its top edge.
    widget->setWindowModality(Qt::WindowModal);
    PlaceSheet(widget);
    widget->show();
}

void HideOpenMessageBoxes()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w) && w->isVisible())
            w->hide();
}

bool AskAbortProcess(QWidget *parent)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QObject::tr("Process cannot be resumed from the current stage."));
    box.setInformativeText(QObject::tr("Do you want to abort the current process?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}
