/*
 * Lists the kept programs of one folder as full paths in name order, passing over other files.
 */
#include "status/kept_programs.h"

#include "base/os.h"
#include "service/working_directory.h"

#include <algorithm>
#include <cerrno>

namespace ncbridge::status {

Result<std::vector<std::string>> kept_program_paths(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) {
        // Relies on the errno of the failed listing, so no other os call may come between. Only a
        // missing folder counts as empty; other failures are passed on.
        if (os::last_errno() == ENOENT) return std::vector<std::string>{};
        return names.error();
    }
    std::vector<std::string> paths;
    for (const std::string& name : names.value()) {
        if (name.starts_with(held_file_prefix) && name.ends_with(".nc")) paths.push_back(folder + "/" + name);
    }
    // The numbers have one width: sorted as text, they keep their order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace ncbridge::status
