// The work of renditions announced ahead, all of the same input: the input
// is decoded once, each kind made once for all the sizes that follow, and
// the renditions made on two threads into temporary files that Finish
// moves into place. Each output is byte for byte that of its recipe's
// argument list run on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "magick/ConvertCommand.h"
#include "render/Recipe.h"

namespace pixvane {

struct TPlannedRendition {
    TRecipe recipe;
    std::string output;
    bool operator==(const TPlannedRendition&) const = default;
};

// The decode of a work file of ours, started before the lists on it are
// announced (while the user looks at the picture): the plan of lists on a
// file of the same bytes takes its picture instead of decoding again.
class TPrefetchedInput {
public:
    // Starts the decode on a thread of its own. `key` identifies the
    // file's bytes as they were when the file had `stamp` (FileStamp); a
    // file changed since is not taken.
    TPrefetchedInput(std::string file, std::string key, std::string stamp);
    // Waits for the decode, then drops its picture.
    ~TPrefetchedInput();
    TPrefetchedInput(const TPrefetchedInput&) = delete;
    TPrefetchedInput& operator=(const TPrefetchedInput&) = delete;

    const std::string& Key() const { return key_; }
    // Waits for the decode; stores its picture in the registry as `name`.
    // False where the decode failed (its plan then decodes on its own and
    // reports the failure as it always does).
    bool StoreAs(const std::string& name);

private:
    std::string key_;
    std::string name_;
    bool decoded_ = false;
    std::thread worker_;
};

class TRenditionPlan {
public:
    // The settings of the command that writes an output file.
    using SettingsFor = std::function<TCommandSettings(const std::string& output)>;

    // Starts the work on a thread of its own.
    // With `prefetched`, the input's decode is taken from it.
    TRenditionPlan(std::string input, const std::vector<TPlannedRendition>& renditions, std::string inputKey,
                   SettingsFor settingsFor, std::unique_ptr<TPrefetchedInput> prefetched = nullptr);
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
