// Running one argument list through the library's convert command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "magick/MagickLibrary.h"

namespace pixvane {

using TArgumentList = std::vector<std::string>;

// text with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// A file name of ours (a work file, a temporary one) as the library must be
// given it to write exactly that file: each "%" doubled, which it reads as
// a plain "%" rather than the start of a number or property. Every output
// name that reaches the library goes through this.
std::string LiteralOutputName(const std::string& file);

// The list as the library is given it: a "-dither" with no method after it
// gets the library's default method, as older versions took it.
TArgumentList LibraryArguments(const TArgumentList& arguments);

// The method that a "-dither" with none named gets, and its name
// ("Riemersma").
DitherMethod DefaultDither();
const std::string& DefaultDitherMethod();

struct TCommandSettings {
    // The output is a work file, written once and read soon: PNG with the
    // fastest compression, since time matters more than size, and without
    // the picture's text, profile, time and other metadata, which no pixel
    // needs.
    bool workFile = false;
    // ... and its pixels go unpacked (zlib's stored blocks): deflating a
    // large picture costs more time than the room it saves is worth.
    bool uncompressed = false;
    // ... and the picture is one the writer would keep as 8-bit RGBA after
    // counting its colours (see WriterKeepsRgba): it is told so instead.
    bool rgba = false;
};

// Whether a picture converted as it is into a work file (a load) is better
// written unpacked, from the head of its file: a PNG or JPEG of at most
// 512 MiB of pixels. zlib's fastest level saved a tenth of a photograph and
// half of a 16-bit gradient, and took most of the load's time (and more of
// every read of the file); past that size the room saved counts more. Other
// formats, and pictures whose header is not within head, are packed.
bool WorthStoringUnpacked(std::span<const std::uint8_t> head);

// Runs the convert command on the list; throws the library's description of
// the first failure. `input` names the picture when the library only says
// that nothing came out of it.
void RunConvertCommand(const TArgumentList& arguments, const std::string& input, TCommandSettings settings = {});

}  // namespace pixvane
