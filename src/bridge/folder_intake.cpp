#include "bridge/folder_intake.h"

#include "base/console.h"
#include "bridge/dropped_file.h"
#include "bridge/nc_program.h"
#include "base/text_escape.h"
#include "base/text_file.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ncbridge {
namespace {

// Renames of the bridge's own whose second half is still to come: the two
// halves usually arrive together, so a few are plenty.
constexpr size_t own_renames_remembered = 64;
// The wait for events is cut this often only to begin it again.
constexpr std::chrono::seconds longest_wait{60};

std::string bytes_text(uint64_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

std::string describe(const std::optional<std::string>& label, uint64_t size, const char* unnamed) {
    if (label) return "program " + *label;
    return std::string(unnamed) + " of " + bytes_text(size);
}

// The file's path below the working directory as one line of the journal
// can hold it: a name may have any bytes but '/' and NUL.
std::string shown_path(const std::string& name) { return std::string(outbox_folder) + "/" + shown_name(name); }

}  // namespace

FolderIntake::FolderIntake(Outbox& outbox, BridgeEvents& events, size_t program_limit)
    : outbox_(outbox),
      events_(events),
      program_limit_(program_limit),
      folder_(outbox.root() == "." ? std::string(outbox_folder) : outbox.root() + "/" + outbox_folder) {}

uint32_t FolderIntake::watch_mask() {
    return IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ONLYDIR;
}

void FolderIntake::take_waiting() {
    Result<std::vector<std::string>> names = os::list_directory(folder_);
    if (!names) {
        console::err("Files put into " + std::string(outbox_folder) +
                     "/ could not be looked for: " + names.error().description() + "\n");
        return;
    }
    std::sort(names.value().begin(), names.value().end());
    for (const std::string& name : names.value()) take(name);
}

void FolderIntake::handle_event(uint32_t mask, uint32_t cookie, const std::string& name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: what they told of is in the folder.
        own_renames_.clear();
        take_waiting();
        return;
    }
    if ((mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
        if (!watch_lost_) {
            console::err(std::string(outbox_folder) +
                         "/ is no longer watched (it was removed or its file system unmounted): files put into it "
                         "are taken when the bridge starts again\n");
        }
        watch_lost_ = true;
        return;
    }
    if (name.empty()) return;
    if ((mask & IN_MOVED_FROM) != 0) {
        if (name.starts_with(temporary_file_prefix)) {
            own_renames_.push_back(cookie);
            if (own_renames_.size() > own_renames_remembered) own_renames_.pop_front();
        }
        return;
    }
    if ((mask & IN_MOVED_TO) != 0) {
        const auto own = std::find(own_renames_.begin(), own_renames_.end(), cookie);
        if (own != own_renames_.end()) {
            own_renames_.erase(own);
            return;
        }
        take(name);
        return;
    }
    if ((mask & IN_CLOSE_WRITE) != 0) {
        take(name);
        return;
    }
    if ((mask & IN_CREATE) != 0) take_created(name);
}

// A new name that no close or move will follow: a hard link to a file that
// is complete already, or something that is not a file to read.
void FolderIntake::take_created(const std::string& name) {
    if (!outbox_.is_dropped_file_name(name)) return;
    Result<struct stat> status = os::link_status(folder_ + "/" + name);
    if (!status) return;
    if (S_ISREG(status.value().st_mode) && status.value().st_nlink == 1) return;  // being written
    take(name);
}

void FolderIntake::take(const std::string& name) {
    if (!outbox_.is_dropped_file_name(name)) return;
    const std::string shown = shown_path(name);
    Result<DroppedFile> read = read_dropped_file(folder_ + "/" + name, program_limit_);
    if (!read) {
        // The error names the file by its path, as it is; the line shows it
        // as every other line does.
        std::string why = read.error().description();
        const std::string path = folder_ + "/" + name;
        if (why.rfind(path, 0) == 0) why = shown + why.substr(path.size());
        console::err("Could not take " + why + "; it is left where it is\n");
        return;
    }
    DroppedFile& file = read.value();
    switch (file.kind) {
        case DroppedFile::Kind::gone: return;
        case DroppedFile::Kind::not_regular:
            console::err("Refused " + shown + ": " + std::string(file.type) +
                         ", not a regular file; it is left where it is\n");
            return;
        case DroppedFile::Kind::regular: break;
    }
    if (file.bytes == 0) {
        console::err("Left " + shown + " where it is: it is empty\n");
        return;
    }
    const Receipt program = program_in_text(file.text, program_limit_);
    if (program.complete) {
        queue_program(name, program);
    } else {
        reject(name, file.bytes, file.sha256, file.text, program);
    }
}

void FolderIntake::queue_program(const std::string& name, const Receipt& program) {
    const std::string shown = shown_path(name);
    const std::optional<std::string> label = program_label(program.text);
    const std::string what = describe(label, program.text.size(), "a program");
    Result<std::string> queued = outbox_.take_dropped(name, program.text, label);
    if (!queued) {
        console::err("Could not take " + what + " from " + shown + ": " + queued.error().description() +
                     "; it is left where it is\n");
        return;
    }
    console::err("Took " + what + " from " + shown + ", queued as " + queued.value() + "\n");
    events_.program_taken(label, program.text.size(), outbox_.waiting());
}

void FolderIntake::reject(const std::string& name, uint64_t bytes, const std::string& sha256,
                          const std::string& text, const Receipt& receipt) {
    const std::string shown = shown_path(name);
    const std::optional<std::string> label = program_label(text);
    const std::string why = failure_text(receipt);
    std::string line = "Rejected " + describe(label, bytes, "a file") + " from " + shown + ": " + why;
    Result<std::string> kept = outbox_.reject_dropped(name, bytes, sha256, label, receipt.reason, why);
    if (!kept) {
        console::err(line + "; it is left where it is: " + kept.error().description() + "\n");
        return;
    }
    line += kept.value().empty() ? "; removed, as rejected/ keeps none" : "; kept as " + kept.value();
    console::err(line + "\n");

    TransferOutcome outcome;
    outcome.program = label;
    outcome.reason = receipt.reason;
    outcome.why = why;
    outcome.kept_as = kept.value();
    outcome.recorded = true;
    events_.outcome(outcome, outbox_.waiting());
}

void run_folder_intake(Outbox& outbox, const os::Wakeup& wake, BridgeEvents& events, size_t program_limit) {
    FolderIntake intake(outbox, events, program_limit);
    const std::string folder = outbox.root() == "." ? std::string(outbox_folder) : outbox.root() + "/" + outbox_folder;
    auto wait_for_stop = [&wake] {
        while (!wake.wait(longest_wait)) {
        }
    };
    // Watched before it is looked through, so nothing put there meanwhile
    // is missed; what is seen twice is taken once, being gone the second time.
    Result<os::FileDescriptor> watch = os::watch_folder(folder, FolderIntake::watch_mask());
    if (!watch) {
        console::err(std::string(outbox_folder) + "/ cannot be watched (" + watch.error().description() +
                     "): files put into it are taken when the bridge starts\n");
    }
    intake.take_waiting();
    if (!watch) return wait_for_stop();
    const int fd = watch.value().get();
    // Room for many events at once; inotify never splits one.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        Result<os::Readiness> ready = os::wait_readable_or_woken(fd, wake.descriptor(), longest_wait, folder);
        Result<size_t> got = size_t{0};
        if (ready && ready.value() == os::Readiness::woken) return;
        if (ready && ready.value() == os::Readiness::timed_out) continue;
        if (ready) got = os::read_some(fd, buffer, sizeof buffer, folder);
        if (ready && !got && os::last_errno() == EAGAIN) continue;
        if (!ready || !got) {
            const Error& error = !ready ? ready.error() : got.error();
            console::err(std::string(outbox_folder) + "/ is no longer watched (" + error.description() +
                         "): files put into it are taken when the bridge starts again\n");
            return wait_for_stop();
        }
        for (size_t at = 0; at + sizeof(inotify_event) <= got.value();) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            const size_t length = std::min<size_t>(event.len, got.value() - at - sizeof event);
            intake.handle_event(event.mask, event.cookie, std::string(name, ::strnlen(name, length)));
            at += sizeof event + event.len;
        }
    }
}

}  // namespace ncbridge
