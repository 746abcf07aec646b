// The names of the files and folders in a bridge's working directory, for
// the bridge that keeps them and for the status view that reads them.
#pragma once

#include <string_view>

namespace ncbridge {

inline constexpr const char* outbox_folder = "outbox";
inline constexpr const char* archive_folder = "archive";
inline constexpr const char* rejected_folder = "rejected";
// Held locked while a bridge uses the working directory. Not a temporary
// file's name (those begin with ".ncbridge-"), so no start removes it.
inline constexpr const char* outbox_lock_file = ".ncbridge.lock";
// The highest sequence number that may have been used, for when every file
// that bore it has been pruned.
inline constexpr const char* sequence_file = ".ncbridge.sequence";
// The audit trail: one line for each program's fate.
inline constexpr const char* transfer_log_file = "transfers.log";
// A record on its way into transfers.log (see RecordJournal).
inline constexpr std::string_view record_note_prefix = ".ncbridge.record.";
// A record written, noted for whoever must still tell so.
inline constexpr std::string_view recorded_note_prefix = ".ncbridge.recorded.";
// Before a queued name in outbox/: the program came from the folder.
inline constexpr std::string_view dropped_marker_prefix = ".ncbridge.dropped.";
// The hidden file in the working directory that counts the downloads begun
// of the program being delivered, across restarts: "0000000042-O1234.nc 17".
inline constexpr std::string_view tries_file_name = ".ncbridge.tries";
// A program held at a stop, in the held folder: "held-0000000001.nc".
inline constexpr std::string_view held_file_prefix = "held-";

}  // namespace ncbridge
