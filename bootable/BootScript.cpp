// Reading the image script tables (the format is described in BootScript.h).
#include "BootScript.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

// Stands outside the namespaces because Q_INIT_RESOURCE declares a function and can't be used
// inside one.
static void initBootableContents() {
    Q_INIT_RESOURCE(bootablecontents);
}

namespace bootscript {

namespace {

// The names a table may use. The parser refuses others, but the values come from the map given to
// expandPlaceholders, so a new name is needed in both places.
const QStringList kPlaceholders = {QStringLiteral("{image}"),     QStringLiteral("{name}"),
                                   QStringLiteral("{root}"),      QStringLiteral("{common}"),
                                   QStringLiteral("{version}"),   QStringLiteral("{bundle}"),
                                   QStringLiteral("{bundlename}")};

// The single argument of a directive: quotes kept off, blanks inside them kept.
bool directiveText(const QString &rest, QString *text) {
    // "My Folder" in quotes is one part and accepted; without the quotes it is two and refused, as
    // is an empty text.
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

namespace {

// The state of one parse, carried through the tables it includes.
struct Parse {
    // Steps flagged for other versions are checked but not kept.
    QString version;
    Script script;
    // The prefix in force, copied into each step that follows. An included table shares this
    // state, so a prefix it sets stays in force after the include.
    QString prefix;
    bool translate = true;
    bool sawCreate = false;
    bool sawAttach = false;
    QStringList including; // the included tables being read, innermost last
};

bool readIncluded(const QString &name, QString *text) {
    initBootableContents();
    QFile f(QStringLiteral(":/bootable/contents/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *text = QString::fromUtf8(f.readAll());
    return true;
}

// Accepts "10.4" but not "10.4.11", which would be reported as an unknown flag.
bool isVersion(const QString &word) {
    static const QRegularExpression re(QStringLiteral("^10\\.[0-9]+$"));
    return re.match(word).hasMatch();
}

// Reads one table into `p`, calling itself for includes. A line without '|' is a directive that
// changes the state for later lines; a line with one is a step. The first error ends the parse.
bool parseLines(const QString &text, const QString &file, Parse &p, QString *error) {
    int lineNo = 0;
    auto fail = [&](const QString &why) {
        // Only an empty *error is filled, so the message from inside an included table survives
        // when the including table fails in turn.
        if (error && error->isEmpty())
            *error = (file.isEmpty() ? QString() : file + QLatin1Char(' ')) +
                     QStringLiteral("line %1: %2").arg(lineNo).arg(why);
        return false;
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // Set before continuation lines are joined, so a step reports the line it starts on.
        lineNo = i + 1;
        QString line = lines[i];
        while (line.endsWith(QLatin1String(" \\")) && i + 1 < lines.size()) {
            // Removes only the backslash; the blank before it stays and separates the next line's
            // text. Joining comes before the comment test, so a comment ending in " \" takes the
            // next line with it.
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
                p.script.reservedFolder = value;
            else if (word == QLatin1String("prefix") || word == QLatin1String("plainprefix")) {
                p.prefix = value;
                p.translate = word == QLatin1String("prefix");
            } else if (word == QLatin1String("include")) {
                QString included;
                // `including` holds the tables now being read. Refusing one already in it, or a
                // fifth level, bounds the recursion.
                if (p.including.contains(value) || p.including.size() >= 4)
                    return fail(QStringLiteral("%1 includes itself").arg(value));
                // A name with a slash is refused, so an include names a table directly in the
                // contents folder.
                if (value.contains(QLatin1Char('/')) || !readIncluded(value, &included))
                    return fail(QStringLiteral("there is no table %1 to include").arg(value));
                p.including.append(value);
                const bool ok = parseLines(included, value, p, error);
                // Taken off again after reading, so the same table may be included twice in a row,
                // just not within itself.
                p.including.removeLast();
                if (!ok)
                    return fail(QStringLiteral("in the included table"));
            } else
                return fail(QStringLiteral("unknown line \"%1\"").arg(trimmed));
            continue;
        }

        // The split ignores quotes, so a command can't contain a '|' of its own.
        const QStringList columns = line.split(QLatin1Char('|'));
        if (columns.size() < 2 || columns.size() > 3)
            return fail(QStringLiteral("a step has the columns PROGRESS | COMMAND | FLAGS"));
        Step step;
        step.file = file;
        step.line = lineNo;
        step.prefix = p.prefix;
        step.translatePrefix = p.translate;
        const QString progress = columns[0].trimmed();
        // An empty column leaves hasProgress unset. "*" sets it but gives no text, so
        // step.progress keeps its default.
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
        // Looks at the tool and its arguments, so a misspelt name fails at parse time. Only
        // lower-case letters in braces count as a placeholder; other text in braces passes as it
        // is.
        for (const QString &a : command) {
            static const QRegularExpression re(QStringLiteral("\\{[a-z]+\\}"));
            for (auto it = re.globalMatch(a); it.hasNext();) {
                const QString ph = it.next().captured();
                if (!kPlaceholders.contains(ph))
                    return fail(QStringLiteral("unknown placeholder %1").arg(ph));
            }
        }
        QStringList versions;
        // columns.value(2) is an empty string when the third column is absent, which gives no
        // flags.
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
            else if (isVersion(f))
                versions << f;
            else
                return fail(QStringLiteral("unknown flag \"%1\"").arg(f));
        }
        // These checks come before the version filter, so a mistake in a line for one version
        // makes the table fail for every version.
        if (step.append && !step.attach)
            return fail(QStringLiteral("append goes with the attach"));
        if (step.textTest && !step.hasProgress)
            return fail(QStringLiteral("a text test needs a progress text"));
        if (step.form != Step::Form::Copy) {
            // Operands are the arguments that don't begin with '-': "ditto --rsrc a b" has two, a
            // source and a destination. The passwd form allows more than one source, the other
            // forms exactly one.
            const QStringList operands = step.args.filter(QRegularExpression(QStringLiteral("^[^-]")));
            const bool copy = step.tool == QLatin1String("ditto") || step.tool == QLatin1String("cp");
            if (!copy || operands.size() < 2 || (step.form != Step::Form::Passwd && operands.size() != 2))
                return fail(step.form == Step::Form::Passwd
                                ? QStringLiteral("passwd goes with a ditto or cp")
                                : QStringLiteral("dirdb and empty go with a ditto or cp of one source"));
        }
        if (step.tool == QLatin1String("@emptyfile") && step.args.size() != 1)
            return fail(QStringLiteral("@emptyfile takes one path"));
        if (step.tool.startsWith(QLatin1Char('@')) && step.tool != QLatin1String("@emptyfile"))
            return fail(QStringLiteral("unknown action %1").arg(step.tool));
        // A step without version flags belongs to all versions. Create and attach are counted only
        // after this, so a table may hold one create for 10.4 and another for 10.5.
        if (!versions.isEmpty() && !versions.contains(p.version))
            continue; // another version's command
        if (step.create) {
            if (p.sawCreate || p.sawAttach)
                return fail(QStringLiteral("one create, before the attach"));
            p.sawCreate = true;
        }
        if (step.attach) {
            if (p.sawAttach || !p.sawCreate)
                return fail(QStringLiteral("one attach, after the create"));
            p.sawAttach = true;
        } else if (!p.sawAttach && usesImage(step.args)) {
            // Applies to steps before the attach; the attach step itself takes the branch above
            // and isn't tested for {root}.
            return fail(QStringLiteral("the image root is known only after the attach"));
        }
        p.script.steps.append(step);
    }
    return true;
}

} // namespace

// Parses a whole script and then checks what only its end can show. *script is assigned only on
// success.
bool parseScript(const QString &text, Script *script, QString *error, const QString &version) {
    Parse p;
    p.version = version;
    if (error)
        error->clear();
    if (!parseLines(text, QString(), p, error))
        return false;
    const int lines = int(text.count(QLatin1Char('\n'))) + 1;
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(lines).arg(why);
        return false;
    };
    if (p.script.reservedFolder.isEmpty())
        return fail(QStringLiteral("no \"reserved\" line"));
    if (!p.sawCreate || !p.sawAttach)
        return fail(QStringLiteral("a script creates and attaches its image"));
    *script = p.script;
    return true;
}

QStringList scriptVersions() {
    return {QStringLiteral("10.4"), QStringLiteral("10.5"), QStringLiteral("10.6"),
            QStringLiteral("10.7"), QStringLiteral("10.8"), QStringLiteral("10.9")};
}

namespace {
// Guards s_overrides, which setScriptOverride changes and loadScript reads.
QMutex s_overrideMutex;
QHash<QString, QString> s_overrides;
} // namespace

// An empty text removes the override, so loadScript goes back to the built-in table.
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
        // The lock covers only the copying of the text; reading the resource and parsing run
        // without it.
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
    // Collected apart from *error, so that the version can be put in front and a null `error` is
    // still allowed.
    QString why;
    if (!parseScript(text, script, &why, version)) {
        if (error)
            *error = QStringLiteral("the image script for Mac OS X %1, %2").arg(version, why);
        return false;
    }
    // Set after the parse, because parseScript replaces the whole object.
    script->version = version;
    return true;
}

// One pass from left to right. Inserted values are not scanned again, so a {name} whose value
// contains "{root}" keeps that text literally.
QString expandPlaceholders(const QString &arg, const QHash<QString, QString> &values) {
    QString out;
    out.reserve(arg.size());
    int at = 0;
    while (at < arg.size()) {
        const int open = arg.indexOf(QLatin1Char('{'), at);
        const int close = open < 0 ? -1 : arg.indexOf(QLatin1Char('}'), open);
        // No complete pair of braces is left, so the rest is copied unchanged.
        if (close < 0) {
            out += QStringView(arg).mid(at);
            break;
        }
        out += QStringView(arg).mid(at, open - at);
        const auto it = values.constFind(arg.mid(open, close - open + 1));
        // Copies just the brace of an unknown name and goes on behind it. In "{x{name}" the first
        // try looks up the whole text and fails; the second finds {name}.
        if (it == values.constEnd()) {
            out += QLatin1Char('{');
            at = open + 1;
        } else {
            out += it.value();
            at = close + 1;
        }
    }
    return out;
}

// Single-quotes arguments that hold other than the plain characters. A quote inside closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument doesn't
// match the pattern and becomes '', so it isn't lost.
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
