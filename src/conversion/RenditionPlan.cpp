#include "RenditionPlan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>

#include <magick/MagickCore.h>

#include "common/Files.h"
#include "conversion/ColorReduction.h"
#include "conversion/FastPaths.h"
#include "conversion/Resize.h"

namespace pixvane {

namespace {

std::atomic<unsigned> serviceCount{0};

// A number written with digits alone (at most six), else 0.
std::size_t PlainNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoul(std::string(digits));
}

// W and H of a size "WxH!", which resizes to exactly that.
std::optional<std::pair<std::size_t, std::size_t>> ExactSize(std::string_view size) {
    const auto x = size.find('x');
    if (x == std::string_view::npos || size.empty() || size.back() != '!') return std::nullopt;
    const std::size_t width = PlainNumber(size.substr(0, x));
    const std::size_t height = PlainNumber(size.substr(x + 1, size.size() - x - 2));
    if (!width || !height) return std::nullopt;
    return std::make_pair(width, height);
}

// N for the options "-colors N -dither" (the default method), else 0.
std::size_t DitheredColors(const TArgumentList& options) {
    if (options.size() != 3 || options[0] != "-colors" || options[2] != "-dither" ||
        DefaultDitherMethod() != "Riemersma")
        return 0;
    return PlainNumber(options[1]);
}

}  // namespace

// The work of announced lists, cut into units that either thread can run:
// decoding the input once, preparing it once for each distinct set of
// options before "-resize", and rendering each list from its preparation
// into a temporary file that Convert moves into place.
class TRenditionPlan::Scheduler {
public:
    enum class State { Waiting, Running, Done, Failed };
    struct Unit {
        enum class Kind { Decode, Prepare, Render } kind;
        State state = State::Waiting;
        std::string error;
        Unit* source = nullptr;         // what it works from; none for Decode
        std::string name;               // registry name of its picture (Render: its resized one)
        TArgumentList options;          // Prepare: before "-resize"; Render: the whole list
        std::string temporary;          // Render: where it writes its output
        int users = 0;                  // units still to read its picture
        bool consumed = false;          // Render: Convert has taken it
        int cost = 0;
    };

    Scheduler(const std::vector<TArgumentList>& lists, std::string inputKey, SettingsFor settingsFor)
        : settingsFor_(std::move(settingsFor)), input_(lists.front().front()), inputKey_(std::move(inputKey)) {
        const std::string prefix = "pixvane-" + std::to_string(serviceCount++) + "-";
        Unit& decode = Add(Unit::Kind::Decode, nullptr);
        decode.name = prefix + "input";
        for (const auto& list : lists) {
            const auto resize = std::find(list.begin() + 1, list.end() - 1, "-resize") - list.begin();
            const TArgumentList before(list.begin() + 1, list.begin() + resize);
            Unit* prepared = FindPrepared(before);
            if (!prepared) {
                prepared = &Add(Unit::Kind::Prepare, &decode);
                prepared->options = before;
                prepared->name = prefix + "prepared-" + std::to_string(units_.size());
                // Colour reduction is by far the slowest step: start it first.
                prepared->cost = std::count(before.begin(), before.end(), "-colors") ? 2 : 1;
            }
            Unit& render = Add(Unit::Kind::Render, prepared);
            render.name = prefix + "resized-" + std::to_string(units_.size());
            render.options = list;
            render.temporary = TemporarySibling(list.back());
        }
        worker_ = std::thread([this] { Work(nullptr); });
    }

    // Waits for the unit that the worker is running (a progress monitor
    // that could stop it slows the library down far more than it saves),
    // then drops everything not taken.
    ~Scheduler() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
        for (auto& unit : units_) {
            if (unit->kind == Unit::Kind::Render && !unit->consumed) RemoveFileQuietly(unit->temporary);
            if (!unit->name.empty()) ForgetRegistered(unit->name);
        }
    }

    const std::string& Input() const { return input_; }
    const std::string& InputKey() const { return inputKey_; }

    // The render of this list not yet taken by Convert, if there is one.
    Unit* Find(const TArgumentList& list) {
        std::lock_guard lock(mutex_);
        for (auto& unit : units_)
            if (unit->kind == Unit::Kind::Render && !unit->consumed && unit->options == list) return unit.get();
        return nullptr;
    }

    // Runs units, the wanted one's first, until it is finished; then moves
    // its output into place or throws its failure.
    void Finish(Unit* render) {
        Work(render);
        render->consumed = true;
        const std::string& output = render->options.back();
        if (render->state == State::Failed) {
            RemoveFileQuietly(render->temporary);
            throw std::runtime_error(ReplaceAll(render->error, render->temporary, output));
        }
        if (std::rename(render->temporary.c_str(), output.c_str()) != 0)
            throw std::runtime_error("unable to open image `" + output + "': " + std::strerror(errno));
    }

