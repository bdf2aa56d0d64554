// The work of argument lists announced ahead, all on the same input: the
// input is decoded once, each set of options before "-resize" applied once
// for all the sizes that follow, and the lists rendered on two threads into
// temporary files that Finish moves into place. Each output is byte for
// byte that of its list run on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conversion/MagickCommand.h"

namespace pixvane {

class TRenditionPlan {
public:
    // The settings of the command that writes an output file.
    using SettingsFor = std::function<TCommandSettings(const std::string& output)>;

    // Starts the work on a thread of its own. Every list names the same
    // input first and holds "-resize".
    TRenditionPlan(const std::vector<TArgumentList>& lists, std::string inputKey, SettingsFor settingsFor);
    // Waits for the unit being run, then drops everything not taken.
    ~TRenditionPlan();
    TRenditionPlan(const TRenditionPlan&) = delete;
    TRenditionPlan& operator=(const TRenditionPlan&) = delete;

    const std::string& Input() const;
    const std::string& InputKey() const;
    // Whether the list was announced and its output not yet taken.
    bool Has(const TArgumentList& list);
    // Runs the list's work (its own first, on this thread too) and moves its
    // output into place, or throws its failure.
    void Finish(const TArgumentList& list);

private:
    class Scheduler;
    std::unique_ptr<Scheduler> work_;
};

}  // namespace pixvane
