// The GNU build identity of loaded code: what tells one build of a library
// or of the program from another, where a release string does not.
#pragma once

#include <string>

namespace pixvane {

// The build identity (hex) of the loaded object that holds `address` (of
// the program itself for nullptr); empty when it has none.
std::string BuildId(const void* address);

}  // namespace pixvane
