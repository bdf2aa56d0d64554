#include "platform/FileStream.h"
#include "conversion/ImageMagickObject_TLB.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/Files.h"
#include "core/Progress.h"
#include "platform/UserFiles.h"
#include "platform/Leftovers.h"
#include "core/ShownNames.h"
#include "magick/RgbaWorkFile.h"
#include "native/FastPaths.h"
#include "render/Recipe.h"
#include "render/RenditionPlan.h"
#include "picture/PngImage.h"

namespace pixvane {

namespace {

// The extension of a file name when it is letters and digits alone, with
// its dot; else nothing.
std::string PlainExtension(const std::string& file) {
    const std::string ext = NameOf(PathOf(file).extension());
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
        // Opened once and checked as opened: a file swapped for a pipe after
        // the check above is still refused. Everything reads this opening.
        fd_ = OpenRegularFile(file);
        const std::string opened = OpenedFileName(fd_, file);
        // Of a picture of several frames or pages the first is read: the
        // others would only cost time (thousands of frames, say). An icon's
        // images are all read, for its largest.
        scene_ = LooksLikeIcon(opened) ? "" : "[0]";
        const std::string target = NameOf(std::filesystem::absolute(PathOf(file)));
        if (CopyPngWithoutText(opened, stem + ext)) {
            files_.push_back(stem + ext);
            return;
        }
        Link(opened, stem + ext);
        // A persistent cache keeps its pixels in a file beside it.
        if (ext == ".mpc" || ext == ".MPC") {
            const std::string cache = NameOf(PathOf(target).replace_extension(".cache"));
            if (std::filesystem::exists(PathOf(cache))) Link(cache, stem + ".cache");
        }
    }
    ~TLiteralInput() {
        for (const auto& name : files_) RemoveFileQuietly(name);
        if (fd_ >= 0) CloseFile(fd_);
    }
    TLiteralInput(const TLiteralInput&) = delete;
    TLiteralInput& operator=(const TLiteralInput&) = delete;

    const std::string& Name() const { return files_.empty() ? file_ : files_.front(); }
    // The name the library reads: with the scene to read, where it is ours
    // (with a scene, the library reads "%" in the name as it does in an
    // output's).
    std::string ReadName() const { return scene_.empty() ? Name() : LiteralOutputName(Name()) + scene_; }

private:
    void Link(const std::string& target, const std::string& link) {
        if (const int error = LinkTo(target, link))
            throw std::runtime_error("Cannot open file \"" + ShownName(file_) + "\". " + std::strerror(error));
        files_.push_back(link);
    }

    std::string file_;
    std::vector<std::string> files_;
    int fd_ = -1;
    std::string scene_;
};

// The library names no cause when it cannot create its output ("No such
// file or directory" for a folder it may not write to): look first. A link
// in the output's place is removed, so that the library writes a new file
// instead of the one the link points to.
void PrepareOutput(const std::string& file) {
    const std::filesystem::path parent = PathOf(file).parent_path();
    const std::string folder = parent.empty() ? "." : NameOf(parent);
    if (const int error = FolderWritable(folder)) throw CannotCreateFile(file, error);
    std::error_code error;
    if (std::filesystem::is_symlink(PathOf(file), error)) RemoveFileQuietly(file);
}


}  // namespace

// Identifies a version of a file: a file whose stamp (device, inode, size
// and times) is as it was keeps its identity; a copy that the caller
// declares takes its original's. Nothing is read to find two files equal.
class TMagickImage::ContentKeys {
public:
    std::string Of(const std::string& file) {
        const std::string stamp = FileStamp(file);
        if (stamp.empty()) return "";
        auto& known = known_[file];
        if (known.stamp != stamp) known = {stamp, file + "@" + stamp};
        return known.key;
    }
    void Copied(const std::string& original, const std::string& copy) {
        const auto from = known_.find(original);
        const std::string stamp = FileStamp(copy);
        if (from == known_.end() || from->second.stamp != FileStamp(original) || stamp.empty()) return;
        known_[copy] = {stamp, from->second.key};
    }

private:
    struct Known {
        std::string stamp, key;
    };
    std::map<std::string, Known> known_;
};

namespace {

// The renditions of lists that are all recipes on the same input, given by
// an absolute name (the plan outlives the current folder); else none.
std::vector<TPlannedRendition> Renditions(const std::vector<TArgumentList>& lists) {
    std::vector<TPlannedRendition> renditions;
    const std::string& input = lists.front().front();
    if (input.empty() || input.front() != '/') return {};
    for (const auto& list : lists) {
        const auto recipe = RecipeOf(list);
        if (!recipe || list.front() != input) return {};
        renditions.push_back({*recipe, list.back()});
    }
    return renditions;
}

}  // namespace

