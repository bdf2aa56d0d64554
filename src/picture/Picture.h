// What an image view holds: at most one graphic, of whichever kind loaded
// it. A TPicture is a value: copying it gives an independent picture of the
// same kind (the graphic itself is immutable and shared).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "picture/Bitmap.h"
#include "picture/Graphic.h"
#include "picture/PngImage.h"

namespace pixvane {

class TPicture {
public:
    using Reader = std::function<std::shared_ptr<const TGraphic>(std::vector<std::uint8_t>)>;

    // Makes files whose name ends in "." + extension (any case) load through
    // reader. Bitmaps, icons and metafiles are known from the start; PNG is
    // registered by the program at start-up (RegisterPngFormat).
    static void RegisterFileFormat(const std::string& extension, Reader reader);

    bool Empty() const { return !graphic_; }
    const TGraphic* Graphic() const { return graphic_.get(); }
    const TPngImage* Png() const { return dynamic_cast<const TPngImage*>(graphic_.get()); }
    const TBitmap* Bitmap() const { return dynamic_cast<const TBitmap*>(graphic_.get()); }

    // Chooses the reader by the file name's extension and replaces the held
    // graphic only when the whole file was read.
    void LoadFromFile(const std::string& fileName);
    // Writes the graphic in its own format whatever the name says; an empty
    // picture writes nothing.
    void SaveToFile(const std::string& fileName) const;
    void Assign(const TPicture& other) { graphic_ = other.graphic_; }
    void SetGraphic(std::shared_ptr<const TGraphic> graphic) { graphic_ = std::move(graphic); }

private:
    std::shared_ptr<const TGraphic> graphic_;
};

void RegisterPngFormat();

// The whole file, or the file layer's error naming it.
std::vector<std::uint8_t> ReadWholeFile(const std::string& fileName);
// Writes a work file whole: into a new file beside it, renamed over it, so
// that a link of that name is replaced, never written through.
void WriteWholeFile(const std::string& fileName, const std::vector<std::uint8_t>& bytes);

}  // namespace pixvane
