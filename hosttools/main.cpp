// kestrune-hosttool: the stand-ins for the system's disk tools in one program, acting by the name
// it is started under (diskutil, fsck_hfs, sw_vers, pdisk, gpt, fdisk, hdiutil, newfs_hfs). Started as
// kestrune-hosttool itself, its first argument names the tool.
#include "HostTool.h"

#include <QFileInfo>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QString tool = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    if (tool == QLatin1String("kestrune-hosttool")) {
        if (args.isEmpty()) {
            std::fprintf(stderr, "usage: kestrune-hosttool TOOL [arguments...]\n");
            return 2;
        }
        tool = args.takeFirst();
    }
    int rc = 127;
    if (tool == QLatin1String("diskutil"))
        rc = hosttool::diskutilMain(args);
    else if (tool == QLatin1String("fsck_hfs"))
        rc = hosttool::fsckHfsMain(args);
    else if (tool == QLatin1String("sw_vers"))
        rc = hosttool::swVersMain(args);
    else if (tool == QLatin1String("pdisk"))
        rc = hosttool::pdiskMain(args);
    else if (tool == QLatin1String("gpt"))
        rc = hosttool::gptMain(args);
    else if (tool == QLatin1String("fdisk"))
        rc = hosttool::fdiskMain(args);
    else if (tool == QLatin1String("hdiutil"))
        rc = hosttool::hdiutilMain(args);
    else if (tool == QLatin1String("newfs_hfs"))
        rc = hosttool::newfsHfsMain(args);
    else
        std::fprintf(stderr, "kestrune-hosttool: unknown tool %s\n", qPrintable(tool));
    std::fflush(stdout);
    return rc;
}