TMagickImage::TMagickImage(bool reuseWork, std::string scratchFolder, bool unpackedWorkFiles)
    : reuseWork_(reuseWork), scratchFolder_(std::move(scratchFolder)), unpackedWorkFiles_(unpackedWorkFiles),
      keys_(std::make_unique<ContentKeys>()) {}

TMagickImage::~TMagickImage() = default;

TCommandSettings TMagickImage::SettingsFor(const std::string& output) const {
    TCommandSettings settings;
    settings.workFile = !scratchFolder_.empty() && output.rfind(scratchFolder_, 0) == 0;
    settings.uncompressed = settings.workFile && unpackedWorkFiles_;
    return settings;
}

void TMagickImage::Expect(const std::vector<TArgumentList>& lists) {
    plan_.reset();
    if (!reuseWork_ || lists.empty()) return;
    const std::vector<TPlannedRendition> renditions = Renditions(lists);
    if (renditions.empty()) return;
    EnsureMagickLibrary();
    const std::string& input = lists.front().front();
    const std::string key = keys_->Of(input);
    if (prefetched_ && prefetched_->Key() != key) prefetched_.reset();
    if (!key.empty())
        plan_ = std::make_unique<TRenditionPlan>(
            input, renditions, key, [this](const std::string& output) { return SettingsFor(output); },
            std::move(prefetched_));
}

void TMagickImage::Prefetch(const std::string& file) {
    prefetched_.reset();
    // Only a work file of ours, which is read as it is (no link, no copy).
    if (!reuseWork_ || scratchFolder_.empty() || file.rfind(scratchFolder_, 0) != 0 || file.front() != '/') return;
    EnsureMagickLibrary();
    // Only a picture that the library keeps in memory with room to spare:
    // a larger one would go to its disk cache, perhaps for nothing.
    const auto size = PngHeaderSize(FileHead(file, 24));
    if (!size || double(size->first) * double(size->second) * magick::CachedPixelBytes >
                     double(GetMagickResourceLimit(MemoryResource)) / 2)
        return;
    // The key is of the very version of the file that is decoded: one
    // replaced meanwhile is not taken for it.
    const std::string stamp = FileStamp(file);
    const std::string key = keys_->Of(file);
    if (!key.empty() && !stamp.empty() && FileStamp(file) == stamp)
        prefetched_ = std::make_unique<TPrefetchedInput>(file, key, stamp);
}

void TMagickImage::Copied(const std::string& original, const std::string& copy) { keys_->Copied(original, copy); }

void TMagickImage::Convert(const TArgumentList& arguments) {
    if (arguments.size() < 2) throw std::invalid_argument("An argument list names an input and an output file");
    // Only the announced input is looked at for its content: the caller's
    // own files are read by the library alone.
    const auto recipe = plan_ ? RecipeOf(arguments) : std::nullopt;
    if (recipe && arguments.front() == plan_->Input() && keys_->Of(arguments.front()) == plan_->InputKey() &&
        plan_->Has({*recipe, arguments.back()})) {
        try {
            plan_->Finish({*recipe, arguments.back()});
        } catch (...) {
            plan_.reset();  // the command stops here: the rest is not wanted
            throw;
        }
        return;
    }
    plan_.reset();  // the announced work no longer fits what is asked
    prefetched_.reset();  // nor the picture decoded ahead: its memory is wanted
    const TLiteralInput input(arguments.front(), scratchFolder_);
    PrepareOutput(arguments.back());
    TArgumentList list = arguments;
    list.front() = input.ReadName();
    list.back() = LiteralOutputName(arguments.back());
    const TShownAs shown({{input.ReadName(), arguments.front()},
                          {input.Name(), arguments.front()},
                          {list.back(), arguments.back()}});
    TCommandSettings settings = SettingsFor(arguments.back());
    // A list of two names converts the picture as it is: what it reads
    // tells how much it writes.
    settings.uncompressed = settings.uncompressed || (settings.workFile && arguments.size() == 2 &&
                                                      WorthStoringUnpacked(FileHead(input.Name(), 256 * 1024)));
    // The writer's count of a soft logo's colours costs more than reading
    // it: where the count can only end in RGBA, the writer is told so.
    settings.rgba = settings.workFile && arguments.size() == 2 && WriterKeepsRgba(input.Name()) &&
                    FastPathAllowed(FastPath::RgbaWorkFile);
    const bool existed = PathKind(arguments.back()) != TPathKind::Missing;
    try {
        RunConvertCommand(list, arguments.front(), settings);
    } catch (const TCancelled&) {
        // A step stopped part-way may have written part of a new output.
        if (!existed) RemoveFileQuietly(arguments.back());
        throw;
    }
}

}  // namespace pixvane
