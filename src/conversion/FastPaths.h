// The program's own colour reduction and resize promise the library's result
// bit for bit, and follow the library's private arithmetic to keep it. They
// stand in for the library only on releases they were checked against, and
// only while a check against the library on a small fixed picture, made the
// first time one is about to run in a process, agrees (for the colour
// reduction, where the arithmetic may differ from the tested machines: see
// NeedsCheck); otherwise the library does the work.
#pragma once

#include <string>

struct _Image;

namespace pixvane {

enum class FastPath { ColorReduction, Resize };

// The releases the library-equivalence tests passed on ("6.9.11-60").
bool IsCheckedLibraryRelease(const std::string& release);
// The running library's release, as "6.9.11-60".
std::string LibraryRelease();

// Whether the program's own path may do this work in this process.
bool FastPathAllowed(FastPath path);

// For tests: act as if the library were this release ("" for the real one),
// or make a native path deliberately wrong. Either starts the checks anew.
void SetLibraryReleaseForTesting(const std::string& release);
void BreakFastPathForTesting(FastPath path, bool broken);
bool FastPathBrokenForTesting(FastPath path);
void SpoilForTesting(_Image* image);

}  // namespace pixvane
