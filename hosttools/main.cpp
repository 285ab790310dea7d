// kestrune-hosttool: the stand-ins for the system's tools in one program, acting by the name it is
// started under: the disk tools (diskutil, fsck_hfs, sw_vers, pdisk, gpt, fdisk, hdiutil,
// newfs_hfs) and the tools that act on system paths (cp, ditto, mv, mkdir, rm, chmod, chown,
// chgrp, kextcache, bless, vsdbutil, osascript). Started as kestrune-hosttool itself, its first
// argument names the tool.
#include "HostTool.h"

#include <QFileInfo>
#include <QMap>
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
    static const QMap<QString, int (*)(const QStringList &)> tools = {
        {QStringLiteral("diskutil"), hosttool::diskutilMain},   {QStringLiteral("fsck_hfs"), hosttool::fsckHfsMain},
        {QStringLiteral("sw_vers"), hosttool::swVersMain},      {QStringLiteral("pdisk"), hosttool::pdiskMain},
        {QStringLiteral("gpt"), hosttool::gptMain},             {QStringLiteral("fdisk"), hosttool::fdiskMain},
        {QStringLiteral("hdiutil"), hosttool::hdiutilMain},     {QStringLiteral("cp"), hosttool::cpMain},
        {QStringLiteral("ditto"), hosttool::dittoMain},         {QStringLiteral("mv"), hosttool::mvMain},
        {QStringLiteral("mkdir"), hosttool::mkdirMain},         {QStringLiteral("rm"), hosttool::rmMain},
        {QStringLiteral("chmod"), hosttool::chmodMain},         {QStringLiteral("chown"), hosttool::chownMain},
        {QStringLiteral("chgrp"), hosttool::chgrpMain},         {QStringLiteral("kextcache"), hosttool::kextcacheMain},
        {QStringLiteral("bless"), hosttool::blessMain},         {QStringLiteral("vsdbutil"), hosttool::vsdbutilMain},
        {QStringLiteral("osascript"), hosttool::osascriptMain}, {QStringLiteral("newfs_hfs"), hosttool::newfsHfsMain},
    };
    int rc = 127;
    const auto run = tools.constFind(tool);
    if (run != tools.constEnd())
        rc = run.value()(args);
    else
        std::fprintf(stderr, "kestrune-hosttool: unknown tool %s\n", qPrintable(tool));
    std::fflush(stdout);
    return rc;
}
