// From a user's picture to its renditions, or out to another file: the one
// sequence that the window and the command line both run. The picture is
// imported into a work file once; made the renditions' input; its recipes
// are announced together, so that the conversion service can share their
// work; each is rendered through the service's argument list and finished
// in its kind's layout.
#pragma once

#include <string>
#include <vector>

#include "conversion/ImageMagickObject_TLB.h"
#include "picture/Picture.h"
#include "render/Recipe.h"

namespace pixvane {

// The work files of one folder, named here and nowhere else.
class TWorkFiles {
public:
    // `folder` ends with its separator.
    explicit TWorkFiles(std::string folder) : folder_(std::move(folder)) {}
    // The user's picture as loaded.
    std::string Loaded() const { return folder_ + "tmpload.png"; }
    // A picture dropped from outside onto one slot.
    std::string Dropped() const { return folder_ + "tmpdrop.png"; }
    // What every rendition is made from.
    std::string Input() const { return folder_ + "tmp.png"; }
    // A picture fitted into a square.
    std::string Squared() const { return folder_ + "tmpsquare.png"; }
    // Where a recipe's rendition is written: "tmpdest<width>_<kind>.png",
    // or ".bmp" for the mask.
    std::string Rendition(const TRecipe& recipe) const;

private:
    std::string folder_;
};

class TPipeline {
public:
    // The service and the folder (with its separator) of the work files.
    // With `storedRenditions`, the renditions' work files go unpacked: a
    // run that reads each once and then removes its folder.
    TPipeline(IMagickImage& magick, std::string workFolder, bool storedRenditions = false);

    const TWorkFiles& Files() const { return files_; }

    struct TImported {
        TPicture picture;
        std::string warning;  // for the user; "" for none
    };
    // Reads the user's file into the work file `into` (Loaded() or
    // Dropped()) and from there, decoded for showing when `shown`. A picture
    // loaded into Loaded() is likely the renditions' next input: the service
    // may start decoding it at once. Throws what the import throws.
    // With `toSrgb`, a picture with a colour profile is converted to sRGB.
    // A drawing is drawn with its longer side at `drawnAt` pixels where
    // that is given.
    TImported Import(const std::string& file, const std::string& into, bool shown, bool toSrgb = false, int drawnAt = 0);

    // The picture fitted into a square as large as its longer side, centred,
    // with transparent margins (the picture itself when it is square), so
    // that its renditions are not stretched.
    TPicture Squared(const TPicture& picture);

    // Makes `picture` the renditions' input: written to Input(), unless it
    // is there already, as this pipeline wrote it.
    void UseAsInput(const TPicture& picture);

    // Announces the recipes about to be rendered from the input, in order.
    void Expect(const std::vector<TRecipe>& recipes);

    // Renders one recipe from the input through the service and finishes it
    // in its kind's layout: the rendition, also in Files().Rendition().
    TPicture Render(const TRecipe& recipe);

    // Writes `picture` (through Loaded()) to the user's file `destination`
    // in the format its name says.
    void Export(const TPicture& picture, const std::string& destination);

    // The argument list that renders a recipe from Input().
    TArgumentList Arguments(const TRecipe& recipe) const;

private:
    IMagickImage& magick_;
    TWorkFiles files_;
    bool storedRenditions_;
    // The picture last imported into Loaded(), with that file's stamp then;
    // and the picture last written to Input(), with its stamp.
    TPicture loaded_, input_;
    std::string loadedStamp_, inputStamp_;
};

}  // namespace pixvane
