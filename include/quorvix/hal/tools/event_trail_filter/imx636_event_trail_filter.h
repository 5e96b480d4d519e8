#pragma once

#include <quorvix/base/define/export.h>

#include <map>
#include <string>

namespace quorvix {

// STC timing per trail-filter threshold in milliseconds (1 to 100): the
// "presc" and "mult" fields of stc/timestamping and the "dt_fifo_timeout"
// field of stc/invalidation. Built when the library loads and never changed,
// so any thread may read it; being const, look-ups cannot add rows.
QUORVIX_EXPORT extern const std::map<int, std::map<std::string, int>> stc_threshold_params;

}  // namespace quorvix
