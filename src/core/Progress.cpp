/*
 * Shares progress and the stop request between the working thread and those that watch it, through
 * process-wide atomics and a mutex for the text. The values are stored and read one by one, so a
 * reader may catch a mix of two updates.
 */
#include "core/Progress.h"

#include <atomic>
#include <mutex>

namespace pixvane {

namespace {

std::atomic<int> watchers{0};
std::atomic<bool> cancelled{false};
std::atomic<int> done{0}, total{0};
std::atomic<int> stepPermyriad{0};
std::mutex whatMutex;
std::string what;
// A count, so that guards can nest, and per thread, so that other threads stay stoppable.
thread_local int unstoppable = 0;

}  // namespace

TWatchedWork::TWatchedWork() {
    // fetch_add returns the old count, so 0 marks the outermost watcher; in the destructor 1 marks
    // the last.
    if (watchers.fetch_add(1) == 0) {
        cancelled = false;
        SetProgress("", 0, 0);
    }
}

TWatchedWork::~TWatchedWork() {
    if (watchers.fetch_sub(1) == 1) {
        cancelled = false;
        SetProgress("", 0, 0);
    }
}

bool WorkWatched() { return watchers.load() > 0 && unstoppable == 0; }

TUnstoppable::TUnstoppable() { ++unstoppable; }
TUnstoppable::~TUnstoppable() { --unstoppable; }

void RequestCancel() {
    if (WorkWatched()) cancelled = true;
}

bool CancelRequested() { return unstoppable == 0 && cancelled.load(std::memory_order_relaxed); }

void ThrowIfCancelled() {
    if (CancelRequested()) throw TCancelled();
}

void SetProgress(const std::string& text, int doneSteps, int totalSteps) {
    {
        const std::lock_guard lock(whatMutex);
        what = text;
    }
    done = doneSteps;
    total = totalSteps;
    stepPermyriad = 0;
}

void StepDone() {
    ++done;
    stepPermyriad = 0;
}

void SetStepProgress(long long part, long long whole) {
    if (whole <= 0) return;
    // Kept in ten-thousandths: part 1 of 3 stores 3333, read back as 0.3333.
    const long long p = part <= 0 ? 0 : part >= whole ? 10000 : part * 10000 / whole;
    stepPermyriad.store(int(p), std::memory_order_relaxed);
}

TProgressNow ProgressNow() {
    TProgressNow now;
    {
        const std::lock_guard lock(whatMutex);
        now.what = what;
    }
    now.done = done;
    now.total = total;
    now.step = stepPermyriad / 10000.0;
    now.cancelled = cancelled;
    return now;
}

}  // namespace pixvane
