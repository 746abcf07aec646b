// The driver's error counts held against the error marks the line brings,
// read after read. The kernel counts an error in the interrupt, before its
// character reaches the line discipline, so a count may come one read
// before its mark, never after; a count that no mark has explained once the
// next read or a quiet line has come means a character the driver passed
// on as good text.
#pragma once

#include "line/serial_line.h"

#include <cstdint>

namespace ncbridge::serial {

struct BalanceVerdict {
    // A count from an earlier read found no mark in this one: that read and
    // this one hold a damaged character that passed as good text.
    bool unexplained = false;
    // Counts of this read still wait for their marks: the read cannot be
    // judged before the next one, or a quiet line.
    bool waiting = false;
};

class ErrorBalance {
public:
    // One read brought `marks` (the parity errors the bridge found itself
    // among the damaged ones); the driver's counters rose by `counted` since
    // the last look. Marks explain the oldest counts first; marks beyond the
    // counts (a driver that marks every character of a damaged packet)
    // explain nothing later. Parity and framing counts are held against
    // damaged characters, breaks against breaks.
    BalanceVerdict read(const LineMarks& marks, const LineCounters& counted);

    // The line fell quiet, was lost or closed: true when counts were still
    // waiting for their marks, which can no longer come.
    bool settle();

private:
    uint64_t damaged_waiting_ = 0;
    uint64_t breaks_waiting_ = 0;
};

}  // namespace ncbridge::serial
