/*
 * Keeps a stack of name levels for each thread and translates file names through it before they go
 * into messages. A TShownAs pushes its levels when built and drops as many from the end when
 * destroyed, so these objects must end on the thread that made them, last built first.
 */
#include "core/ShownNames.h"

namespace pixvane {

namespace {

thread_local TShownNames shownOnThisThread;

// `file` as one level shows it, or itself.
std::string ShownBy(const std::vector<TShownName>& level, const std::string& file) {
    for (const TShownName& name : level) {
        if (name.folder ? file.rfind(name.ours, 0) == 0 : file == name.ours)
            return name.folder ? name.shown + file.substr(name.ours.size()) : name.shown;
    }
    return file;
}

}  // namespace

TShownAs::TShownAs(std::vector<TShownName> names) { shownOnThisThread.push_back(std::move(names)); }

TShownAs::TShownAs(const std::string& ours, const std::string& shown) : TShownAs({{ours, shown}}) {}

// With no levels to take over, levels_ is 0 and the destructor drops nothing.
TShownAs::TShownAs(const TShownNames& levels) : levels_(levels.size()) {
    shownOnThisThread.insert(shownOnThisThread.end(), levels.begin(), levels.end());
}

TShownAs::~TShownAs() { shownOnThisThread.resize(shownOnThisThread.size() - levels_); }

TShownNames ShownNamesOfThisThread() { return shownOnThisThread; }

std::string ShownName(const std::string& file) {
    std::string name = file;
    // Innermost level first: what one level returns is looked up in the next one out.
    for (auto level = shownOnThisThread.rbegin(); level != shownOnThisThread.rend(); ++level)
        name = ShownBy(*level, name);
    return name;
}

std::string WithShownNames(const std::string& message) {
    const auto open = message.find('`');
    // Without an opening quote or any level in force the message goes back unchanged.
    if (open == std::string::npos || shownOnThisThread.empty()) return message;
    // The longest name of ours that the quote holds: names may hold "'".
    for (auto close = message.rfind('\''); close != std::string::npos && close > open;
         close = message.rfind('\'', close - 1)) {
        const std::string file = message.substr(open + 1, close - open - 1);
        const std::string shown = ShownName(file);
        if (shown != file) return message.substr(0, open + 1) + shown + message.substr(close);
    }
    return message;
}

}  // namespace pixvane
