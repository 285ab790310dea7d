// Work files written and read in runs: see WorkFile.h.
#include "WorkFile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace catalogengine {

namespace {

// A multiple of kAlign and larger than it, so a window that starts on the kAlign boundary below a
// wanted byte still reaches that byte.
constexpr size_t kRun = size_t(1) << 20;
constexpr quint64 kAlign = 4096;

char *alignedRun() {
    void *p = nullptr;
    return posix_memalign(&p, kAlign, kRun) == 0 ? static_cast<char *>(p) : nullptr;
}

// Gives back the page cache a file holds (its clean pages).
void dropCache(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

} // namespace

WorkFileWriter::WorkFileWriter(const QString &path)
    : WorkFileWriter(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {}

WorkFileWriter::WorkFileWriter(int fd) : m_fd(fd), m_buf(alignedRun(), std::free), m_spare(alignedRun(), std::free) {
    m_ok = m_buf != nullptr && m_spare != nullptr;
}

WorkFileWriter::~WorkFileWriter() {
    close();
}

bool WorkFileWriter::write(quint64 at, const char *bytes, size_t n) {
    // The buffer holds one unbroken stretch of the file, so a jump forwards or backwards ends the
    // run early.
    if (m_len && at != m_at + m_len)
        flush();
    while (m_ok && n > 0) {
        if (m_len == 0)
            m_at = at;
        // With 1,048,000 bytes buffered and 1,000 more to come, 576 fill the run and go out; the
        // other 424 start a new run at the advanced position.
        const size_t take = std::min(n, kRun - m_len);
        std::memcpy(m_buf.get() + m_len, bytes, take);
        m_len += take;
        bytes += take;
        at += take;
        n -= take;
        if (m_len == kRun)
            flush();
    }
    // The furthest end is kept, so append() still goes to the tail after a write further back.
    m_end = std::max(m_end, at);
    // A run fails on the writing thread, so the failure may show only in a later call.
    return m_ok;
}

void WorkFileWriter::waitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_busy; });
}

void WorkFileWriter::flush() {
    if (!m_len)
        return;
    if (m_fd < 0) {
        m_ok = false;
        m_len = 0;
        return;
    }
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                m_cv.wait(lock, [&] { return m_busy || m_quit; });
                // A pending run is looked at before m_quit, so the last one handed over is still
                // written before the thread ends.
                if (!m_busy)
                    return;
                // Written without the lock: while m_busy is set, flush() stays in waitIdle() and
                // leaves m_spare and the job fields alone.
                lock.unlock();
                writeRun(m_spare.get(), m_jobAt, m_jobLen);
                lock.lock();
                m_busy = false;
                m_cv.notify_all();
            }
        });
    }
    // The thread reads m_spare until m_busy falls, so the swap must wait; a slow disk holds the
    // caller back here.
    waitIdle();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_buf, m_spare);
    m_jobAt = m_at;
    m_jobLen = m_len;
    m_busy = true;
    m_len = 0;
    m_cv.notify_all();
}

// On the writing thread.
void WorkFileWriter::writeRun(const char *buf, quint64 at, size_t len) {
    size_t done = 0;
    while (m_ok && done < len) {
        // pwrite may take only part of the run; the loop goes on from there.
        const ssize_t w = ::pwrite(m_fd, buf + done, len - done, off_t(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            m_ok = false;
        else
            done += size_t(w);
    }
}

bool WorkFileWriter::sync() {
    flush();
    // m_ok is final only once the last run is done, and the pages must be on disk before
    // dropCache(), which frees only clean ones.
    waitIdle();
    m_ok = m_ok && m_fd >= 0 && ::fsync(m_fd) == 0;
    if (m_ok)
        dropCache(m_fd);
    return m_ok;
}

bool WorkFileWriter::close() {
    flush();
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
            m_cv.notify_all();
        }
        // Joined before m_fd is given up, as writeRun() uses it; a second close() finds no thread
        // and an empty buffer.
        m_thread.join();
    }
    if (m_fd < 0)
        return false;
    const bool ok = m_ok && ::close(m_fd) == 0;
    m_fd = -1;
    return ok;
}

WorkFileReader::WorkFileReader(const QString &path) : m_buf(alignedRun(), std::free) {
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (m_fd >= 0 && (!m_buf || ::fstat(m_fd, &st) != 0)) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = m_fd >= 0 ? quint64(st.st_size) : 0;
    if (m_fd >= 0)
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

WorkFileReader::~WorkFileReader() {
    if (m_fd >= 0) {
        dropCache(m_fd);
        ::close(m_fd);
    }
}

bool WorkFileReader::load(quint64 at) {
    // Byte 10,000 gives a window from 8,192.
    m_at = at / kAlign * kAlign;
    m_len = 0;
    const size_t want = size_t(std::min<quint64>(kRun, m_size - m_at));
    while (m_len < want) {
        const ssize_t r = ::pread(m_fd, m_buf.get() + m_len, want - m_len, off_t(m_at + m_len));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the file ends before the size taken at opening, which counts as a failure.
        if (r <= 0)
            return false;
        m_len += size_t(r);
    }
    return true;
}

bool WorkFileReader::read(quint64 at, char *out, size_t n) {
    if (m_fd < 0 || at + n > m_size)
        return false;
    while (n > 0) {
        // The window starts empty, so the first read loads it; a longer read moves it on as often
        // as needed.
        if (at < m_at || at >= m_at + m_len) {
            if (!load(at))
                return false;
        }
        const size_t take = std::min<size_t>(n, size_t(m_at + m_len - at));
        std::memcpy(out, m_buf.get() + (at - m_at), take);
        out += take;
        at += take;
        n -= take;
    }
    return true;
}

ImageBytes ImageBytes::of(WorkFileReader &file) {
    ImageBytes b;
    b.size = file.size();
    // Holds a reference: the reader must outlive the ImageBytes, and each read moves its window.
    b.reader = [&file](quint64 at, char *out, quint64 n) { return file.read(at, out, size_t(n)); };
    return b;
}

ImageBytes ImageBytes::of(const QByteArray &bytes) {
    ImageBytes b;
    b.size = quint64(bytes.size());
    // The array is referenced, not copied, so it must outlive the result too.
    b.reader = [&bytes](quint64 at, char *out, quint64 n) {
        if (at + n > quint64(bytes.size()))
            return false;
        std::memcpy(out, bytes.constData() + at, size_t(n));
        return true;
    };
    return b;
}

} // namespace catalogengine
