// ICC profiles of RGB colour spaces, written by the program: the sRGB
// profile that colour management converts pictures into, without a profile
// file on the system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pixvane {

// An RGB colour space as an ICC display profile describes it: the XYZ
// colours of its red, green and blue primaries, adapted to D50 as ICC wants
// them, and its tone curve: a pure gamma, or (gamma 0) sRGB's own curve.
struct TRgbSpace {
    std::string description;
    std::array<double, 3> red, green, blue;
    double gamma = 0;
};

// sRGB (IEC 61966-2-1).
const TRgbSpace& SrgbSpace();

// An ICC version 2 display profile of the space (header, description,
// white point, primaries, tone curves, copyright).
std::vector<std::uint8_t> RgbProfile(const TRgbSpace& space);

}  // namespace pixvane
