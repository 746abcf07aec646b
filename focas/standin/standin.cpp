// A small virtual controller with the interface of libfwlib32.so.1, so the
// bridge can be tried and tested without a machine tool.
//
// Program memory is a folder (FOCAS_SIM_DIR, default ./virtual_cnc): every
// registered program is one file there, named after the program's number
// ("O1234") or name ("<NAME>" in the text gives "NAME"). Custom macro
// variables are read from macro_vars.txt in the same folder ("number value"
// per line; unlisted variables hold 0, or a varied value derived from the
// number when FOCAS_SIM_MACRO_GENERATE=1).
//
// Faults for tests come from environment variables, read at each call:
//   FOCAS_SIM_RC_<FUNCTION>   forced return code of cnc_<function>, e.g. FOCAS_SIM_RC_DWNEND4=5
//   FOCAS_SIM_RC_TIMES        forced return codes apply to this many calls of each function only, after
//                             which it answers as usual: FOCAS_SIM_RC_DWNSTART4=5 with
//                             FOCAS_SIM_RC_TIMES=5 is a busy controller that declines five downloads and
//                             then accepts. Calls are counted per process and program memory
//                             (FOCAS_SIM_DIR), so a test with a fresh memory folder counts afresh
//   FOCAS_SIM_ERR_NO, FOCAS_SIM_ERR_DTNO   forced detail-error record
//   FOCAS_SIM_BUSY_DOWNLOAD4, FOCAS_SIM_BUSY_RDMACROR2   answers of 10 before each served call
//   FOCAS_SIM_BUSY_LEAVES_COUNT  count left in place by an answer of 10
//   FOCAS_SIM_REPORT_COUNT    count reported by a served call instead of the true one (a faulty library)
//   FOCAS_SIM_CHUNK           bytes cnc_download4 takes per call (default 256)
//   FOCAS_SIM_MACRO_CHUNK     variables cnc_rdmacror2 reads per call (default: all asked)
//   FOCAS_SIM_MACRO_LAST      highest variable number that exists (default 999999)
//   FOCAS_SIM_REFUSE          comma-separated addresses that refuse connection
//   FOCAS_SIM_FOLDER          folder name cnc_dwnstart4 accepts (default //CNC_MEM/USER/PATH1/)
//   FOCAS_SIM_TRACE           file that gets one line per call, for tests
//   FOCAS_SIM_DELAY_MS        milliseconds every call waits before it answers (a slow controller)
//   FOCAS_SIM_DELAY_ONLY      comma-separated calls the delay applies to (default all), e.g. dwnstart4
//   FOCAS_SIM_OFFLINE         while a file exists at this path the controller is away: connecting
//                             and every call on a handle answer -16, and the controller forgets its
//                             connections as a reboot would (their handles answer -8 once it is
//                             back); cnc_startupprocess and cnc_getdtailerr, local to the library,
//                             still work
//   FOCAS_SIM_LOG             file the start-up line is appended to instead of the path passed in,
//                             so tests and demos leave the system's log alone
//   FOCAS_SIM_WORKER_REPORT   the first cnc_startupprocess starts a worker thread, as real
//                             communication libraries do, which writes to this file the stop
//                             signals it blocks ("SIGTERM SIGINT SIGHUP", or the ones it does
//                             not, each prefixed "unblocked "), then sleeps for the process's life

#include "focas.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Return codes of the controller interface.
constexpr int16_t ok = 0;
constexpr int16_t not_served_yet = 10;
constexpr int16_t length_error = 2;
constexpr int16_t number_error = 3;
constexpr int16_t attribute_error = 4;
constexpr int16_t data_error = 5;
constexpr int16_t busy = -1;
constexpr int16_t handle_error = -8;
constexpr int16_t socket_error = -16;

// Detail errors of a refused registration.
constexpr int16_t detail_duplicate_program = 4;
constexpr int16_t detail_no_program = 2;
constexpr int16_t detail_write_failed = 3;

const char* setting(const char* name) { return std::getenv(name); }

