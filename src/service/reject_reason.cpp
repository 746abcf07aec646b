/*
 * Turns a rejection reason into a string literal, so the returned view stays valid for the
 * program's whole life.
 */
#include "service/reject_reason.h"

namespace ncbridge {

std::string_view reason_code(RejectReason reason) {
    switch (reason) {
        case RejectReason::damaged: return "damaged";
        case RejectReason::incomplete: return "incomplete";
        case RejectReason::not_utf8: return "not_utf8";
        case RejectReason::too_large: return "too_large";
        case RejectReason::duplicate: return "duplicate";
        case RejectReason::refused: return "refused";
        case RejectReason::lost: return "lost";
        case RejectReason::removed: return "removed";
    }
    // Reached only by a value cast from outside the enumerators.
    return "unknown";
}

}  // namespace ncbridge
