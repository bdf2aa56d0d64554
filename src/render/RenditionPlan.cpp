#include "render/RenditionPlan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "magick/MagickApi.h"

#include "platform/Files.h"
#include "core/ShownNames.h"
#include "native/AlphaPasses.h"
#include "native/ColorReduction.h"
#include "native/FastPaths.h"
#include "magick/MagickHandles.h"
#include "core/Progress.h"
#include "native/Resize.h"

namespace pixvane {

namespace {

std::atomic<unsigned> serviceCount{0};

}  // namespace

// The work of announced renditions, cut into units that either thread can
// run: decoding the input once, preparing it once for each kind, and
// rendering each size from its preparation into a temporary file that
// Finish moves into place.
class TRenditionPlan::Scheduler {
public:
    enum class State { Waiting, Running, Done, Failed };
    struct Unit {
        enum class Kind { Decode, Prepare, Render } kind;
        State state = State::Waiting;
        std::string error;
        Unit* source = nullptr;         // what it works from; none for Decode
        std::string name;               // registry name of its picture (Render: its resized one)
        ConversionKind made = kindNone; // Prepare: the kind it makes
        TOpenRows apart;                // Prepare: its picture, where kept apart from the library's cache
        TPlannedRendition rendition;    // Render: what it makes
        std::string temporary;          // Render: where it writes its output
        int users = 0;                  // units still to read its picture
        bool consumed = false;          // Render: Convert has taken it
        int cost = 0;
    };

    Scheduler(std::string input, const std::vector<TPlannedRendition>& renditions, std::string inputKey,
              SettingsFor settingsFor, std::unique_ptr<TPrefetchedInput> prefetched)
        : settingsFor_(std::move(settingsFor)),
          input_(std::move(input)),
          inputKey_(std::move(inputKey)),
          prefetched_(std::move(prefetched)) {
        const std::string prefix = "pixvane-" + std::to_string(serviceCount++) + "-";
        Unit& decode = Add(Unit::Kind::Decode, nullptr);
        decode.name = prefix + "input";
        for (const auto& rendition : renditions) {
            const ConversionKind kind = rendition.recipe.kind;
            Unit* prepared = FindPrepared(kind);
            if (!prepared) {
                prepared = &Add(Unit::Kind::Prepare, &decode);
                prepared->made = kind;
                prepared->name = prefix + "prepared-" + std::to_string(units_.size());
                // Colour reduction is by far the slowest step: start it first.
                prepared->cost = Reduces(kind) ? 2 : 1;
            }
            Unit& render = Add(Unit::Kind::Render, prepared);
            render.name = prefix + "resized-" + std::to_string(units_.size());
            render.rendition = rendition;
            render.temporary = TemporarySibling(rendition.output);
            shownNames_.push_back({render.temporary, rendition.output});
            shownNames_.push_back({LiteralOutputName(render.temporary), rendition.output});
        }
        for (const auto& unit : units_) {
            if (unit->name.empty()) continue;
            shownNames_.push_back({unit->name, input_});
            shownNames_.push_back({"mpr:" + unit->name, input_});
        }
        worker_ = std::thread([this] { Work(nullptr); });
    }

    // Waits for the unit that the worker is running (a stop asked for ends
    // it early, through the library's progress monitor and the native
    // passes' own checks), then drops everything not taken.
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

    // The render of this rendition not yet taken by Convert, if there is one.
    Unit* Find(const TPlannedRendition& rendition) {
        std::lock_guard lock(mutex_);
        for (auto& unit : units_)
            if (unit->kind == Unit::Kind::Render && !unit->consumed && unit->rendition == rendition) return unit.get();
        return nullptr;
    }