long long number_setting(const char* name, long long fallback) {
    const char* text = setting(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

std::string memory_folder() {
    const char* dir = setting("FOCAS_SIM_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : "virtual_cnc";
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    const char* path = setting("FOCAS_SIM_TRACE");
    if (path == nullptr || *path == '\0') return;
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// Every call of a slow controller takes at least this long, signals or not;
// with FOCAS_SIM_DELAY_ONLY, only the calls it names (e.g. "dwnstart4,dwnend4").
void delay(std::string_view function) {
    long long ms = number_setting("FOCAS_SIM_DELAY_MS", 0);
    if (ms <= 0) return;
    if (const char* only = setting("FOCAS_SIM_DELAY_ONLY"); only != nullptr && *only != '\0') {
        bool named = false;
        for (std::string_view list = only; !list.empty();) {
            const size_t comma = list.find(',');
            named = named || list.substr(0, comma) == function;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        if (!named) return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool offline() {
    const char* path = setting("FOCAS_SIM_OFFLINE");
    struct stat info;
    return path != nullptr && *path != '\0' && ::stat(path, &info) == 0;
}

// Forced calls so far, by program memory and function, for FOCAS_SIM_RC_TIMES.
std::unordered_map<std::string, long long> forced_calls;

// A forced return code for the named function, if the test asked for one.
bool forced_code(const char* function, int16_t& code) {
    std::string name = "FOCAS_SIM_RC_";
    for (const char* c = function; *c != '\0'; ++c) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    const char* text = setting(name.c_str());
    if (text == nullptr || *text == '\0') return false;
    const long long times = number_setting("FOCAS_SIM_RC_TIMES", -1);
    if (times >= 0 && forced_calls[memory_folder() + "\n" + function]++ >= times) return false;
    code = static_cast<int16_t>(std::strtol(text, nullptr, 10));
    return true;
}

struct Connection {
    bool downloading = false;
    std::string partial_path;  // the text received so far, in the memory folder
    int partial_fd = -1;
    long long received = 0;
    int busy_left = -1;  // answers of 10 still due before the next served call
    FocasDetailError detail{0, 0};
};

uint16_t next_handle = 1;
std::unordered_map<uint16_t, Connection> connections;

Connection* find(uint16_t handle) {
    auto it = connections.find(handle);
    return it == connections.end() ? nullptr : &it->second;
}

void fail_with(Connection& connection, int16_t err_no, int16_t err_dtno) {
    connection.detail = {err_no, err_dtno};
}

// Counts down the configured answers of 10 before a call is served.
bool answer_busy(Connection& connection, const char* setting_name) {
    if (connection.busy_left < 0) connection.busy_left = static_cast<int>(number_setting(setting_name, 0));
    if (connection.busy_left > 0) {
        --connection.busy_left;
        return true;
    }
    connection.busy_left = -1;
    return false;
}

void discard_download(Connection& connection) {
    if (connection.partial_fd >= 0) ::close(connection.partial_fd);
    if (!connection.partial_path.empty()) ::unlink(connection.partial_path.c_str());
    connection.partial_fd = -1;
    connection.partial_path.clear();
    connection.received = 0;
    connection.downloading = false;
}

// A controller that went away drops its side of every connection, as a
// reboot would, so handles from before stay unknown after it comes back.
bool gone_away() {
    if (!offline()) return false;
    for (auto& entry : connections) discard_download(entry.second);
    connections.clear();
    return true;
}

// The program's file name in memory: "O" and its number, or the name between
// angle brackets. Only names that are plain file names are accepted.
std::string program_name(std::string_view head) {
    size_t i = 0;
    while (i < head.size() && (head[i] == '%' || head[i] == '\n' || head[i] == '\r' || head[i] == ' ' || head[i] == '\t')) ++i;
    if (i < head.size() && (head[i] == 'O' || head[i] == 'o')) {
        size_t digits = i + 1;
        while (digits < head.size() && std::isdigit(static_cast<unsigned char>(head[digits])) != 0) ++digits;
        size_t count = digits - i - 1;
        if (count < 1 || count > 8) return {};
        std::string name = "O";
        name.append(head.substr(i + 1, count));
        return name;
    }
    if (i < head.size() && head[i] == '<') {
        size_t close = head.find('>', i + 1);
        if (close == std::string_view::npos) return {};
        std::string_view name = head.substr(i + 1, close - i - 1);
        if (name.empty() || name.size() > 32 || name[0] == '.') return {};
        for (char c : name) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '.' && c != '+') return {};
        }
        return std::string(name);
    }
    return {};
}

// Deterministic values of every magnitude and sign, for exports at scale.
double generated_value(uint32_t number) {
    uint64_t x = number * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    double mantissa = static_cast<double>(x >> 11) / 9007199254740992.0;
    int exponent = static_cast<int>(x % 41) - 20;
    double value = std::ldexp(mantissa, exponent * 3);
    return (x & 0x400u) != 0 ? -value : value;
}

struct MacroTable {
    std::string loaded_from;
    std::unordered_map<uint32_t, double> values;
};
MacroTable macro_table;

void load_macro_table() {
    std::string path = memory_folder() + "/macro_vars.txt";
    if (macro_table.loaded_from == path) return;
    macro_table.loaded_from = path;
    macro_table.values.clear();
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char* end = nullptr;
        unsigned long number = std::strtoul(line, &end, 10);
        if (end == line) continue;
        char* value_end = nullptr;
        double value = std::strtod(end, &value_end);
        if (value_end == end) continue;
        macro_table.values[static_cast<uint32_t>(number)] = value;
    }
    std::fclose(file);
}

double macro_value(uint32_t number) {
    auto it = macro_table.values.find(number);
    if (it != macro_table.values.end()) return it->second;
    return setting("FOCAS_SIM_MACRO_GENERATE") != nullptr ? generated_value(number) : 0.0;
}

}  // namespace

extern "C" {

namespace {

// A thread inherits the signal mask of the thread that starts it; a stop
// signal the program means for itself must not end up in here.
void* report_worker_signals(void* report_path) {
    std::string blocked;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (auto [number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        if (!blocked.empty()) blocked += ' ';
        if (sigismember(&mask, number) != 1) blocked += "unblocked ";
        blocked += name;
    }
    blocked += '\n';
    const std::string path = static_cast<const char*>(report_path);
    const std::string partial = path + ".part";
    if (FILE* report = std::fopen(partial.c_str(), "w")) {
        std::fputs(blocked.c_str(), report);
        std::fclose(report);
        std::rename(partial.c_str(), path.c_str());
    }
    for (;;) ::pause();
}

void start_worker_once() {
    static bool started = false;
    const char* report = setting("FOCAS_SIM_WORKER_REPORT");
    if (started || report == nullptr || *report == '\0') return;
    started = true;
    static const std::string path = report;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, report_worker_signals, const_cast<char*>(path.c_str())) == 0) {
        pthread_detach(worker);
    }
}

}  // namespace

int16_t cnc_startupprocess(int32_t level, const char* log_path) {
    trace("cnc_startupprocess level=%d log=%s", level, log_path != nullptr ? log_path : "(null)");
    start_worker_once();
    delay("startupprocess");
    int16_t code = ok;
    if (forced_code("startupprocess", code)) return code;
    const char* redirected = setting("FOCAS_SIM_LOG");
    if (redirected != nullptr && *redirected != '\0') log_path = redirected;
    if (log_path != nullptr) {
        // The log is a courtesy: a library that cannot write it still starts.
        if (FILE* log = std::fopen(log_path, "a")) {
            std::fprintf(log, "virtual controller library started, pid %ld, level %d\n", static_cast<long>(::getpid()), level);
            std::fclose(log);
        }
    }
    return ok;
}

int16_t cnc_allclibhndl3(const char* address, uint16_t port, int32_t timeout_seconds, uint16_t* handle) {
    trace("cnc_allclibhndl3 address=%s port=%u timeout=%d", address, port, timeout_seconds);
    delay("allclibhndl3");
    if (gone_away()) return socket_error;
    int16_t code = ok;
    if (forced_code("allclibhndl3", code)) return code;
    if (handle == nullptr || address == nullptr) return handle_error;
    if (const char* refused = setting("FOCAS_SIM_REFUSE")) {
        std::string_view list = refused;
        while (!list.empty()) {
            size_t comma = list.find(',');
            if (list.substr(0, comma) == address) return socket_error;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    if (port == 0) return socket_error;
    uint16_t assigned = next_handle++;
    connections[assigned] = Connection{};
    *handle = assigned;
    return ok;
}

int16_t cnc_freelibhndl(uint16_t handle) {
    trace("cnc_freelibhndl handle=%u", handle);
    delay("freelibhndl");
    if (gone_away()) return socket_error;
    int16_t code = ok;
    if (forced_code("freelibhndl", code)) return code;
    Connection* connection = find(handle);
    if (connection == nullptr) return handle_error;
    discard_download(*connection);
    connections.erase(handle);
    return ok;
}

int16_t cnc_dwnstart4(uint16_t handle, int16_t type, const char* folder) {
    trace("cnc_dwnstart4 handle=%u type=%d folder=%s", handle, type, folder != nullptr ? folder : "(null)");
    delay("dwnstart4");
    if (gone_away()) return socket_error;
    Connection* connection = find(handle);
    int16_t code = ok;
    if (forced_code("dwnstart4", code)) return code;
    if (connection == nullptr) return handle_error;
    if (type != 0) return attribute_error;
    const char* accepted = setting("FOCAS_SIM_FOLDER");
    if (accepted == nullptr || *accepted == '\0') accepted = "//CNC_MEM/USER/PATH1/";
    if (folder == nullptr || std::strcmp(folder, accepted) != 0) return data_error;
    // A download left open by an earlier failure is given up, as the
    // controller would after a new start.
    discard_download(*connection);
    std::string dir = memory_folder();
    ::mkdir(dir.c_str(), 0777);
    connection->partial_path = dir + "/.download." + std::to_string(::getpid()) + "." + std::to_string(handle);
    connection->partial_fd = ::open(connection->partial_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (connection->partial_fd < 0) {
        connection->partial_path.clear();
        return busy;
    }
    connection->downloading = true;
    return ok;
}

int16_t cnc_download4(uint16_t handle, int32_t* count, const char* data) {
    Connection* connection = find(handle);
    trace("cnc_download4 handle=%u count=%d received=%lld", handle, count != nullptr ? *count : -1,
          connection != nullptr ? connection->received : -1LL);
    delay("download4");
    if (gone_away()) return socket_error;
    int16_t code = ok;
    if (forced_code("download4", code)) return code;
    if (connection == nullptr) return handle_error;
    if (!connection->downloading || count == nullptr || data == nullptr || *count < 0) return length_error;
    if (answer_busy(*connection, "FOCAS_SIM_BUSY_DOWNLOAD4")) {
        *count = static_cast<int32_t>(number_setting("FOCAS_SIM_BUSY_LEAVES_COUNT", *count));
        return not_served_yet;
    }
    int32_t taken = static_cast<int32_t>(std::min<long long>(*count, std::max(1LL, number_setting("FOCAS_SIM_CHUNK", 256))));
    for (int32_t written = 0; written < taken;) {
        ssize_t n = ::write(connection->partial_fd, data + written, static_cast<size_t>(taken - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail_with(*connection, detail_write_failed, 0);
            return data_error;
        }
        written += static_cast<int32_t>(n);
    }
    connection->received += taken;
    *count = static_cast<int32_t>(number_setting("FOCAS_SIM_REPORT_COUNT", taken));
    return ok;
}

int16_t cnc_dwnend4(uint16_t handle) {
    trace("cnc_dwnend4 handle=%u", handle);
    delay("dwnend4");
    if (gone_away()) return socket_error;
    Connection* connection = find(handle);
    int16_t code = ok;
    if (forced_code("dwnend4", code)) {
        if (connection != nullptr) discard_download(*connection);
        return code;
    }
    if (connection == nullptr) return handle_error;
    if (!connection->downloading) return length_error;
    char head[4096];
    ssize_t got = ::pread(connection->partial_fd, head, sizeof head, 0);
    std::string name = program_name(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
    if (name.empty()) {
        discard_download(*connection);
        fail_with(*connection, detail_no_program, 0);
        return data_error;
    }
    std::string final_path = memory_folder() + "/" + name;
    // link() refuses an existing name, so a registered program is never replaced.
    int linked = ::link(connection->partial_path.c_str(), final_path.c_str());
    int link_errno = errno;
    discard_download(*connection);
    if (linked != 0) {
        fail_with(*connection, link_errno == EEXIST ? detail_duplicate_program : detail_write_failed, 0);
        return data_error;
    }
    trace("registered %s", name.c_str());
    return ok;
}

int16_t cnc_getdtailerr(uint16_t handle, FocasDetailError* detail) {
    trace("cnc_getdtailerr handle=%u", handle);
    delay("getdtailerr");
    if (detail == nullptr) return length_error;
    Connection* connection = find(handle);
    FocasDetailError record = connection != nullptr ? connection->detail : FocasDetailError{0, 0};
    if (setting("FOCAS_SIM_ERR_NO") != nullptr) record.err_no = static_cast<int16_t>(number_setting("FOCAS_SIM_ERR_NO", 0));
    if (setting("FOCAS_SIM_ERR_DTNO") != nullptr) record.err_dtno = static_cast<int16_t>(number_setting("FOCAS_SIM_ERR_DTNO", 0));
    *detail = record;
    return ok;
}

int16_t cnc_rdmacror2(uint16_t handle, uint32_t first_number, uint32_t* count, double* values) {
    trace("cnc_rdmacror2 handle=%u number=%u count=%u", handle, first_number, count != nullptr ? *count : 0u);
    delay("rdmacror2");
    if (gone_away()) return socket_error;
    Connection* connection = find(handle);
    int16_t code = ok;
    if (forced_code("rdmacror2", code)) return code;
    if (connection == nullptr) return handle_error;
    if (count == nullptr || values == nullptr || *count == 0) return length_error;
    if (answer_busy(*connection, "FOCAS_SIM_BUSY_RDMACROR2")) {
        *count = static_cast<uint32_t>(number_setting("FOCAS_SIM_BUSY_LEAVES_COUNT", *count));
        return not_served_yet;
    }
    long long last = number_setting("FOCAS_SIM_MACRO_LAST", 999999);
    uint32_t served = *count;
    long long chunk = number_setting("FOCAS_SIM_MACRO_CHUNK", 0);
    if (chunk > 0 && chunk < served) served = static_cast<uint32_t>(chunk);
    if (first_number == 0 || static_cast<long long>(first_number) + served - 1 > last) return number_error;
    load_macro_table();
    for (uint32_t i = 0; i < served; ++i) values[i] = macro_value(first_number + i);
    *count = static_cast<uint32_t>(number_setting("FOCAS_SIM_REPORT_COUNT", served));
    return ok;
}

}  // extern "C"
