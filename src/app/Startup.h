// What both of Pixvane's programs do first: `pixvane`, which runs the
// commands, and `pixvane-window`, which shows the window and draws proof
// sheets with Qt's graphical side (which commands do without, so that they
// start as quickly as the library's own tools).
#pragma once

namespace pixvane {

// Run by the build: the checks of the fast paths on the library at hand,
// kept beside the program for every later run. True when argv asked for it
// (it is then done).
bool CheckFastPathsIfAsked(int argc, char** argv);

// Clears what killed runs left behind and has this run's files go with it.
void StartRun();

// Whether a command draws a proof sheet (--sheet), with Qt's fonts.
bool DrawsProofSheet(int argc, char** argv);

// Readies the environment for a command, before its application object is
// made: no display, a runtime folder of this run's own, standard error for
// the command's own lines.
void PrepareCommand();

// Runs the command, once its application object exists.
int RunCommand(int argc, char** argv);

}  // namespace pixvane
