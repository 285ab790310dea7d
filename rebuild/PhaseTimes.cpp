// Wall time of each phase of a repair (steady clock).
#include "PhaseTimes.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace phasetimes {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::vector<std::pair<std::string, double>> g_phases;
// Empty means no phase is running; g_since counts only while this is set.
std::string g_running;
Clock::time_point g_since;

// Adds the running phase's time since its mark (g_mutex held).
void closeRunning(Clock::time_point now) {
    if (g_running.empty())
        return;
    const double seconds = std::chrono::duration<double>(now - g_since).count();
    // Phases never overlap, so adding each at its first close keeps the order they began: a for 2
    // s, b for 3 s, a for 4 s gives a 6, b 3.
    for (auto &p : g_phases) {
        if (p.first == g_running) {
            p.second += seconds;
            g_running.clear();
            return;
        }
    }
    g_phases.emplace_back(g_running, seconds);
    g_running.clear();
}

} // namespace

void setEnabled(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_enabled = on;
    // Switching off clears too, so results() has to be read before that.
    g_phases.clear();
    g_running.clear();
}

void mark(const char *phase) {
    if (!g_enabled.load(std::memory_order_relaxed))
        return;
    // Read before locking, so a wait for the mutex isn't charged to the phase that ends.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    closeRunning(now);
    g_running = phase;
    g_since = now;
}

void end() {
    if (!g_enabled.load(std::memory_order_relaxed))
        return;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    closeRunning(now);
}

std::vector<std::pair<std::string, double>> results() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A phase still running is missing from this copy until mark() or end() closes it.
    return g_phases;
}

} // namespace phasetimes
