// The image formats offered by the file dialogs, and the dialog filters
// built from them. The list is fixed: the program does not ask the library
// which formats it has, so a format missing from this build of the library
// fails when it is used, with the library's own message. The library is
// asked only whether it can write the format a name asks for.
#pragma once

#include <array>
#include <string>

namespace pixvane {

struct TFilterItemType {
    const char* Name;         // capitals; also the file extension
    const char* Mode;         // "R", "W" or "RW"
    const char* Description;  // as shown in the dialog
};

extern const std::array<TFilterItemType, 102> FilterItems;

// The filter string ("Description|*.a;*.b|...") of every format whose Mode
// holds the letter mode ('R' or 'W'); an empty string for any other letter.
std::string BuildFilter(char mode);

// The format a file name's extension names, in capitals ("PNG" for
// "a.png"); empty for a name without one.
std::string FormatOfName(const std::string& fileName);

// Throws "ImageMagick cannot write <FORMAT> files" when the library has no
// writer for the format that the file name's extension names. A name
// without an extension is written in the picture's own format.
void RequireWritableFormat(const std::string& fileName);

}  // namespace pixvane
