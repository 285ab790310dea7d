// The stand-ins for the system's file tools on system paths: cp, mv, mkdir, rm, chmod, chown,
// chgrp and ditto, with the options the image scripts, the permissions jobs and the installer use
// and the system's meaning of each. Every path argument is resolved under the host root; one that
// leaves it is refused (message, exit status 1) and nothing is done with it.
#include "HostTool.h"

#include "HostRoot.h"
#include "SystemFiles.h"
#include "SystemPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace hosttool {

using sysfiles::Errors;
using sysfiles::Kind;

namespace {

// BSD-style options: "-Rf" and "-R -f" alike, "--" ends them. Letters outside `known` are a usage
// error; those in `withValue` take the next argument.
struct Options {
    QString flags;
    QMap<QChar, QString> values;
    QStringList operands;
    QChar unknown;

    bool has(char c) const { return flags.contains(QLatin1Char(c)); }
    // The last of the letters of `group` that was given (cp's -H/-L/-P), or 0.
    QChar lastOf(const char *group) const {
        for (int i = flags.size() - 1; i >= 0; --i)
            if (QLatin1String(group).contains(flags[i]))
                return flags[i];
        return QChar();
    }
};

Options parseOptions(const QStringList &args, const char *known, const char *withValue = "") {
    Options o;
    int i = 0;
    for (; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--")) {
            ++i;
            break;
        }
        if (a.size() < 2 || !a.startsWith(QLatin1Char('-')))
            break;
        for (int k = 1; k < a.size(); ++k) {
            const QChar c = a[k];
            if (!QLatin1String(known).contains(c)) {
                o.unknown = c;
                return o;
            }
            o.flags += c;
            if (QLatin1String(withValue).contains(c)) {
                o.values[c] = k + 1 < a.size() ? a.mid(k + 1) : args.value(++i);
                break;
            }
        }
    }
    o.operands = args.mid(i);
    return o;
}

int usage(const char *text) {
    std::fprintf(stderr, "%s\n", text);
    return 64;
}

QString baseName(const QString &path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

bool resolve(const QString &arg, QString *host, Errors &errors, bool followLast = true) {
    QString error;
    if (!sysfiles::resolveArg(arg, host, &error, followLast)) {
        errors.add(error);
        return false;
    }
    return true;
}

// The last operand of cp and mv: resolved, and a folder when there are several sources.
bool resolveTarget(const QStringList &operands, Errors &errors, QString *target, bool *intoFolder) {
    if (!resolve(operands.last(), target, errors))
        return false;
    *intoFolder = sysfiles::kindOf(*target) == Kind::Folder;
    if (operands.size() > 2 && !*intoFolder) {
        errors.add(QStringLiteral("%1 is not a directory").arg(operands.last()));
        return false;
    }
    return true;
}

// The item a source becomes in the target folder: "." or ".." as a source's last name would
// name the folder itself or its parent, so the joined path is resolved (and checked) again.
bool resolveInto(const QString &folder, const QString &src, Errors &errors, QString *dest) {
    return resolve(folder + QLatin1Char('/') + baseName(src), dest, errors, false);
}

// A source of cp or ditto: resolved, and there.
bool resolveSource(const QString &src, bool followLast, Errors &errors, QString *source, Kind *kind) {
    if (!resolve(src, source, errors, followLast))
        return false;
    *kind = sysfiles::kindOf(*source);
    if (*kind == Kind::Missing) {
        errors.add(QStringLiteral("%1: No such file or directory").arg(src));
        return false;
    }
    return true;
}

} // namespace

