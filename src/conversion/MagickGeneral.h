// The image formats offered by the file dialogs, and the dialog filters
// built from them. The list is fixed: the program does not ask the library
// which formats it has, so a format missing from this build of the library
// fails when it is used, with the library's own message.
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

}  // namespace pixvane
