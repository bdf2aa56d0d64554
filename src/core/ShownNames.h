// What messages call the files of ours that stand for a user's file (a
// link to it, a copy without its text, a staged export, a picture in the
// library's registry): the user's file. A message is built with the name
// shown, never patched afterwards, so a user's name is never rewritten.
#pragma once

#include <string>
#include <vector>

namespace pixvane {

struct TShownName {
    std::string ours;
    std::string shown;
    bool folder = false;  // every file in `ours` is shown in `shown` (ends in '/')
};

// The names in force on a thread, outermost first.
using TShownNames = std::vector<std::vector<TShownName>>;

// While one lives, messages built on this thread show `ours` as `shown`.
// Names given by enclosing ones apply after it: a link of the library
// layer can stand for a copy that the caller's layer shows as the user's
// file.
class TShownAs {
public:
    explicit TShownAs(std::vector<TShownName> names);
    TShownAs(const std::string& ours, const std::string& shown);
    // Those of another thread (a worker's messages show the names that
    // the caller that gave it its work shows).
    explicit TShownAs(const TShownNames& levels);
    ~TShownAs();
    TShownAs(const TShownAs&) = delete;
    TShownAs& operator=(const TShownAs&) = delete;

private:
    std::size_t levels_ = 1;
};

TShownNames ShownNamesOfThisThread();

// The name to show for `file` on this thread.
std::string ShownName(const std::string& file);

// A library message's "`file'" with the file's name shown: the text
// between the first "`" and the "'" that ends a name of ours.
std::string WithShownNames(const std::string& message);

}  // namespace pixvane