    // Runs units, the wanted one's first, until it is finished; then moves
    // its output into place or throws its failure.
    void Finish(Unit* render) {
        Work(render);
        render->consumed = true;
        const std::string& output = render->rendition.output;
        if (render->state == State::Failed) {
            RemoveFileQuietly(render->temporary);
            ThrowIfCancelled();  // what failed was stopped on request
            throw std::runtime_error(render->error);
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

    Unit* FindPrepared(ConversionKind kind) {
        for (auto& unit : units_)
            if (unit->kind == Unit::Kind::Prepare && unit->made == kind) return unit.get();
        return nullptr;
    }

    static bool Reduces(ConversionKind kind) { return kind == kind256 || kind == kind16; }

    static bool Finished(const Unit& unit) { return unit.state == State::Done || unit.state == State::Failed; }

    // Whether a preparation keeps a picture of its own (rather than sharing
    // the input's pixels, or making the mask's rows from them).
    static bool Copies(const Unit& unit) {
        return unit.kind == Unit::Kind::Prepare && unit.made != kindAlpha && unit.made != kindNoAlpha &&
               !(unit.made == kindMask && unit.apart);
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
        if (const TImageRef image = RegisteredImage(name, TException())) {
            const double copy = double(image->columns) * double(image->rows) * magick::CachedPixelBytes;
            const double room = double(GetMagickResourceLimit(MemoryResource)) + double(GetMagickResourceLimit(MapResource));
            tight_ = 3 * copy > room;
            onDisk_ = GetImagePixelCacheType(image.get()) == DiskCache;
        }
    }

    // A library command that may change a copy of a picture whose pixels
    // are on disk, and shared with the input's: the library copies such
    // pixels by opening their file anew, closing it under any other thread
    // reading it, whose read then fails. Those commands run while no other
    // unit reads the input; elsewhere copies are taken from memory, which
    // no reader notices.
    std::unique_lock<std::shared_mutex> ChangingShared() {
        return onDisk_ ? std::unique_lock(sharedPixels_) : std::unique_lock<std::shared_mutex>();
    }
    std::shared_lock<std::shared_mutex> ReadingShared() {
        return onDisk_ ? std::shared_lock(sharedPixels_) : std::shared_lock<std::shared_mutex>();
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
                // Messages name the input and outputs, not our pictures
                // and temporary files that stand for them.
                const TShownAs caller(callerNames_);
                const TShownAs shown(shownNames_);
                try {
                    Run(*unit);
                } catch (const std::bad_alloc&) {
                    error = "Out of memory";
                } catch (const std::exception& e) {
                    error = ExplainResourceFailure(e.what(), input_);
                    if (error.empty()) error = "conversion failed";
                }
                lock.lock();
            }
            unit->error = error;
            unit->state = error.empty() ? State::Done : State::Failed;
            if (unit->kind == Unit::Kind::Decode && error.empty()) MeasureInput(unit->name);
            // A preparation kept apart reads the input until its renders are done.
            if (!unit->apart) Release(unit->source);
            changed_.notify_all();
        }
    }

    // A picture whose readers have all run is dropped from the registry.
    void Release(Unit* source) {
        if (!source || --source->users != 0) return;
        if (!source->name.empty()) {
            ForgetRegistered(source->name);
            source->name.clear();
        }
        if (source->apart) {
            source->apart = nullptr;
            Release(source->source);
        }
    }

