#include "line/error_balance.h"

#include <algorithm>

namespace ncbridge::serial {
namespace {

// Takes the marks of one read against the counts waiting from the read
// before and those of this read; true when the earlier ones are left over.
bool balance(uint64_t marks, uint64_t counted, uint64_t& waiting) {
    const uint64_t explained = std::min(marks, waiting);
    const bool left_over = waiting > explained;
    marks -= explained;
    waiting = counted > marks ? counted - marks : 0;
    return left_over;
}

}  // namespace

BalanceVerdict ErrorBalance::read(const LineMarks& marks, const LineCounters& counted) {
    BalanceVerdict verdict;
    verdict.unexplained = balance(marks.damaged, counted.parity + counted.framing, damaged_waiting_);
    verdict.unexplained = balance(marks.breaks, counted.breaks, breaks_waiting_) || verdict.unexplained;
    verdict.waiting = damaged_waiting_ > 0 || breaks_waiting_ > 0;
    return verdict;
}

bool ErrorBalance::settle() {
    const bool waited = damaged_waiting_ > 0 || breaks_waiting_ > 0;
    damaged_waiting_ = breaks_waiting_ = 0;
    return waited;
}

}  // namespace ncbridge::serial
