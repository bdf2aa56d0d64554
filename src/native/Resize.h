// "-resize WxH!" with the library's own filters, in fewer passes over memory.
#pragma once

#include <cstddef>
#include <string>

#include "native/PreparedRows.h"

namespace pixvane {

// Stores in `to` the registered picture `from` resized to exactly
// columns x rows, pixel for pixel as the library's resize gives it. Returns
// false, having stored nothing, for a picture or size that the library would
// treat in another way; the caller then lets the library do it.
bool ResizeExactly(const std::string& from, const std::string& to, std::size_t columns, std::size_t rows);

// The same, from a prepared picture kept outside the library's cache, read
// once from the top down. Throws std::bad_alloc where memory runs out.
bool ResizeExactly(TPreparedRows& from, const std::string& to, std::size_t columns, std::size_t rows);

// Whether the library exports the filter functions the resize takes its
// weights from.
bool ResizeFiltersFound();

}  // namespace pixvane
