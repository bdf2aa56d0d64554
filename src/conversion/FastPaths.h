// The program's own colour reduction, resize and alpha passes promise the
// library's result bit for bit, and follow the library's private arithmetic
// to keep it. They stand in for the library only on releases they were
// checked against, and only where a check against the library on small
// fixed pictures, one for each branch of the native code, agrees on the
// very build of the library that is loaded (its build identity, with this
// program's: the verdict is kept per user in ~/.cache/pixvane/, so one run
// per pair of builds pays for it); otherwise the library does the work.
#pragma once

#include <string>

struct _Image;

namespace pixvane {

// AlphaPass: "-fx A", the mask's "-fx A -negate +matte" in one pass, and
// "-matte"/"+matte" sharing the picture's pixels.
enum class FastPath { ColorReduction, Resize, AlphaPass };

// The releases the library-equivalence tests passed on ("6.9.11-60").
bool IsCheckedLibraryRelease(const std::string& release);
// The running library's release, as "6.9.11-60".
std::string LibraryRelease();

// Whether the program's own path may do this work in this process.
bool FastPathAllowed(FastPath path);

// The file that keeps this user's verdicts for the loaded library and this
// program (a line of a character per path: '1' agreed, '0' not, '?' not
// checked); empty where builds carry no identity.
std::string FastPathVerdictFile();

// For tests: act as if the library were this release ("" for the real one),
// or make a native path deliberately wrong. Either starts the checks anew.
void SetLibraryReleaseForTesting(const std::string& release);
void BreakFastPathForTesting(FastPath path, bool broken);
bool FastPathBrokenForTesting(FastPath path);
void SpoilForTesting(_Image* image);

}  // namespace pixvane
