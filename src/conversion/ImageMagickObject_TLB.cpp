#include "ImageMagickObject_TLB.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/Files.h"
#include "conversion/ColorReduction.h"
#include "conversion/FastPaths.h"
#include "conversion/Resize.h"
#include "picture/PngImage.h"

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

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The extension of a file name when it is letters and digits alone, with
// its dot; else nothing.
std::string PlainExtension(const std::string& file) {
    const std::string ext = std::filesystem::path(file).extension().string();
    if (ext.size() < 2 || ext.size() > 16 ||
        !std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isalnum(c); }))
        return "";
    return ext;
}

// The library reads a name as syntax: "[1]" picks a scene, "*" and "?"
// are patterns, "@" names a list of files, "png:" a coder. The caller's
// input reaches it through a link of ours, in the process's private folder,
// whose name means only itself; the extension stays, since it tells the
// format of files that carry no signature. A PNG's text and profile
// chunks stay behind (see CopyPngWithoutText). Work files, named by the
// program and written without such chunks, are read as they are.
class TLiteralInput {
public:
    TLiteralInput(const std::string& file, const std::string& workFolder) : file_(file) {
        RequireRegularFile(file);
        if (!workFolder.empty() && file.rfind(workFolder, 0) == 0 &&
            file.find_first_of("[]{}*?@%~:", workFolder.size()) == std::string::npos)
            return;
        static std::atomic<unsigned> counter{0};
        const std::string ext = PlainExtension(file);
        const std::string stem = PrivateFolder() + "input-" + std::to_string(counter++);
        const std::string target = std::filesystem::absolute(file).string();
        if (CopyPngWithoutText(target, stem + ext)) {
            files_.push_back(stem + ext);
            return;
        }
        Link(target, stem + ext);
        // A persistent cache keeps its pixels in a file beside it.
        if (ext == ".mpc" || ext == ".MPC") {
            const std::string cache = std::filesystem::path(target).replace_extension(".cache").string();
            if (std::filesystem::exists(cache)) Link(cache, stem + ".cache");
        }
    }
    ~TLiteralInput() {
        for (const auto& name : files_) RemoveFileQuietly(name);
    }
    TLiteralInput(const TLiteralInput&) = delete;
    TLiteralInput& operator=(const TLiteralInput&) = delete;

    const std::string& Name() const { return files_.empty() ? file_ : files_.front(); }

private:
    void Link(const std::string& target, const std::string& link) {
        if (::symlink(target.c_str(), link.c_str()) != 0)
            throw std::runtime_error("Cannot open file \"" + file_ + "\". " + std::strerror(errno));
        files_.push_back(link);
    }

    std::string file_;
    std::vector<std::string> files_;
};

// The library names no cause when it cannot create its output ("No such
// file or directory" for a folder it may not write to): look first. A link
// in the output's place is removed, so that the library writes a new file
// instead of the one the link points to.
void PrepareOutput(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw std::runtime_error("Cannot create file \"" + file + "\". " + std::strerror(errno));
    std::error_code error;
    if (std::filesystem::is_symlink(file, error)) RemoveFileQuietly(file);
}

// The output name with each "%" doubled, which the library reads as a
// plain "%" rather than the start of a number or property.
std::string LiteralOutput(const std::string& file) { return Replace(file, "%", "%%"); }

}  // namespace

// Identifies a file by its bytes. A file whose name, size and times are
// as they were when it was last read keeps its identity without a read.
class TMagickImage::ContentKeys {
public:
    std::string Of(const std::string& file) {
        const std::string stamp = FileStamp(file);
        if (stamp.empty()) return "";
        if (file == file_ && stamp == stamp_) return key_;
        // In pieces: a large picture is not held a second time for this.
        std::ifstream in(file, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        std::uint64_t size = 0;
        std::size_t hash = 0;
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            const auto n = static_cast<std::size_t>(in.gcount());
            size += n;
            hash = hash * 1000003u ^ std::hash<std::string_view>{}(std::string_view(chunk.data(), n));
        }
        if (in.bad()) return "";
        file_ = file;
        stamp_ = stamp;
        key_ = std::to_string(size) + ":" + std::to_string(hash);
        return key_;
    }

private:
    std::string file_, stamp_, key_;
};

// The work of announced lists, cut into units that either thread can run:
// decoding the input once, preparing it once for each distinct set of
// options before "-resize", and rendering each list from its preparation
// into a temporary file that Convert moves into place.
class TMagickImage::Plan {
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