private:
    Unit& Add(Unit::Kind kind, Unit* source) {
        units_.push_back(std::make_unique<Unit>());
        Unit& unit = *units_.back();
        unit.kind = kind;
        unit.source = source;
        if (source) ++source->users;
        return unit;
    }

    Unit* FindPrepared(const TArgumentList& before) {
        for (auto& unit : units_)
            if (unit->kind == Unit::Kind::Prepare && unit->options == before) return unit.get();
        return nullptr;
    }

    static bool Finished(const Unit& unit) { return unit.state == State::Done || unit.state == State::Failed; }

    // Whether a preparation keeps a picture of its own (rather than sharing
    // the input's pixels).
    static bool Copies(const Unit& unit) {
        return unit.kind == Unit::Kind::Prepare && unit.options != TArgumentList{"-matte"} &&
               unit.options != TArgumentList{"+matte"};
    }

    // Whether a preparation other than `unit` that keeps a picture of its
    // own is being made or still read by renders to come.
    bool CopyHeld(const Unit* unit) const {
        return std::any_of(units_.begin(), units_.end(), [&](const auto& u) {
            return u.get() != unit && Copies(*u) &&
                   (u->state == State::Running || (u->state == State::Done && u->users > 0));
        });
    }

    // After the decode: whether the library's limits can hold the input and
    // two full-size preparations beside it in memory. Where they cannot,
    // preparations are made one at a time, each dropped after its renders,
    // so that a picture that fits once is made into an icon, if slower.
    void MeasureInput(const std::string& name) {
        ExceptionInfo* exception = AcquireExceptionInfo();
        if (auto* image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, name.c_str(), exception))) {
            const double copy = double(image->columns) * double(image->rows) * sizeof(PixelPacket);
            const double room = double(GetMagickResourceLimit(MemoryResource)) + double(GetMagickResourceLimit(MapResource));
            tight_ = 3 * copy > room;
            DestroyImage(image);
        }
        DestroyExceptionInfo(exception);
    }

    // A unit that this thread can run now, or null. The wanted unit's own
    // chain comes first; then the costliest preparation; then renders in
    // list order. The colour reductions take most of the time: once the
    // caller's own chain waits on one, it takes the other, so that both
    // threads reduce side by side.
    Unit* NextRunnable(Unit* wanted) {
        auto runnable = [&](const Unit* u) {
            return u->state == State::Waiting && (!u->source || Finished(*u->source)) &&
                   !(u->kind == Unit::Kind::Prepare && tight_ && CopyHeld(u));
        };
        for (Unit* u = wanted; u; u = u->source)
            if (runnable(u)) return u;
        Unit* best = nullptr;
        for (auto& unit : units_)
            if (runnable(unit.get()) && (!best || unit->cost > best->cost)) best = unit.get();
        return best;
    }

    // Runs runnable units until `until` is finished, or, for the worker
    // (until == null), until nothing is left or the plan is dropped.
    void Work(Unit* until) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (until ? Finished(*until) : stopping_) return;
            Unit* unit = NextRunnable(until);
            if (!unit && until && !probed_) {
                // The caller would only wait for the decode: it settles
                // meanwhile which native steps may stand in for the library.
                probed_ = true;
                lock.unlock();
                for (FastPath path : {FastPath::ColorReduction, FastPath::Resize, FastPath::AlphaPass}) FastPathAllowed(path);
                lock.lock();
                continue;
            }
            if (!unit) {
                if (!until && std::all_of(units_.begin(), units_.end(), [](auto& u) { return Finished(*u); })) return;
                changed_.wait(lock);
                continue;
            }
            unit->state = State::Running;
            std::string error;
            if (unit->source && unit->source->state == State::Failed) {
                error = unit->source->error;
            } else {
                lock.unlock();
                try {
                    Run(*unit);
                } catch (const std::bad_alloc&) {
                    error = "Out of memory";
                } catch (const std::exception& e) {
                    error = ExplainResourceFailure(e.what(), input_);
                    if (error.empty()) error = "conversion failed";
                    // The pictures in the registry are ours: the message names the input.
                    error = std::regex_replace(error, std::regex("pixvane-[0-9]+-[A-Za-z0-9_]+"), input_);
                }
                lock.lock();
            }
            unit->error = error;
            unit->state = error.empty() ? State::Done : State::Failed;
            if (unit->kind == Unit::Kind::Decode && error.empty()) MeasureInput(unit->name);
            Release(unit->source);
            changed_.notify_all();
        }
    }

    // A picture whose readers have all run is dropped from the registry.
    void Release(Unit* source) {
        if (source && --source->users == 0 && !source->name.empty()) {
            ForgetRegistered(source->name);
            source->name.clear();
        }
    }

    void Run(Unit& unit) {
        switch (unit.kind) {
            case Unit::Kind::Decode:
                RunConvertCommand({input_, "mpr:" + unit.name}, input_, TCommandSettings{});
                break;
            case Unit::Kind::Prepare:
                Prepare(unit);
                break;
            case Unit::Kind::Render:
                Render(unit);
                break;
        }
    }

    // The list from "-resize" on, applied to its preparation; the resize
    // itself natively where it can be, exactly as the library does it.
    void Render(Unit& unit) {
        const auto& list = unit.options;
        const auto resize = std::find(list.begin() + 1, list.end() - 1, "-resize");
        const auto size = ExactSize(resize + 1 < list.end() - 1 ? *(resize + 1) : "");
        const bool resized = size && FastPathAllowed(FastPath::Resize) &&
                             ResizeExactly(unit.source->name, unit.name, size->first, size->second);
        TArgumentList rest{"mpr:" + (resized ? unit.name : unit.source->name)};
        rest.insert(rest.end(), resized ? resize + 2 : resize, list.end() - 1);
        rest.push_back(LiteralOutputName(unit.temporary));
        try {
            RunConvertCommand(rest, input_, settingsFor_(list.back()));
        } catch (...) {
            if (resized) ForgetRegistered(unit.name);
            throw;
        }
        if (resized) ForgetRegistered(unit.name);
    }

    // The input with the options before "-resize" applied: "-colors N
    // -dither" and "-fx A" by their native equivalents, the mask's options
    // in one pass, "-matte" and "+matte" without copying pixels where none
    // change, the rest in steps whose results between live in the registry.
    void Prepare(Unit& unit) {
        if (const std::size_t colors = DitheredColors(unit.options);
            colors && FastPathAllowed(FastPath::ColorReduction) &&
            ReduceColorsDithered(unit.source->name, unit.name, colors))
            return;
        const bool alphaPass = FastPathAllowed(FastPath::AlphaPass);
        if (alphaPass) {
            const TArgumentList& options = unit.options;
            if (options == TArgumentList{"-fx", "A", "-negate", "+matte"}) {
                ApplyAlphaFx(unit.source->name, unit.name, AlphaFx::MaskOfTransparency);
                return;
            }
            if (options.size() == 1 && (options[0] == "-matte" || options[0] == "+matte") &&
                SetMatteSharingPixels(unit.source->name, unit.name, options[0] == "-matte"))
                return;
        }
        const TArgumentList alphaFx{"-fx", "A"};
        std::vector<TArgumentList> steps{{}};
        const auto& options = unit.options;
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (alphaPass && options[i] == "-fx" && i + 1 < options.size() && options[i + 1] == "A") {
                steps.insert(steps.end(), {alphaFx, {}});
                ++i;
            } else {
                steps.back().push_back(options[i]);
            }
        }
        std::erase_if(steps, [](const TArgumentList& step) { return step.empty(); });
        if (steps.empty()) steps.emplace_back();  // no options: a plain copy
        std::string current = unit.source->name;
        auto forgetStep = [&] {
            if (current != unit.source->name) ForgetRegistered(current);
        };
        try {
            for (std::size_t k = 0; k < steps.size(); ++k) {
                const std::string to = k + 1 == steps.size() ? unit.name : unit.name + "-step" + std::to_string(k);
                if (steps[k] == alphaFx) {
                    ApplyAlphaFx(current, to);
                } else {
                    TArgumentList list{"mpr:" + current};
                    list.insert(list.end(), steps[k].begin(), steps[k].end());
                    list.push_back("mpr:" + to);
                    RunConvertCommand(list, input_, TCommandSettings{});
                }
                forgetStep();
                current = to;
            }
        } catch (...) {
            forgetStep();
            throw;
        }
    }

    const TOneLibraryThread oneLibraryThread_;  // the plan's two threads are enough
    const SettingsFor settingsFor_;
    const std::string input_;
    const std::string inputKey_;
    std::deque<std::unique_ptr<Unit>> units_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool tight_ = false;   // preparations one at a time (MeasureInput)
    bool probed_ = false;  // the fast paths' checks were asked for
    std::thread worker_;
};

TRenditionPlan::TRenditionPlan(const std::vector<TArgumentList>& lists, std::string inputKey, SettingsFor settingsFor)
    : work_(std::make_unique<Scheduler>(lists, std::move(inputKey), std::move(settingsFor))) {}

TRenditionPlan::~TRenditionPlan() = default;

const std::string& TRenditionPlan::Input() const { return work_->Input(); }
const std::string& TRenditionPlan::InputKey() const { return work_->InputKey(); }
bool TRenditionPlan::Has(const TArgumentList& list) { return work_->Find(list) != nullptr; }

void TRenditionPlan::Finish(const TArgumentList& list) {
    Scheduler::Unit* render = work_->Find(list);
    if (!render) throw std::logic_error("that list was not announced");
    work_->Finish(render);
}

}  // namespace pixvane
