// Reading the image script tables (the format is described in BootScript.h).
#include "BootScript.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

static void initBootableContents() {
    Q_INIT_RESOURCE(bootablecontents);
}

namespace bootscript {

namespace {

const QStringList kPlaceholders = {QStringLiteral("{image}"),     QStringLiteral("{name}"),
                                   QStringLiteral("{root}"),      QStringLiteral("{common}"),
                                   QStringLiteral("{version}"),   QStringLiteral("{bundle}"),
                                   QStringLiteral("{bundlename}")};

// The single argument of a directive: quotes kept off, blanks inside them kept.
bool directiveText(const QString &rest, QString *text) {
    const QStringList parts = QProcess::splitCommand(rest);
    if (parts.size() != 1)
        return false;
    *text = parts.first();
    return true;
}

bool usesImage(const QStringList &args) {
    for (const QString &a : args)
        if (a.contains(QLatin1String("{root}")))
            return true;
    return false;
}

} // namespace

bool parseScript(const QString &text, Script *script, QString *error) {
    Script s;
    QString prefix;
    bool translate = true;
    bool sawCreate = false, sawAttach = false;
    int lineNo = 0;
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(lineNo).arg(why);
        return false;
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        lineNo = i + 1;
        QString line = lines[i];
        while (line.endsWith(QLatin1String(" \\")) && i + 1 < lines.size()) {
            line.chop(1);
            line += lines[++i].trimmed();
        }
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;

        if (!trimmed.contains(QLatin1Char('|'))) {
            const QString word = trimmed.section(QLatin1Char(' '), 0, 0);
            const QString rest = trimmed.section(QLatin1Char(' '), 1);
            QString value;
            if (!directiveText(rest, &value))
                return fail(QStringLiteral("\"%1\" needs one text").arg(word));
            if (word == QLatin1String("reserved"))
                s.reservedFolder = value;
            else if (word == QLatin1String("prefix") || word == QLatin1String("plainprefix")) {
                prefix = value;
                translate = word == QLatin1String("prefix");
            } else
                return fail(QStringLiteral("unknown line \"%1\"").arg(trimmed));
            continue;
        }

        const QStringList columns = line.split(QLatin1Char('|'));
        if (columns.size() < 2 || columns.size() > 3)
            return fail(QStringLiteral("a step has the columns PROGRESS | COMMAND | FLAGS"));
        Step step;
        step.line = lineNo;
        step.prefix = prefix;
        step.translatePrefix = translate;
        const QString progress = columns[0].trimmed();
        if (!progress.isEmpty()) {
            step.hasProgress = true;
            if (progress != QLatin1String("*") && !directiveText(progress, &step.progress))
                return fail(QStringLiteral("the progress column holds one text"));
        }
        const QStringList command = QProcess::splitCommand(columns[1].trimmed());
        if (command.isEmpty())
            return fail(QStringLiteral("a step without a command"));
        step.tool = command.first();
        step.args = command.mid(1);
        for (const QString &a : command) {
            static const QRegularExpression re(QStringLiteral("\\{[a-z]+\\}"));
            for (auto it = re.globalMatch(a); it.hasNext();) {
                const QString p = it.next().captured();
                if (!kPlaceholders.contains(p))
                    return fail(QStringLiteral("unknown placeholder %1").arg(p));
            }
        }
        const QStringList flags = columns.value(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &f : flags) {
            if (f == QLatin1String("nostop"))
                step.stopTest = false;
            else if (f == QLatin1String("texttest"))
                step.textTest = true;
            else if (f == QLatin1String("trace"))
                step.trace = true;
            else if (f == QLatin1String("create"))
                step.create = step.essential = true;
            else if (f == QLatin1String("attach"))
                step.attach = step.essential = true;
            else if (f == QLatin1String("append"))
                step.append = true;
            else if (f == QLatin1String("essential"))
                step.essential = true;
            else if (f == QLatin1String("ppc"))
                step.host = Step::Host::PowerPc;
            else if (f == QLatin1String("intel"))
                step.host = Step::Host::Intel;
            else if (f == QLatin1String("passwd"))
                step.form = Step::Form::Passwd;
            else if (f == QLatin1String("dirdb"))
                step.form = Step::Form::DirectoryDatabase;
            else if (f == QLatin1String("empty"))
                step.form = Step::Form::EmptyFolder;
            else
                return fail(QStringLiteral("unknown flag \"%1\"").arg(f));
        }
        if (step.append && !step.attach)
            return fail(QStringLiteral("append goes with the attach"));
        if (step.textTest && !step.hasProgress)
            return fail(QStringLiteral("a text test needs a progress text"));
        if (step.form != Step::Form::Copy) {
            const QStringList operands = step.args.filter(QRegularExpression(QStringLiteral("^[^-]")));
            if ((step.tool != QLatin1String("ditto") && step.tool != QLatin1String("cp")) ||
                operands.size() != 2)
                return fail(QStringLiteral("passwd, dirdb and empty go with a ditto or cp of one source"));
        }
        if (step.tool == QLatin1String("@emptyfile") && step.args.size() != 1)
            return fail(QStringLiteral("@emptyfile takes one path"));
        if (step.tool.startsWith(QLatin1Char('@')) && step.tool != QLatin1String("@emptyfile"))
            return fail(QStringLiteral("unknown action %1").arg(step.tool));
        if (step.create) {
            if (sawCreate || sawAttach)
                return fail(QStringLiteral("one create, before the attach"));
            sawCreate = true;
        }
        if (step.attach) {
            if (sawAttach || !sawCreate)
                return fail(QStringLiteral("one attach, after the create"));
            sawAttach = true;
        } else if (!sawAttach && usesImage(step.args)) {
            return fail(QStringLiteral("the image root is known only after the attach"));
        }
        s.steps.append(step);
    }
    lineNo = lines.size();
    if (s.reservedFolder.isEmpty())
        return fail(QStringLiteral("no \"reserved\" line"));
    if (!sawCreate || !sawAttach)
        return fail(QStringLiteral("a script creates and attaches its image"));
    *script = s;
    return true;
}

