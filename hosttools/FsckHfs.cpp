// The stand-in fsck_hfs: -q (quick check), -n / -fn (verify without writing), -y / -fy (repair
// what can be proved right), on a device node or an image file.
#include "HostTool.h"

#include "HfsCheck.h"
#include "HostRoot.h"
#include "VerifyOutput.h"

#include <QFile>
#include <QFileInfo>

namespace hosttool {

// Turns the last non-option argument into a byte range in a backing file or image, runs one of
// four kinds of pass over it, then prints that pass's text and returns its exit code. A quick
// check wins over a repair request, and a repair that volumeTarget refuses falls back to a check.
// Bad arguments and unknown devices return 8 before anything is read for checking.
int fsckHfsMain(const QStringList &args)
{
    bool quick = false, repair = false;
    QString device;
    for (const QString &a : args) {
        // Letters may be bundled, so "-fy" asks for a repair; with "-qy" both flags are set and
        // the quick branch below is taken.
        if (a.startsWith(QLatin1Char('-'))) {
            quick = quick || a.contains(QLatin1Char('q'));
            repair = repair || a.contains(QLatin1Char('y'));
        } else {
            device = a;
        }
    }
    if (device.isEmpty()) {
        err(QStringLiteral("usage: fsck_hfs [-b [size] B [path] c [size] e [mode] ESdfgx m [mode] p qruy] special-device\n"));
        return 8;
    }
    hfscheck::VolumeLocation loc;
    Target t;
    // A volume the writers refuse (see volumeTarget) is checked, never repaired.
    bool writable = true;
    QString why;
    if (resolveTarget(device, &t) && t.isVolume()) {
        hfswriter::VolumeTarget target;
        // Just the verdict and the reason are used. The range handed to the checker stays that of
        // the whole target, so a wrapped volume is checked from its wrapper's start.
        writable = volumeTarget(t, &target, &why);
        loc.path = QFile::encodeName(t.backing).toStdString();
        loc.offset = t.offset;
        loc.length = t.length;
    } else if (!device.startsWith(QLatin1String("/dev/")) && QFileInfo(kplatform::hostPath(device)).isFile()) {
        loc.path = QFile::encodeName(kplatform::hostPath(device)).toStdString();
    } else if (QFileInfo(device).isFile()) {
        loc.path = QFile::encodeName(device).toStdString();
    } else {
        err(QStringLiteral("fsck_hfs: %1: No such file or directory\n").arg(device));
        return 8;
    }
    hfscheck::ToolOutput o;
    if (quick) {
        o = hfscheck::fsckQuickOutput(hfscheck::checkVolume(loc, true));
    } else if (repair && writable) {
        const hfscheck::RepairOutcome r = hfscheck::repairVolumeWithLog(loc);
        o = hfscheck::fsckVerifyOutput(hfscheck::rawDevicePath(device.toStdString()), r.after);
    } else if (repair) {
        o = hfscheck::fsckVerifyOutput(hfscheck::rawDevicePath(device.toStdString()), hfscheck::checkVolume(loc));
        // The reason for not writing is told when the check returns a nonzero code; with 0 there
        // was nothing to refuse.
        if (o.exitCode != 0)
            err(QStringLiteral("fsck_hfs: %1: %2; nothing was written\n").arg(device, why));
    } else {
        o = hfscheck::fsckVerifyOutput(hfscheck::rawDevicePath(device.toStdString()), hfscheck::checkVolume(loc));
    }
    out(QString::fromStdString(o.text));
    return o.exitCode;
}

} // namespace hosttool
