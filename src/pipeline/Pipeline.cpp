#include "pipeline/Pipeline.h"

#include <algorithm>

#include "platform/Files.h"
#include "io/Export.h"
#include "io/Import.h"
#include "render/Renditions.h"

namespace pixvane {

std::string TWorkFiles::Rendition(const TRecipe& recipe) const {
    return folder_ + RenditionFileName(recipe.width, recipe.kind);
}

TPipeline::TPipeline(IMagickImage& magick, std::string workFolder, bool storedRenditions)
    : magick_(magick), files_(std::move(workFolder)), storedRenditions_(storedRenditions) {}

TPipeline::TImported TPipeline::Import(const std::string& file, const std::string& into, bool shown, bool toSrgb,
                                       int drawnAt) {
    TImported imported;
    imported.warning = ImportPicture(magick_, file, into, toSrgb, drawnAt);
    const bool loaded = into == files_.Loaded();
    // "Create all icons" is likely next, on these very bytes: the library
    // may read them while the picture is decoded for its view.
    if (loaded) magick_.Prefetch(into);
    imported.picture.LoadFromFile(into);
    if (!shown) imported.picture.Graphic()->DropDecoded();
    if (loaded) {
        loaded_.Assign(imported.picture);
        loadedStamp_ = FileStamp(into);
    }
    return imported;
}

TPicture TPipeline::Squared(const TPicture& picture) {
    const int width = picture.Graphic()->Width(), height = picture.Graphic()->Height();
    if (width == height) return picture;
    const std::string file = files_.Squared(), side = std::to_string(std::max(width, height));
    picture.SaveToFile(file);
    magick_.Convert({file, "-background", "none", "-gravity", "center", "-extent", side + "x" + side, file});
    TPicture squared;
    squared.LoadFromFile(file);
    squared.Graphic()->DropDecoded();
    return squared;
}

void TPipeline::UseAsInput(const TPicture& picture) {
    const std::string input = files_.Input();
    // Writing the same picture again gives the same bytes; skip it while
    // the file is as this pipeline left it.
    if (!picture.Empty() && picture.Graphic() == input_.Graphic() && FileStamp(input) == inputStamp_) return;
    picture.SaveToFile(input);
    input_.Assign(picture);
    inputStamp_ = FileStamp(input);
    // The loaded picture's bytes, written again: what the service decoded
    // of the one serves the other.
    if (!picture.Empty() && picture.Graphic() == loaded_.Graphic() && FileStamp(files_.Loaded()) == loadedStamp_)
        magick_.Copied(files_.Loaded(), input);
}

TArgumentList TPipeline::Arguments(const TRecipe& recipe) const {
    return RecipeArguments(recipe, files_.Input(), files_.Rendition(recipe));
}

void TPipeline::Expect(const std::vector<TRecipe>& recipes) {
    std::vector<TArgumentList> lists;
    for (const TRecipe& recipe : recipes) lists.push_back(Arguments(recipe));
    magick_.Expect(lists);
}

TPicture TPipeline::Render(const TRecipe& recipe) {
    const TArgumentList list = Arguments(recipe);
    magick_.Convert(list);
    return FinishRendition(list.back(), recipe.kind, recipe.width, recipe.height, storedRenditions_);
}

void TPipeline::Export(const TPicture& picture, const std::string& destination) {
    // The picture's own bytes, unless they are in Loaded() as imported.
    if (picture.Graphic() != loaded_.Graphic() || FileStamp(files_.Loaded()) != loadedStamp_)
        picture.SaveToFile(files_.Loaded());
    ExportPicture(magick_, files_.Loaded(), destination);
}

}  // namespace pixvane
