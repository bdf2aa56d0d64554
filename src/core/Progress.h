// Long work that a person can follow and stop: what it is making, how much
// of it is done, how far the library's current step is, and a request to
// stop, which the library's steps and the work between them look at.
// One piece of watched work at a time in a process (the window's commands
// run one at a time; a command-line run is one).
#pragma once

#include <stdexcept>
#include <string>

namespace pixvane {

// What a stopped piece of work throws.
struct TCancelled : std::runtime_error {
    TCancelled() : std::runtime_error("Cancelled") {}
};

// While one lives, the work is watched: the library reports its steps and
// a stop may be asked for. Nested ones join the outermost, which starts
// with nothing asked and clears everything at its end.
class TWatchedWork {
public:
    TWatchedWork();
    ~TWatchedWork();
    TWatchedWork(const TWatchedWork&) = delete;
    TWatchedWork& operator=(const TWatchedWork&) = delete;
};

// Whether work on this thread is watched: the library may report its
// steps to it and be stopped.
bool WorkWatched();

// While one lives, work on this thread cannot be stopped (a check of the
// library whose verdict is kept must run whole).
class TUnstoppable {
public:
    TUnstoppable();
    ~TUnstoppable();
    TUnstoppable(const TUnstoppable&) = delete;
    TUnstoppable& operator=(const TUnstoppable&) = delete;
};

// Asks the watched work to stop (nothing when none is watched); from any thread.
void RequestCancel();
bool CancelRequested();
// Throws TCancelled when a stop was asked for.
void ThrowIfCancelled();

// What the work is doing ("Creating the icons") and of `total` steps how
// many are done (total 0: the steps are not counted).
void SetProgress(const std::string& what, int done, int total);
// One more step done.
void StepDone();
// The library's step at `part` of `whole`.
void SetStepProgress(long long part, long long whole);

struct TProgressNow {
    std::string what;
    int done = 0, total = 0;
    double step = 0;  // 0 to 1
    bool cancelled = false;
};
TProgressNow ProgressNow();

}  // namespace pixvane