    void Run(Unit& unit) {
        ThrowIfCancelled();  // a stop asked for ends the plan between its steps
        switch (unit.kind) {
            case Unit::Kind::Decode:
                // The same bytes decoded earlier give the very same picture.
                if (prefetched_ && prefetched_->StoreAs(unit.name)) break;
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

    // The resize and the kind's finishing options, applied to its
    // preparation; the resize itself natively where it can be, exactly as
    // the library does it. A preparation kept apart that the native resize
    // cannot take is made by the library from the input, in one list.
    void Render(Unit& unit) {
        const TRecipe& recipe = unit.rendition.recipe;
        const Unit& prepared = *unit.source;
        bool resized = false;
        if (prepared.apart) {
            const auto reading = ReadingShared();
            const std::unique_ptr<TPreparedRows> rows = prepared.apart();
            resized = rows && ResizeExactly(*rows, unit.name, recipe.width, recipe.height);
        } else if (FastPathAllowed(FastPath::Resize)) {
            const auto reading = ReadingShared();
            resized = ResizeExactly(prepared.name, unit.name, recipe.width, recipe.height);
        }
        TArgumentList rest;
        if (resized) {
            rest = {"mpr:" + unit.name};
        } else if (prepared.apart) {
            rest = KindOptions(prepared.made);
            rest.insert(rest.begin(), "mpr:" + prepared.source->name);
        } else {
            rest = {"mpr:" + prepared.name};
        }
        for (const TArgumentList& part : {resized ? TArgumentList{} : ResizeArguments(recipe), FinishingOptions(recipe.kind)})
            rest.insert(rest.end(), part.begin(), part.end());
        rest.push_back(LiteralOutputName(unit.temporary));
        try {
            const auto reducing = !resized && prepared.apart && Reduces(prepared.made) ? LibraryReduction()
                                                                                      : std::unique_lock<std::mutex>();
            const auto changing = resized ? std::unique_lock<std::shared_mutex>() : ChangingShared();
            RunConvertCommand(rest, input_, settingsFor_(unit.rendition.output));
        } catch (...) {
            if (resized) ForgetRegistered(unit.name);
            throw;
        }
        if (resized) ForgetRegistered(unit.name);
    }

    // The library's dithered colour reduction fills a 128 MB table of its
    // own whatever the picture's size: one such reduction at a time, so
    // that a small picture's icon does not take a quarter of a gigabyte.
    static std::unique_lock<std::mutex> LibraryReduction() {
        static std::mutex mutex;
        return std::unique_lock<std::mutex>(mutex);
    }

    // Whether `apart` stands for the unit's picture.
    bool KeepApart(Unit& unit, TOpenRows apart) {
        std::lock_guard lock(mutex_);
        unit.apart = std::move(apart);
        return static_cast<bool>(unit.apart);
    }

    // The input made into the kind: the colour reductions and the alpha
    // passes by their native equivalents where they are proved equal,
    // "-matte" and "+matte" without copying pixels where none change, else
    // the kind's options through the library.
    void Prepare(Unit& unit) {
        const std::string& from = unit.source->name;
        // Where the native resize reads them, the reductions are kept by us
        // as one byte per pixel and the mask's rows are made from the
        // input's as its renders read them: a copy of the picture in the
        // library's cache is a fresh block of memory as large as the
        // picture (whose first touch costs more than the pass that fills
        // it), and may not fit its limits at all.
        const bool apart = FastPathAllowed(FastPath::Resize);
        if (PrepareNatively(unit, apart)) return;
        TArgumentList list = KindOptions(unit.made);
        list.insert(list.begin(), "mpr:" + from);
        list.push_back("mpr:" + unit.name);
        const auto reducing = Reduces(unit.made) ? LibraryReduction() : std::unique_lock<std::mutex>();
        const auto changing = ChangingShared();
        RunConvertCommand(list, input_, TCommandSettings{});
    }

    // Whether a native step made the unit's picture. Those kept apart and
    // the alpha rows only read the input; the others change a copy of it.
    bool PrepareNatively(Unit& unit, bool apart) {
        const std::string& from = unit.source->name;
        if (Reduces(unit.made) && DefaultDither() == RiemersmaDitherMethod && FastPathAllowed(FastPath::ColorReduction)) {
            const std::size_t colors = unit.made == kind256 ? 256 : 16;
            if (apart) {
                const auto reading = ReadingShared();
                if (KeepApart(unit, ReduceColorsDitheredApart(from, colors))) return true;
            }
            const auto changing = ChangingShared();
            if (ReduceColorsDithered(from, unit.name, colors)) return true;
        }
        if (FastPathAllowed(FastPath::AlphaPass)) {
            if (unit.made == kindMask) {
                if (apart) {
                    const auto reading = ReadingShared();
                    if (KeepApart(unit, MaskOfTransparencyApart(from))) return true;
                }
                const auto changing = ChangingShared();
                ApplyAlphaFx(from, unit.name, AlphaFx::MaskOfTransparency);
                return true;
            }
            const auto reading = ReadingShared();
            if ((unit.made == kindAlpha || unit.made == kindNoAlpha) &&
                SetMatteSharingPixels(from, unit.name, unit.made == kindAlpha))
                return true;
        }
        return false;
    }

    const TOneLibraryThread oneLibraryThread_;  // the plan's two threads are enough
    const SettingsFor settingsFor_;
    const std::string input_;
    const std::string inputKey_;
    const std::unique_ptr<TPrefetchedInput> prefetched_;
    std::deque<std::unique_ptr<Unit>> units_;
    std::vector<TShownName> shownNames_;
    const TShownNames callerNames_ = ShownNamesOfThisThread();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool tight_ = false;   // preparations one at a time (MeasureInput)
    bool onDisk_ = false;  // the input's pixels are on disk (MeasureInput)
    std::shared_mutex sharedPixels_;
    bool probed_ = false;  // the fast paths' checks were asked for
    std::thread worker_;
};

TRenditionPlan::TRenditionPlan(std::string input, const std::vector<TPlannedRendition>& renditions,
                               std::string inputKey, SettingsFor settingsFor,
                               std::unique_ptr<TPrefetchedInput> prefetched)
    : work_(std::make_unique<Scheduler>(std::move(input), renditions, std::move(inputKey), std::move(settingsFor),
                                        std::move(prefetched))) {}

TPrefetchedInput::TPrefetchedInput(std::string file, std::string key, std::string stamp)
    : key_(std::move(key)), name_("pixvane-" + std::to_string(serviceCount++) + "-prefetched") {
    worker_ = std::thread([this, file = std::move(file), stamp = std::move(stamp)] {
        try {
            RunConvertCommand({file, "mpr:" + name_}, file, TCommandSettings{});
            decoded_ = FileStamp(file) == stamp;
        } catch (...) {
            // Its plan decodes the file again and says why it fails.
        }
    });
}

TPrefetchedInput::~TPrefetchedInput() {
    if (worker_.joinable()) worker_.join();
    ForgetRegistered(name_);
}

bool TPrefetchedInput::StoreAs(const std::string& name) {
    if (worker_.joinable()) worker_.join();
    if (!decoded_) return false;
    const TException exception;
    const TImageRef image = RegisteredImage(name_, exception);
    const bool stored =
        image && SetImageRegistry(ImageRegistryType, name.c_str(), image.get(), exception.get()) != MagickFalse;
    ForgetRegistered(name_);
    decoded_ = false;
    return stored;
}

TRenditionPlan::~TRenditionPlan() = default;

const std::string& TRenditionPlan::Input() const { return work_->Input(); }
const std::string& TRenditionPlan::InputKey() const { return work_->InputKey(); }
bool TRenditionPlan::Has(const TPlannedRendition& rendition) { return work_->Find(rendition) != nullptr; }

void TRenditionPlan::Finish(const TPlannedRendition& rendition) {
    Scheduler::Unit* render = work_->Find(rendition);
    if (!render) throw std::logic_error("that list was not announced");
    work_->Finish(render);
}

}  // namespace pixvane
