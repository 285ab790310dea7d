// Runs the system's tools by name, found through PATH, with an argument list: never a shell,
// so an argument such as "a;b" or "$(x)" reaches the tool as one argument, untouched.
//
// What happens with the output is the capture mode:
//  - AppendStdout: standard output appended to the file (an Intel host);
//  - ReplaceStdoutAndStderr: standard output and standard error, in the order written, replace
//    the file (a PowerPC host);
//  - AppendStdoutAndStderr: both appended to the file (the quick check);
//  - EchoToStdout: standard output and error go to this program's own standard output;
//  - Discard: nothing is kept.
// With a key, only the lines that contain it (case-sensitive) are written. The file is written
// as the tool's output arrives (within about 100 ms), so that a reader can follow a long run.
// Standard error not captured into the file is kept apart (errorOutput) and still shown on this
// program's own standard error.
//
// A run is stopped only through the runner that started it (stop()), never by name.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>

class QProcess;

namespace kplatform {

enum class CaptureMode { AppendStdout, ReplaceStdoutAndStderr, AppendStdoutAndStderr, EchoToStdout, Discard };

// AppendStdout on an Intel host, ReplaceStdoutAndStderr on a PowerPC host.
inline CaptureMode hostCaptureMode(bool programRunningOnPowerPc)
{
    return programRunningOnPowerPc ? CaptureMode::ReplaceStdoutAndStderr : CaptureMode::AppendStdout;
}

struct ToolResult {
    bool started = false;   // the tool was found and started
    bool finished = false;  // it ended by itself (not crashed, stopped or timed out)
    bool stopped = false;   // ended by stop()
    int exitCode = -1;
    QByteArray output;      // what was captured, after the key filter (empty for EchoToStdout/Discard)
    QByteArray errorOutput; // the tool's standard error (AppendStdout only)
};

class ToolRunner
{
public:
    ToolRunner() = default;
    ToolRunner(const ToolRunner &) = delete;
    ToolRunner &operator=(const ToolRunner &) = delete;

    // Runs `program` with `args` and waits for it. `outputFile` is a fixed path resolved under
    // the host root (or an already resolved one); ignored for EchoToStdout and Discard.
    // The file is opened without following a symbolic link. timeoutMs < 0: no limit.
    ToolResult run(const QString &program, const QStringList &args, const QString &outputFile,
                   CaptureMode mode, const QString &keyFilter = QString(), int timeoutMs = -1);

    // Ends the tool this runner is running, if any; safe from another thread.
    void stop();
    bool isRunning() const { return m_running.load(); }
    // The process id of the tool running now, 0 when none; safe from another thread.
    qint64 processId() const;
    // Ends the tool running now only when it is process `pid`; false when it is not.
    bool stopProcess(qint64 pid);

private:
    mutable QMutex m_mutex;
    QProcess *m_process = nullptr; // guarded by m_mutex
    qint64 m_pid = 0;              // guarded by m_mutex
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
};

// One-shot form of ToolRunner::run.
ToolResult runTool(const QString &program, const QStringList &args, const QString &outputFile,
                   CaptureMode mode, const QString &keyFilter = QString(), int timeoutMs = -1);

// Writes the command line (program and arguments joined by blanks) to standard output, without
// a line end, and flushes it.
void echoCommandLine(const QString &program, const QStringList &args);

} // namespace kplatform
