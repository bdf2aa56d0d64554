// How many bytes a picture's pixels take decoded, read from its header
// alone, before anything decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pixvane {

// The bytes of a picture's pixels as its PNG or JPEG header gives them (a
// byte a sample, two past eight bits); none for other formats, or where the
// header is not within head.
std::optional<double> DecodedPixelBytes(std::span<const std::uint8_t> head);

}  // namespace pixvane