QStringList scriptVersions() {
    return {QStringLiteral("10.4"), QStringLiteral("10.5"), QStringLiteral("10.6"),
            QStringLiteral("10.7"), QStringLiteral("10.8"), QStringLiteral("10.9")};
}

namespace {
QMutex s_overrideMutex;
QHash<QString, QString> s_overrides;
} // namespace

void setScriptOverride(const QString &version, const QString &text) {
    QMutexLocker lock(&s_overrideMutex);
    if (text.isEmpty())
        s_overrides.remove(version);
    else
        s_overrides.insert(version, text);
}

bool loadScript(const QString &version, Script *script, QString *error) {
    QString text;
    {
        QMutexLocker lock(&s_overrideMutex);
        text = s_overrides.value(version);
    }
    if (text.isEmpty()) {
        initBootableContents();
        QFile f(QStringLiteral(":/bootable/contents/%1.steps").arg(version));
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("there is no image script for Mac OS X %1").arg(version);
            return false;
        }
        text = QString::fromUtf8(f.readAll());
    }
    QString why;
    if (!parseScript(text, script, &why)) {
        if (error)
            *error = QStringLiteral("the image script for Mac OS X %1, %2").arg(version, why);
        return false;
    }
    script->version = version;
    return true;
}

QString shellCommandLine(const QString &tool, const QStringList &args) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    QStringList parts;
    for (const QString &a : QStringList{tool} + args) {
        if (plain.match(a).hasMatch())
            parts << a;
        else
            parts << QLatin1Char('\'') + QString(a).replace(QLatin1Char('\''), QLatin1String("'\\''")) +
                         QLatin1Char('\'');
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace bootscript
