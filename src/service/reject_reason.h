// Why a program or a receipt was not delivered: shared by the side that
// decides it and the eyes that count and record it.
#pragma once

#include <string_view>

namespace ncbridge {

// `lost`: complete, but it could be neither stored nor held in memory.
// `removed`: queued, but its file was removed from outbox/ by hand.
enum class RejectReason { damaged, incomplete, not_utf8, too_large, duplicate, refused, lost, removed };

// The code that names the reason in metrics and in transfers.log.
std::string_view reason_code(RejectReason reason);

}  // namespace ncbridge
