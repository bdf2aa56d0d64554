// The library, set up once per process with the program's own security
// policy, and what every use of it shares: its failures as text, the
// registry where pictures live between steps under names ("mpr:<name>" in
// a list), and the number of threads it runs on.
#pragma once

#include "magick/MagickApi.h"

#include <string>

namespace pixvane {

void EnsureMagickLibrary();

// The first failure the library recorded ("reason `file'", without its
// source location, the file shown as ShownName shows it); later ones (such as "no images defined" after an
// unreadable input) only follow from it. Empty when nothing failed; a
// warning that the picture is damaged counts as a failure.
std::string DescribeFailure(ExceptionInfo* exception);

// A failure for want of the library's resources, with what it means: the
// picture's size, and the limits that refused it (a program cannot raise
// them). Other messages come back as they are. `picture` is a name the
// library reads (a file or "mpr:<name>").
std::string ExplainResourceFailure(const std::string& message, const std::string& picture);

// `message`, for a picture the library read nothing of, with the same
// explanation where the picture's header shows more pixels than the
// library's memory and disk limits could hold.
std::string ExplainUnreadable(const std::string& message, const std::string& picture);

// The kind of the first failure the library recorded (its exception type:
// CorruptImageError for a damaged file, MissingDelegateError for a format
// it has no reader or writer for, ...); UndefinedException when none.
ExceptionType FailureType(ExceptionInfo* exception);
// Whether the library reads the picture's header.
bool Pingable(const std::string& picture);
// Where the picture's header announces a width or height over the limits
// of the library's policy: the picture's size, which limit, and where the
// limits are set ("the picture is 20000 x 8 pixels, wider than ..."); else
// empty.
std::string BeyondPolicySize(const std::string& picture);
// Whether the picture's header announces more pixels than the library's
// memory and disk limits together could hold.
bool BeyondResourceLimits(const std::string& picture);
void ForgetRegistered(const std::string& name);

// While one lives, each of the library's operations runs on one thread: for
// callers that run several operations side by side, where the library's own
// threads would only compete with them.
class TOneLibraryThread {
public:
    TOneLibraryThread();
    ~TOneLibraryThread();
    TOneLibraryThread(const TOneLibraryThread&) = delete;
    TOneLibraryThread& operator=(const TOneLibraryThread&) = delete;

private:
    unsigned long long previous_;
};

}  // namespace pixvane
