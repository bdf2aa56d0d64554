// The program's own colour reduction, resize and alpha passes promise the
// library's result bit for bit, and follow the library's private arithmetic
// to keep it. They stand in for the library only on the releases whose
// arithmetic they follow (6.9; of 7.1, the colour reduction), and only where a check against the library on fixed
// probe pictures, which take every branch of the native code, agrees on the
// very build of the library that is loaded (its build identity, with this
// program's). The build keeps that verdict beside the program; for any
// other pair of builds the first run checks and keeps it per user in
// ~/.cache/pixvane/. Otherwise the library does the work.
#pragma once

#include <string>

struct _Image;

namespace pixvane {

// AlphaPass: "-fx A", the mask's "-fx A -negate +matte" in one pass, and
// "-matte"/"+matte" sharing the picture's pixels. RgbaWorkFile: the work
// file of a translucent picture of many colours, its writer told the
// layout its count of colours would choose (see WriterKeepsRgba).
enum class FastPath { ColorReduction, Resize, AlphaPass, RgbaWorkFile };

// The ways through the native code that a real picture can take. A path is
// allowed only where the check has taken every one of its branches on a
// probe and agreed there.
enum class Branch : unsigned {
    // ColorReduction
    ReduceColour,      // a full-colour picture, opaque
    ReduceAlpha,       // with alpha: colours and opacity in the tree
    ReduceGrey,        // grey levels: the tree at its full depth
    ReduceGreyOpaque,  // an opaque grey picture, given its grey type first
    ReducePalette,     // a picture whose own table already fits
    ReducePruneLevel,  // a tree cut a level while it is built (many colours)
    ReduceInCache,     // dithered in the library's pixel cache
    ReduceApart,       // dithered into indexes of our own
    // Resize
    ResizeDownFirst,    // the vertical pass first (wider than tall, in scale)
    ResizeAcrossFirst,  // the horizontal pass first (portrait pictures)
    ResizeLanczos,      // reduced, opaque, full colour
    ResizeMitchell,     // enlarged, or with alpha, or indexed
    ResizeColour,       // a vertical pass over opaque colour rows
    ResizeMatte,        // a vertical pass with alpha
    ResizeGreyRows,     // a vertical pass over opaque grey rows (red alone)
    ResizeStrips,       // a vertical pass over more than one strip of columns
    ResizeRowByRow,     // rows made one at a time, not in memory
    // AlphaPass
    AlphaOfPixels,  // "-fx A"
    MaskOfPixels,   // "-fx A -negate +matte"
    MaskApart,      // the mask's rows made as they are read
    MatteSet,       // "-matte" sharing pixels
    MatteCleared,   // "+matte" sharing pixels
    // RgbaWorkFile
    WorkFileRgba,  // the writer told 8-bit RGBA
    Count
};
FastPath PathOf(Branch branch);
// The branches of a path that this build's native code has, a bit each
// (bit n for branch n); none where it follows the library's generation in
// nothing of that path.
unsigned long BranchBits(FastPath path);
// Every branch this build's native code has (Generation6.cpp, Generation7.cpp).
unsigned long NativeBranchBits();

// Notes that the native step running on this thread takes `branch`.
void Took(Branch branch);
// Forgets what this thread's steps took: each native step starts with it,
// so that a step answers for its own branches only.
void ForgetTakenBranches();
// The branches this thread's step took, a bit each.
unsigned long TakenBranches();

// Whether the native passes follow this release's arithmetic: with version
// 6 every 6.9 release ("6.9.11-60", on which the library-equivalence tests
// pass, and its neighbours), with version 7 every 7.1 release ("7.1.1-43"
// likewise), where the check on the loaded library decides.
bool FollowedLibraryRelease(const std::string& release);
// The running library's release, as "6.9.11-60".
std::string LibraryRelease();

// Whether the program's own path may do this work in this process.
bool FastPathAllowed(FastPath path);

// The file that keeps this user's verdicts for the loaded library and this
// program (a line of a character per path: '1' agreed, '0' not, '?' not
// checked); empty where builds carry no identity.
std::string FastPathVerdictFile();

// Runs every check afresh and writes the verdicts into "<program>.fast-paths" beside
// the program, where every later run of this build with this library finds
// them (the build does this); false where it could not.
bool CheckFastPathsBesideProgram();

// For tests: act as if the library were this release ("" for the real one),
// or make one branch of a native path deliberately wrong (a path's every
// branch with BreakFastPathForTesting). Either starts the checks anew.
void SetLibraryReleaseForTesting(const std::string& release);
void BreakBranchForTesting(Branch branch, bool broken);
void BreakFastPathForTesting(FastPath path, bool broken);
// Whether a branch this thread's step took is one made wrong; a native step
// asks once, at its end, and spoils its result if so.
bool TookBrokenBranch();
void SpoilForTesting(_Image* image);

}  // namespace pixvane
