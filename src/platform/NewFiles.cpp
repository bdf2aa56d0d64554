/*
 * Words the refusal for a name already taken: a link is named first, whatever `force` says, and
 * --force is suggested only without it.
 */
#include "platform/NewFiles.h"

namespace pixvane {

std::string InTheWay(const std::string& file, bool link, bool force) {
    return "Cannot create file \"" + file + "\": " +
           (link    ? std::string("a link of that name is there, and links are not followed")
            : force ? std::string("something other than a file of that name is there")
                    : std::string("a file of that name is there already (--force replaces it)"));
}

}  // namespace pixvane