// cp [-R] [-H | -L | -P] [-afip] source ... target
int cpMain(const QStringList &args) {
    Options o = parseOptions(args, "RrHLPafipnv");
    if (o.has('a'))
        o.flags += QStringLiteral("RpP"); // -a is -pPR
    if (!o.unknown.isNull() || o.operands.size() < 2)
        return usage("usage: cp [-R [-H | -L | -P]] [-fi | -n] [-apv] source_file target_file\n"
                     "       cp [-R [-H | -L | -P]] [-fi | -n] [-apv] source_file ... target_directory");
    Errors errors(QStringLiteral("cp"));
    const bool recursive = o.has('R') || o.has('r');
    sysfiles::CopyOptions copy;
    copy.preserve = o.has('p');
    copy.followLinks = recursive && o.lastOf("HLP") == QLatin1Char('L');

    QString target;
    bool intoFolder = false;
    if (!resolveTarget(o.operands, errors, &target, &intoFolder))
        return errors.exitStatus();
    const QStringList sources = o.operands.mid(0, o.operands.size() - 1);
    for (const QString &src : sources) {
        // Without -R (or with -H/-L) a link named as a source is followed; with -R it is copied as a link.
        const bool followSource = !recursive || o.lastOf("HLP") == QLatin1Char('H') || copy.followLinks;
        QString source;
        Kind kind = Kind::Missing;
        if (!resolveSource(src, followSource, errors, &source, &kind))
            continue;
        if (kind == Kind::Folder && !recursive) {
            errors.add(QStringLiteral("%1 is a directory (not copied).").arg(src));
            continue;
        }
        QString dest = target;
        // "dir/" copies the folder's contents, as the system's cp -R does.
        const bool contents = recursive && kind == Kind::Folder && src.endsWith(QLatin1Char('/'));
        if (intoFolder && !contents && !resolveInto(target, src, errors, &dest))
            continue;
        if (dest == source) {
            errors.add(QStringLiteral("%1 and %2 are identical (not copied).").arg(src, o.operands.last()));
            continue;
        }
        if (sysfiles::kindOf(QFileInfo(dest).path()) != Kind::Folder) {
            errors.add(QStringLiteral("%1: No such file or directory").arg(sysfiles::systemPath(dest)));
            continue;
        }
        sysfiles::copyItem(source, dest, copy, errors);
    }
    return errors.exitStatus();
}

// ditto [-v] [-V] [-rsrc | --rsrc | -norsrc | --norsrc] [-X] src ... dst
int dittoMain(const QStringList &args) {
    QStringList operands;
    for (const QString &a : args) {
        if (a.startsWith(QLatin1Char('-'))) {
            static const QStringList known = {"-v",          "-V",      "-X",       "-rsrc",
                                              "--rsrc",      "-norsrc", "--norsrc", "--extattr",
                                              "--noextattr", "--noqtn", "--noacl",  "--nocache"};
            if (!known.contains(a))
                return usage("usage: ditto [ <options> ] src [ ... src ] dst");
            continue;
        }
        operands << a;
    }
    if (operands.size() < 2)
        return usage("usage: ditto [ <options> ] src [ ... src ] dst");
    Errors errors(QStringLiteral("ditto"));
    QString target;
    if (!resolve(operands.last(), &target, errors))
        return errors.exitStatus();
    const QStringList sources = operands.mid(0, operands.size() - 1);
    if (sources.size() > 1 && sysfiles::kindOf(target) != Kind::Folder) {
        QString error;
        if (sysfiles::kindOf(target) != Kind::Missing ||
            !sysfiles::makeParents(target + QStringLiteral("/x"), &error)) {
            errors.add(QStringLiteral("%1: not a directory").arg(operands.last()));
            return errors.exitStatus();
        }
    }
    sysfiles::CopyOptions copy;
    for (const QString &src : sources) {
        QString source;
        Kind kind = Kind::Missing;
        if (!resolveSource(src, false, errors, &source, &kind))
            continue;
        // A folder's contents go into the destination folder; a file (or link) becomes the
        // destination, or goes into it when it is a folder already.
        QString dest = target;
        if (kind != Kind::Folder && sysfiles::kindOf(target) == Kind::Folder)
            dest = target + QLatin1Char('/') + baseName(src);
        QString error;
        if (!sysfiles::makeParents(dest, &error)) {
            errors.add(error);
            continue;
        }
        sysfiles::copyItem(source, dest, copy, errors);
    }
    return errors.exitStatus();
}

