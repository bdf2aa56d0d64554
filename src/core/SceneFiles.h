// The numbered files that the library writes for a picture of several
// images, instead of the one file named.
#pragma once

#include <string>
#include <vector>

namespace pixvane {

// "<folder>/<stem>-<n><ext>" files that the library writes instead of
// "<folder>/<stem><ext>" when the picture holds several images, in n order.
std::vector<std::string> SceneFiles(const std::string& output);

// When output is missing but the library wrote scene files, moves one of
// them to output (the one with the most pixels when largest is set, else
// the first) and removes the rest. PNG scene files only.
void SettleSceneFiles(const std::string& output, bool largest);

}  // namespace pixvane