    Plan(const TMagickImage& service, const std::vector<TArgumentList>& lists, std::string inputKey)
        : service_(service), input_(lists.front().front()), inputKey_(std::move(inputKey)) {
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
    ~Plan() {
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
            throw std::runtime_error(Replace(render->error, render->temporary, output));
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

    // A unit that this thread can run now, or null. The wanted unit's own
    // chain comes first; then the costliest preparation; then renders in
    // list order. Colour reductions run on the worker alone, one after the
    // other: each takes memory the size of the picture several times over,
    // and the same thread can use it again for the next.
    Unit* NextRunnable(Unit* wanted) {
        const bool worker = wanted == nullptr;
        auto runnable = [&](const Unit* u) {
            return u->state == State::Waiting && (!u->source || Finished(*u->source)) && (worker || u->cost < 2);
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
                }
                lock.lock();
            }
            unit->error = error;
            unit->state = error.empty() ? State::Done : State::Failed;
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
        rest.push_back(unit.temporary);
        try {
            RunConvertCommand(rest, input_, service_.SettingsFor(list.back()));
        } catch (...) {
            if (resized) ForgetRegistered(unit.name);
            throw;
        }
        if (resized) ForgetRegistered(unit.name);
    }

    // The input with the options before "-resize" applied: "-colors N
    // -dither" and "-fx A" by their native equivalents, the rest in steps
    // whose results between live in the registry.
    void Prepare(Unit& unit) {
        if (const std::size_t colors = DitheredColors(unit.options);
            colors && FastPathAllowed(FastPath::ColorReduction) &&
            ReduceColorsDithered(unit.source->name, unit.name, colors))
            return;
        const TArgumentList alphaFx{"-fx", "A"};
        std::vector<TArgumentList> steps{{}};
        const auto& options = unit.options;
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (options[i] == "-fx" && i + 1 < options.size() && options[i + 1] == "A") {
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
    const TMagickImage& service_;
    const std::string input_;
    const std::string inputKey_;
    std::deque<std::unique_ptr<Unit>> units_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread worker_;
};

namespace {

bool Announceable(const TArgumentList& list, const std::string& input) {
    return list.size() >= 4 && list.front() == input && !input.empty() && input.front() == '/' &&
           std::find(list.begin() + 1, list.end() - 1, "-resize") != list.end() - 1;
}

}  // namespace

TMagickImage::TMagickImage(bool reuseWork, std::string scratchFolder)
    : reuseWork_(reuseWork), scratchFolder_(std::move(scratchFolder)), keys_(std::make_unique<ContentKeys>()) {}

TMagickImage::~TMagickImage() = default;

TCommandSettings TMagickImage::SettingsFor(const std::string& output) const {
    TCommandSettings settings;
    settings.workFile = !scratchFolder_.empty() && output.rfind(scratchFolder_, 0) == 0;
    return settings;
}

void TMagickImage::Expect(const std::vector<TArgumentList>& lists) {
    plan_.reset();
    if (!reuseWork_ || lists.empty()) return;
    const std::string& input = lists.front().front();
    if (!std::all_of(lists.begin(), lists.end(), [&](const auto& l) { return Announceable(l, input); })) return;
    connected_ = true;
    EnsureMagickLibrary();
    const std::string key = keys_->Of(input);
    if (!key.empty()) plan_ = std::make_unique<Plan>(*this, lists, key);
}

void TMagickImage::Convert(const TArgumentList& arguments) {
    connected_ = true;
    if (arguments.size() < 2) throw std::invalid_argument("An argument list names an input and an output file");
    // Only the announced input is looked at for its content: the caller's
    // own files are read by the library alone.
    if (plan_ && arguments.front() == plan_->Input() && keys_->Of(arguments.front()) == plan_->InputKey()) {
        if (Plan::Unit* render = plan_->Find(arguments)) {
            try {
                plan_->Finish(render);
            } catch (...) {
                plan_.reset();  // the command stops here: the rest is not wanted
                throw;
            }
            return;
        }
    }
    plan_.reset();  // the announced work no longer fits what is asked
    const TLiteralInput input(arguments.front(), scratchFolder_);
    PrepareOutput(arguments.back());
    TArgumentList list = arguments;
    list.front() = input.Name();
    list.back() = LiteralOutput(arguments.back());
    try {
        RunConvertCommand(list, arguments.front(), SettingsFor(arguments.back()));
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(Replace(error.what(), input.Name(), arguments.front()));
    }
}

}  // namespace pixvane