// mv [-f | -i | -n] source ... target
int mvMain(const QStringList &args) {
    const Options o = parseOptions(args, "finv");
    if (!o.unknown.isNull() || o.operands.size() < 2)
        return usage("usage: mv [-f | -i | -n] [-v] source target\n       mv [-f | -i | -n] [-v] source ... "
                     "directory");
    Errors errors(QStringLiteral("mv"));
    QString target;
    bool intoFolder = false;
    if (!resolveTarget(o.operands, errors, &target, &intoFolder))
        return errors.exitStatus();
    const QStringList sources = o.operands.mid(0, o.operands.size() - 1);
    for (const QString &src : sources) {
        QString source;
        if (!resolve(src, &source, errors, false))
            continue;
        if (sysfiles::kindOf(source) == Kind::Missing) {
            errors.add(
                QStringLiteral("rename %1 to %2: No such file or directory").arg(src, o.operands.last()));
            continue;
        }
        QString dest = target;
        if (intoFolder && !resolveInto(target, src, errors, &dest))
            continue;
        if (dest == source || dest.startsWith(source + QLatin1Char('/'))) {
            errors.add(
                QStringLiteral("rename %1 to %2: Invalid argument").arg(src, sysfiles::systemPath(dest)));
            continue;
        }
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(dest).constData()) == 0)
            continue;
        if (errno != EXDEV) {
            errors.add(
                QStringLiteral("rename %1 to %2: %3")
                    .arg(src, sysfiles::systemPath(dest), QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        // Across file systems: a copy that keeps everything, then the original goes.
        Errors copyErrors(QStringLiteral("mv"));
        if (sysfiles::kindOf(dest) != Kind::Missing && sysfiles::kindOf(dest) != Kind::Folder)
            sysfiles::removeItem(dest, false, copyErrors);
        sysfiles::copyItem(source, dest, sysfiles::CopyOptions(), copyErrors);
        if (copyErrors.any()) {
            errors.add(QStringLiteral("%1: not moved").arg(src));
            continue;
        }
        sysfiles::removeItem(source, true, errors);
    }
    return errors.exitStatus();
}

// mkdir [-pv] [-m mode] directory ...
int mkdirMain(const QStringList &args) {
    const Options o = parseOptions(args, "pvm", "m");
    if (!o.unknown.isNull() || o.operands.isEmpty())
        return usage("usage: mkdir [-pv] [-m mode] directory ...");
    Errors errors(QStringLiteral("mkdir"));
    sysfiles::ModeChange modeChange;
    const bool withMode = o.has('m');
    if (withMode && !modeChange.parse(o.values.value(QLatin1Char('m')))) {
        errors.add(QStringLiteral("invalid file mode: %1").arg(o.values.value(QLatin1Char('m'))));
        return errors.exitStatus();
    }
    for (const QString &dir : o.operands) {
        QString host;
        if (!resolve(dir, &host, errors))
            continue;
        const Kind kind = sysfiles::kindOf(host);
        if (kind != Kind::Missing) {
            if (!(o.has('p') && kind == Kind::Folder))
                errors.add(QStringLiteral("%1: File exists").arg(dir));
            continue;
        }
        QString error;
        if (o.has('p') && !sysfiles::makeParents(host, &error)) {
            errors.add(error);
            continue;
        }
        if (::mkdir(QFile::encodeName(host).constData(), 0777) != 0) {
            errors.add(QStringLiteral("%1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        if (withMode)
            ::chmod(QFile::encodeName(host).constData(), modeChange.apply(0777, true));
    }
    return errors.exitStatus();
}

// rm [-f | -i] [-dRrv] file ...
int rmMain(const QStringList &args) {
    const Options o = parseOptions(args, "fidRrPv");
    if (!o.unknown.isNull() || (o.operands.isEmpty() && !o.has('f')))
        return usage("usage: rm [-f | -i] [-dPRrvW] file ...");
    Errors errors(QStringLiteral("rm"));
    const bool recursive = o.has('R') || o.has('r');
    for (const QString &path : o.operands) {
        QString host;
        if (!resolve(path, &host, errors, false))
            continue;
        QString rootHost;
        sysfiles::resolveArg(QStringLiteral("/"), &rootHost, nullptr);
        if (host == rootHost || baseName(path) == QLatin1String(".") ||
            baseName(path) == QLatin1String("..")) {
            errors.add(QStringLiteral("\"%1\" may not be removed").arg(path));
            continue;
        }
        if (sysfiles::kindOf(host) == Kind::Missing) {
            if (!o.has('f'))
                errors.add(QStringLiteral("%1: No such file or directory").arg(path));
            continue;
        }
        sysfiles::removeItem(host, recursive, errors);
    }
    return errors.exitStatus();
}

// chmod [-fhv] [-R [-H | -L | -P]] mode file ...
int chmodMain(const QStringList &args) {
    const Options o = parseOptions(args, "fhvRHLP");
    if (!o.unknown.isNull() || o.operands.size() < 2)
        return usage("usage: chmod [-fhv] [-R [-H | -L | -P]] mode file ...");
    Errors errors(QStringLiteral("chmod"));
    sysfiles::ModeChange change;
    if (!change.parse(o.operands.first())) {
        errors.add(QStringLiteral("Invalid file mode: %1").arg(o.operands.first()));
        return errors.exitStatus();
    }
    for (const QString &path : o.operands.mid(1)) {
        QString host;
        if (!resolve(path, &host, errors, !o.has('h')))
            continue;
        // -f keeps quiet about files that can't be changed, never about a refused path.
        Errors ignored(QStringLiteral("chmod"), true);
        sysfiles::changeMode(host, change, o.has('R'), o.has('f') ? ignored : errors);
    }
    return errors.exitStatus();
}

namespace {

// chown and chgrp: `spec` is "owner[:group]" for chown, "group" for chgrp.
int ownerTool(const QString &tool, const QStringList &args, bool groupOnly) {
    const Options o = parseOptions(args, "fhvRHLPnx");
    if (!o.unknown.isNull() || o.operands.size() < 2) {
        return groupOnly ? usage("usage: chgrp [-fhv] [-R [-H | -L | -P]] group file ...")
                         : usage("usage: chown [-fhv] [-R [-H | -L | -P]] owner[:group] file ...");
    }
    Errors errors(tool);
    int64_t uid = -1, gid = -1;
    const QString spec = o.operands.first();
    QString user = groupOnly ? QString() : spec.section(QRegularExpression(QStringLiteral("[:.]")), 0, 0);
    QString group = groupOnly ? spec
                              : (spec.contains(QRegularExpression(QStringLiteral("[:.]")))
                                     ? spec.section(QRegularExpression(QStringLiteral("[:.]")), 1)
                                     : QString());
    uint32_t id = 0;
    if (!user.isEmpty()) {
        if (!kplatform::systemUserId(user, &id)) {
            errors.add(QStringLiteral("%1: illegal user name").arg(user));
            return errors.exitStatus();
        }
        uid = id;
    }
    if (!group.isEmpty()) {
        if (!kplatform::systemGroupId(group, &id)) {
            errors.add(QStringLiteral("%1: illegal group name").arg(group));
            return errors.exitStatus();
        }
        gid = id;
    }
    const bool recursive = o.has('R');
    // A link named on the command line is followed unless -h, or -R without -H/-L.
    const bool followTop = !o.has('h') && (!recursive || o.lastOf("HLP") == QLatin1Char('H') ||
                                           o.lastOf("HLP") == QLatin1Char('L'));
    for (const QString &path : o.operands.mid(1)) {
        QString host;
        if (!resolve(path, &host, errors, followTop))
            continue;
        Errors ignored(tool, true);
        Errors &report = o.has('f') ? ignored : errors;
        if (sysfiles::kindOf(host) == Kind::Missing) {
            report.add(QStringLiteral("%1: No such file or directory").arg(path));
            continue;
        }
        sysfiles::changeOwner(host, uid, gid, recursive, report);
    }
    return errors.exitStatus();
}

} // namespace

int chownMain(const QStringList &args) {
    return ownerTool(QStringLiteral("chown"), args, false);
}

int chgrpMain(const QStringList &args) {
    return ownerTool(QStringLiteral("chgrp"), args, true);
}

} // namespace hosttool
