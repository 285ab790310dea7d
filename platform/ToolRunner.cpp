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

// Where a run's captured output goes: the output file, written as the output arrives (with a
// key, whole lines that hold it), and the copy kept for the caller. The file is opened (without
// following a link) at the first write, or at the end of a run that wrote nothing.
class OutputSink
{
public:
    OutputSink(const QString &file, CaptureMode mode, const QString &key)
        : m_path(file.isEmpty() ? QString() : hostPath(file)), m_replace(mode == CaptureMode::ReplaceStdoutAndStderr),
          m_key(key.toUtf8())
    {
    }

    // Without a key the bytes pass straight through; with one they are collected until a line end
    // arrives, since a read can stop in the middle of a line.
    void add(const QByteArray &data)
    {
        if (data.isEmpty())
            return;
        if (m_key.isEmpty()) {
            emitBytes(data);
            return;
        }
        m_pending += data;
        const int end = m_pending.lastIndexOf('\n');
        if (end < 0)
            return;
        QByteArray kept;
        // With "ab\ncd" pending, end is 2: "ab" is tested now and "cd" waits for the next data.
        for (const QByteArray &line : m_pending.left(end).split('\n'))
            if (line.contains(m_key))
                kept += line + '\n';
        m_pending.remove(0, end + 1);
        emitBytes(kept);
    }

    // The last line, even without its line end, and the file of a run that wrote nothing.
    void finish()
    {
        if (!m_key.isEmpty() && !m_pending.isEmpty() && m_pending.contains(m_key))
            emitBytes(m_pending + '\n');
        m_pending.clear();
        // Opening here creates the file even when nothing was written, and in replace mode empties
        // what an earlier run left.
        open();
    }

    QByteArray captured;

private:
    void emitBytes(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return;
        // The caller's copy grows even when there is no file or it can't be opened.
        captured += bytes;
        if (open()) {
            m_file.write(bytes);
            m_file.flush();
        }
    }

    bool open()
    {
        // A failed open is remembered, so it isn't tried again for each piece of output.
        if (m_path.isEmpty() || m_failed)
            return false;
        if (m_file.isOpen())
            return true;
        m_file.setFileName(m_path);
        const QIODevice::OpenMode om = m_replace ? QIODevice::WriteOnly | QIODevice::Truncate
                                                 : QIODevice::WriteOnly | QIODevice::Append;
        m_failed = !openFileNoFollow(m_file, om);
        return !m_failed;
    }

    QString m_path;
    bool m_replace;
    QByteArray m_key;
    QByteArray m_pending;
    QFile m_file;
    bool m_failed = false;
};

} // namespace

// Runs the program to its end in the calling thread, polling for output, a stop request and the
// time limit. Other threads reach it only through the members guarded by m_mutex.
ToolResult ToolRunner::run(const QString &program, const QStringList &args, const QString &outputFile,
                           CaptureMode mode, const QString &keyFilter, int timeoutMs)
{
    ToolResult result;
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    const bool capture = mode != CaptureMode::EchoToStdout && mode != CaptureMode::Discard;
    switch (mode) {
    case CaptureMode::AppendStdout:
        proc.setProcessChannelMode(QProcess::SeparateChannels);
        break;
    case CaptureMode::ReplaceStdoutAndStderr:
    case CaptureMode::AppendStdoutAndStderr:
        proc.setProcessChannelMode(QProcess::MergedChannels);
        break;
    case CaptureMode::EchoToStdout:
        // The child writes to the same stdout, so text still buffered here must go out first to
        // keep the order.
        std::fflush(stdout);
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        break;
    case CaptureMode::Discard:
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.setStandardErrorFile(QProcess::nullDevice());
        break;
    }
    // A tool that reads its input gets end of file at once instead of waiting.
    proc.setStandardInputFile(QProcess::nullDevice());

    {
        QMutexLocker lock(&m_mutex);
        // A request already set is used up here, and the program isn't started.
        if (m_stopRequested.exchange(false)) {
            result.stopped = true;
            return result;
        }
        // From here until the closing block, stop() finds a process and its request is kept, even
        // before the pid is known.
        m_process = &proc;
        m_running = true;
    }
    proc.start();
    result.started = proc.waitForStarted(-1);
    OutputSink sink(capture ? outputFile : QString(), mode, keyFilter);
    auto drain = [&]() {
        if (!capture)
            return;
        sink.add(proc.readAllStandardOutput());
        // In the merged modes the error output already came with the standard output; only
        // AppendStdout has a separate stream to pass on.
        if (mode != CaptureMode::AppendStdout)
            return;
        const QByteArray err = proc.readAllStandardError();
        if (err.isEmpty())
            return;
        result.errorOutput += err;
        std::fwrite(err.constData(), 1, size_t(err.size()), stderr);
        std::fflush(stderr);
    };
    if (result.started) {
        {
            QMutexLocker lock(&m_mutex);
            m_pid = proc.processId();
        }
        QElapsedTimer timer;
        timer.start();
        bool cutShort = false;
        // Each wait lasts at most 100 ms, which bounds how long a stop request or expired limit
        // goes unnoticed.
        while (!proc.waitForFinished(100)) {
            drain();
            // waitForFinished also returns false for a process that has already ended, so the
            // state is checked before a stop or timeout is considered.
            if (proc.state() == QProcess::NotRunning)
                break;
            // A negative timeoutMs means no limit. On a timeout result.stopped stays false, which
            // tells it apart from a requested stop.
            if (m_stopRequested.load() || (timeoutMs >= 0 && timer.elapsed() > timeoutMs)) {
                cutShort = true;
                result.stopped = m_stopRequested.load();
                // The tool gets two seconds to end by itself before it is killed.
                proc.terminate();
                if (!proc.waitForFinished(2000)) {
                    proc.kill();
                    proc.waitForFinished(-1);
                }
                break;
            }
        }
        // Collects what arrived between the last poll and the exit.
        drain();
        result.finished = !cutShort && proc.state() == QProcess::NotRunning && proc.exitStatus() == QProcess::NormalExit;
        result.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }
    {
        QMutexLocker lock(&m_mutex);
        // Cleared under the lock before proc goes out of scope, so stop() and stopProcess() no
        // longer match this run; the flag is reset for the next one.
        m_process = nullptr;
        m_pid = 0;
        m_running = false;
        m_stopRequested = false;
    }
    // A program that couldn't start leaves an existing output file as it was, as finish() is
    // skipped.
    if (!result.started || !capture)
        return result;
    sink.finish();
    result.output = sink.captured;
    return result;
}

// Only sets the flag; the thread inside run() ends the process, since a QProcess must not be
// driven from another thread. Without a run in progress the call does nothing.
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
    // The pid is compared under the lock, so a request meant for a run that has ended doesn't stop
    // a later one with another pid.
    if (!m_process || pid <= 0 || m_pid != pid)
        return false;
    m_stopRequested = true;
    return true;
}

// The runner is local to the call, so only the time limit can cut this run short.
ToolResult runTool(const QString &program, const QStringList &args, const QString &outputFile, CaptureMode mode,
                   const QString &keyFilter, int timeoutMs)
{
    ToolRunner runner;
    return runner.run(program, args, outputFile, mode, keyFilter, timeoutMs);
}

// Arguments are joined by single spaces without quoting, and no line end is added.
void echoCommandLine(const QString &program, const QStringList &args)
{
    QStringList all{program};
    all += args;
    const QByteArray line = all.join(QLatin1Char(' ')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace kplatform
