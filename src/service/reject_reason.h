// Why a program or a receipt was not delivered: shared by the side that
// decides it and the eyes that count and record it.
#pragma once

#include <string_view>

namespace ncbridge {

// `lost`: complete, but it could be neither stored nor held in memory.
enum class RejectReason { damaged, incomplete, not_utf8, too_large, duplicate, refused, lost };

// The code that names the reason in metrics and in transfers.log.
std::string_view reason_code(RejectReason reason);

}  // namespace ncbridge
