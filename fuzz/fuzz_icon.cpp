// Any bytes read as an icon file end in an orderly refusal or a model.
#include <stdexcept>

#include "icondef/IconDef.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixvane::TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    pixvane::TIconFileHeader header;
    try {
        header.LoadFromStream(stream);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
