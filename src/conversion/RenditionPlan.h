// The work of renditions announced ahead, all of the same input: the input
// is decoded once, each kind made once for all the sizes that follow, and
// the renditions made on two threads into temporary files that Finish
// moves into place. Each output is byte for byte that of its recipe's
// argument list run on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conversion/ConvertCommand.h"
#include "conversion/Recipe.h"

namespace pixvane {

struct TPlannedRendition {
    TRecipe recipe;
    std::string output;
    bool operator==(const TPlannedRendition&) const = default;
};

class TRenditionPlan {
public:
    // The settings of the command that writes an output file.
    using SettingsFor = std::function<TCommandSettings(const std::string& output)>;

    // Starts the work on a thread of its own.
    TRenditionPlan(std::string input, const std::vector<TPlannedRendition>& renditions, std::string inputKey,
                   SettingsFor settingsFor);
    // Waits for the unit being run, then drops everything not taken.
    ~TRenditionPlan();
    TRenditionPlan(const TRenditionPlan&) = delete;
    TRenditionPlan& operator=(const TRenditionPlan&) = delete;

    const std::string& Input() const;
    const std::string& InputKey() const;
    // Whether the rendition was announced and its output not yet taken.
    bool Has(const TPlannedRendition& rendition);
    // Runs the rendition's work (its own first, on this thread too) and
    // moves its output into place, or throws its failure.
    void Finish(const TPlannedRendition& rendition);

private:
    class Scheduler;
    std::unique_ptr<Scheduler> work_;
};

}  // namespace pixvane
