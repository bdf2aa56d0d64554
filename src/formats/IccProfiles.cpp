/*
 * Builds an ICC version 2 display profile in memory. RgbProfile first makes the data of every tag
 * with the helpers, then lays out tag table and data together, and last puts the 128-byte header
 * in front, because the header opens with the total size. All helpers append to a byte vector,
 * most significant byte first, so the order of the calls is the layout of the file.
 */
#include "formats/IccProfiles.h"

#include <cmath>

namespace pixvane {

namespace {

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
// Reads exactly four characters, so shorter names are padded with a space, as in "RGB ".
void PutTag(std::vector<std::uint8_t>& out, const char* signature) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(signature[i]));
}
// A signed 15.16 fixed-point number.
void PutFixed(std::vector<std::uint8_t>& out, double value) {
    // Rounded to the nearest step: 0.9642 * 65536 = 63189.8 is stored as 63190. The signed step in
    // between keeps negative values as two's complement.
    Put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(value * 65536.0))));
}

std::vector<std::uint8_t> Xyz(const std::array<double, 3>& xyz) {
    std::vector<std::uint8_t> tag;
    PutTag(tag, "XYZ ");
    Put32(tag, 0);
    for (double v : xyz) PutFixed(tag, v);
    return tag;
}

std::vector<std::uint8_t> Text(const std::string& text) {
    std::vector<std::uint8_t> tag;
    PutTag(tag, "text");
    Put32(tag, 0);
    tag.insert(tag.end(), text.begin(), text.end());
    tag.push_back(0);
    return tag;
}

// textDescriptionType: the ASCII form, and empty Unicode and ScriptCode
// forms.
std::vector<std::uint8_t> Description(const std::string& text) {
    std::vector<std::uint8_t> tag;
    PutTag(tag, "desc");
    Put32(tag, 0);
    // The count includes the closing zero: 18 for the 17 characters of "sRGB IEC61966-2.1".
    Put32(tag, static_cast<std::uint32_t>(text.size() + 1));
    tag.insert(tag.end(), text.begin(), text.end());
    tag.push_back(0);
    Put32(tag, 0);  // Unicode language
    Put32(tag, 0);  // Unicode count
    Put16(tag, 0);  // ScriptCode code
    tag.push_back(0);  // ScriptCode count
    // The ScriptCode text has a fixed length of 67 bytes, which are there even when its count is
    // 0.
    tag.insert(tag.end(), 67, 0);
    return tag;
}

// A pure gamma as one 8.8 number; sRGB's curve as a table of 1024 steps.
std::vector<std::uint8_t> Curve(double gamma) {
    std::vector<std::uint8_t> tag;
    PutTag(tag, "curv");
    Put32(tag, 0);
    // An entry count of 1 tells readers that the one value is a gamma, not a table: 2.2 is stored
    // as round(563.2) = 563.
    if (gamma > 0) {
        Put32(tag, 1);
        Put16(tag, static_cast<std::uint16_t>(std::lround(gamma * 256.0)));
        return tag;
    }
    constexpr int Steps = 1024;
    Put32(tag, Steps);
    for (int i = 0; i < Steps; ++i) {
        // Divided by Steps - 1, so the last entry is exactly 1 and is stored as 65535. The
        // straight part of the curve ends at i = 41 (0.0401); from 42 (0.0411) the power applies.
        const double v = double(i) / (Steps - 1);
        const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        Put16(tag, static_cast<std::uint16_t>(std::lround(linear * 65535.0)));
    }
    return tag;
}

}  // namespace

const TRgbSpace& SrgbSpace() {
    static const TRgbSpace srgb{"sRGB IEC61966-2.1",
                                {0.4360747, 0.2225045, 0.0139322},
                                {0.3850649, 0.7168786, 0.0971045},
                                {0.1430804, 0.0606169, 0.7141733},
                                0};
    return srgb;
}

std::vector<std::uint8_t> RgbProfile(const TRgbSpace& space) {
    const std::vector<std::uint8_t> curve = Curve(space.gamma);
    const std::pair<const char*, std::vector<std::uint8_t>> tags[] = {
        {"desc", Description(space.description)},
        {"cprt", Text("No copyright, use freely")},
        {"wtpt", Xyz({0.9642, 1.0, 0.8249})},
        {"rXYZ", Xyz(space.red)},
        {"gXYZ", Xyz(space.green)},
        {"bXYZ", Xyz(space.blue)},
        {"rTRC", curve},
        {"gTRC", curve},
        {"bTRC", curve},
    };
    constexpr std::size_t HeaderSize = 128;
    const std::size_t count = std::size(tags);
    std::vector<std::uint8_t> data;  // the tags' data, each at a multiple of 4
    std::vector<std::uint8_t> table;
    Put32(table, static_cast<std::uint32_t>(count));
    // Where the tag data starts, counted from the start of the profile: header, tag count and 12
    // bytes for each entry, so 128 + 4 + 12 * 9 = 240 for nine tags.
    std::size_t offset = HeaderSize + 4 + 12 * count;
    std::size_t curveOffset = 0;
    for (const auto& [signature, bytes] : tags) {
        PutTag(table, signature);
        // The three curves share one copy.
        const bool sharedCurve = bytes == curve && curveOffset != 0;
        const std::size_t at = sharedCurve ? curveOffset : offset + data.size();
        // A curveOffset of 0 means that no curve is stored yet; no real offset can be 0, as the
        // header comes first.
        if (bytes == curve && curveOffset == 0) curveOffset = at;
        Put32(table, static_cast<std::uint32_t>(at));
        // The size without the padding that follows the data; readers find the next tag by its own
        // offset.
        Put32(table, static_cast<std::uint32_t>(bytes.size()));
        if (sharedCurve) continue;
        data.insert(data.end(), bytes.begin(), bytes.end());
        while (data.size() % 4) data.push_back(0);
    }
    const std::size_t size = HeaderSize + table.size() + data.size();
    std::vector<std::uint8_t> profile;
    Put32(profile, static_cast<std::uint32_t>(size));
    Put32(profile, 0);             // preferred CMM
    Put32(profile, 0x02100000);    // version 2.1
    PutTag(profile, "mntr");       // a display
    PutTag(profile, "RGB ");
    PutTag(profile, "XYZ ");
    for (int i = 0; i < 6; ++i) Put16(profile, 0);  // date
    PutTag(profile, "acsp");
    Put32(profile, 0);  // platform
    Put32(profile, 0);  // flags
    Put32(profile, 0);  // device manufacturer
    Put32(profile, 0);  // device model
    Put32(profile, 0);  // device attributes
    Put32(profile, 0);
    Put32(profile, 0);  // rendering intent: perceptual
    // The D50 illuminant, the same values as in the "wtpt" tag.
    PutFixed(profile, 0.9642);
    PutFixed(profile, 1.0);
    PutFixed(profile, 0.8249);
    Put32(profile, 0);  // creator
    // The fields above take 84 bytes; the rest of the header is zero. The offsets in the table
    // count on the table starting at exactly 128.
    profile.resize(HeaderSize, 0);
    profile.insert(profile.end(), table.begin(), table.end());
    profile.insert(profile.end(), data.begin(), data.end());
    return profile;
}

}  // namespace pixvane
