// Starting the system's tools by name and capturing their output as the callers ask.
#include "ToolRunner.h"

#include "HostRoot.h"
#include "SafeTempDir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>

namespace kplatform {

namespace {

QByteArray filterLines(const QByteArray &data, const QString &key)
{
    if (key.isEmpty())
        return data;
    const QByteArray k = key.toUtf8();
    QByteArray out;
    const QList<QByteArray> lines = data.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const bool last = i == lines.size() - 1;
        if (last && lines[i].isEmpty())
            break;
        if (lines[i].contains(k)) {
            out += lines[i];
            out += '\n';
        }
    }
    return out;
}

} // namespace

ToolResult ToolRunner::run(const QString &program, const QStringList &args, const QString &outputFile,
                           CaptureMode mode, const QString &keyFilter, int timeoutMs)
{
    ToolResult result;
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    switch (mode) {
    case CaptureMode::AppendStdout:
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        break;
    case CaptureMode::ReplaceStdoutAndStderr:
    case CaptureMode::AppendStdoutAndStderr:
        proc.setProcessChannelMode(QProcess::MergedChannels);
        break;
    case CaptureMode::EchoToStdout:
        std::fflush(stdout);
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        break;
    case CaptureMode::Discard:
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        break;
    }
    proc.setStandardInputFile(QProcess::nullDevice());

    {
        QMutexLocker lock(&m_mutex);
        if (m_stopRequested.exchange(false)) {
            result.stopped = true;
            return result;
        }
        m_process = &proc;
        m_running = true;
    }
    proc.start();
    result.started = proc.waitForStarted(-1);
    if (result.started) {
        QMutexLocker lock(&m_mutex);
        m_pid = proc.processId();
    }
    if (result.started) {
        QElapsedTimer timer;
        timer.start();
        bool cutShort = false;
        while (!proc.waitForFinished(100)) {
            if (proc.state() == QProcess::NotRunning)
                break;
            if (m_stopRequested.load() || (timeoutMs >= 0 && timer.elapsed() > timeoutMs)) {
                cutShort = true;
                result.stopped = m_stopRequested.load();
                proc.terminate();
                if (!proc.waitForFinished(2000)) {
                    proc.kill();
                    proc.waitForFinished(-1);
                }
                break;
            }
        }
        result.finished = !cutShort && proc.state() == QProcess::NotRunning && proc.exitStatus() == QProcess::NormalExit;
        result.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_process = nullptr;
        m_pid = 0;
        m_running = false;
        m_stopRequested = false;
    }
    if (!result.started)
        return result;

    if (mode == CaptureMode::EchoToStdout || mode == CaptureMode::Discard)
        return result;
    result.output = filterLines(proc.readAllStandardOutput(), keyFilter);
    if (outputFile.isEmpty())
        return result;
    QFile f(hostPath(outputFile));
    const QIODevice::OpenMode om = mode == CaptureMode::ReplaceStdoutAndStderr
                                       ? QIODevice::WriteOnly | QIODevice::Truncate
                                       : QIODevice::WriteOnly | QIODevice::Append;
    if (openFileNoFollow(f, om)) {
        f.write(result.output);
        f.close();
    }
    return result;
}

void ToolRunner::stop()
{
    QMutexLocker lock(&m_mutex);
    if (m_process)
        m_stopRequested = true;
}

qint64 ToolRunner::processId() const
{
    QMutexLocker lock(&m_mutex);
    return m_pid;
}

bool ToolRunner::stopProcess(qint64 pid)
{
    QMutexLocker lock(&m_mutex);
    if (!m_process || pid <= 0 || m_pid != pid)
        return false;
    m_stopRequested = true;
    return true;
}

ToolResult runTool(const QString &program, const QStringList &args, const QString &outputFile, CaptureMode mode,
                   const QString &keyFilter, int timeoutMs)
{
    ToolRunner runner;
    return runner.run(program, args, outputFile, mode, keyFilter, timeoutMs);
}

void echoCommandLine(const QString &program, const QStringList &args)
{
    QStringList all{program};
    all += args;
    const QByteArray line = all.join(QLatin1Char(' ')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace kplatform
