// Large work files (the new trees' images, the write-back's backup) written and read in runs of
// 1 MiB.
//
// A million-file catalog is some 400 MB. A writer hands each full run to a thread of its own and
// goes on filling the next one, so that the disk and the caller work at the same time. The runs go
// through the page cache (a tree image is read back soon after it is written, mostly from there),
// and a file gives its pages back once it is synced or no longer read, so that the run does not
// leave the cache full of work files.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace catalogengine {

// Writes gathered into runs where they follow each other.
class WorkFileWriter {
  public:
    // Creates (or truncates) the file at a host path.
    explicit WorkFileWriter(const QString &path);
    // Takes an open file descriptor (opened for writing); closes it at the end.
    explicit WorkFileWriter(int fd);
    ~WorkFileWriter();
    WorkFileWriter(const WorkFileWriter &) = delete;
    WorkFileWriter &operator=(const WorkFileWriter &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // `n` bytes at file byte `at`; false once any write failed.
    bool write(quint64 at, const char *bytes, size_t n);
    // `n` bytes after the last ones written.
    bool append(const char *bytes, size_t n) { return write(m_end, bytes, n); }
    // Everything written so far on the disk.
    bool sync();
    // Writes what is left and closes the file; false when anything failed.
    bool close();

  private:
    using Buffer = std::unique_ptr<char, void (*)(void *)>;
    // Hands the filled run to the writing thread (after the one before is written).
    void flush();
    void waitIdle();
    void writeRun(const char *buf, quint64 at, size_t len);
    int m_fd = -1;
    std::atomic<bool> m_ok{true};
    quint64 m_at = 0;  // file byte of the buffer's first byte
    size_t m_len = 0;  // bytes in the buffer
    quint64 m_end = 0; // file byte after the last one written
    Buffer m_buf, m_spare;
    // The writing thread and the run it writes.
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_busy = false, m_quit = false;
    quint64 m_jobAt = 0;
    size_t m_jobLen = 0;
};

// Reads through a window of 1 MiB that moves along the file.
class WorkFileReader {
  public:
    explicit WorkFileReader(const QString &path);
    ~WorkFileReader();
    WorkFileReader(const WorkFileReader &) = delete;
    WorkFileReader &operator=(const WorkFileReader &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    quint64 size() const { return m_size; }
    // `n` bytes at file byte `at` (all of them inside the file); false when they can't be read.
    bool read(quint64 at, char *out, size_t n);

  private:
    bool load(quint64 at);
    int m_fd = -1;
    quint64 m_size = 0;
    quint64 m_at = 0;  // file byte of the window's first byte
    size_t m_len = 0;  // bytes in the window
    std::unique_ptr<char, void (*)(void *)> m_buf;
};

// Bytes to write: a work file's, or an array's.
struct ImageBytes {
    quint64 size = 0;
    // `n` bytes at `at` (inside the image) into `out`.
    bool read(quint64 at, char *out, quint64 n) const { return n == 0 || (reader && reader(at, out, n)); }
    static ImageBytes of(WorkFileReader &file);
    static ImageBytes of(const QByteArray &bytes);

  private:
    std::function<bool(quint64, char *, quint64)> reader;
};

} // namespace catalogengine
