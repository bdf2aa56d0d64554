// New files written into a folder whole or not at all: the set of a
// picture's icons, the images taken out of an icon file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pixvane {

// Runs a step on one file; it names the file in what it throws.
using TOnFile = std::function<void(const std::string& file, const std::function<void()>& step)>;

// Why a file cannot be written where something is in the way (a link there,
// with `link`).
std::string InTheWay(const std::string& file, bool link, bool force);

// Writes new files into `folder` (made where missing), each at its name
// under it ("a/b.png": its folders made too), after naming whatever is in
// the way of any of them; `bytesOf(i)` makes the bytes of file i when it
// is written. Nothing is written through a link: every file is made
// relative to its folder's handle, opened from `folder` down and checked
// to be this user's. Without `force` a file of that name is in the way;
// with it a regular file is replaced, keeping its mode and links. A
// failure takes back the files written before it (the old bytes of one
// replaced go back) and the folders made, and a signal waits for the end.
// Returns the files written, in order.
std::vector<std::string> WriteNewFilesInto(const std::string& folder, const std::vector<std::string>& names,
                                          const std::function<std::vector<std::uint8_t>(std::size_t)>& bytesOf,
                                          bool force, const TOnFile& onFile);

}  // namespace pixvane
