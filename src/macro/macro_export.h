// The macro export: a run of custom macro variables and variable 503, shown
// on standard output and written to macro.txt.
#pragma once

#include "controller/cncadapter.h"
#include "base/result.h"

#include <cstdint>
#include <span>

namespace ncbridge {

// Writes one fixed-3 line per value, then "X" + x_value, then "Y" + y_value
// in plain form without a final line feed. The file is replaced whole, by a
// rename, and synced: a failed write leaves the earlier file as it was. The
// text goes out through a bounded buffer, never built whole.
Status macror_to_file(const char* file_name, std::span<const double> values, uint32_t x_value, double y_value);

// Reads `count` variables from `start`, prints them, reads variable 503 and
// writes macro.txt, which is touched only after both reads succeeded.
Status run_macro_export(CncAdapter& adapter, uint32_t start, uint32_t count);

}  // namespace ncbridge
