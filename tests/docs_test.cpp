// The README and the manual page against the program: the journal lines an
// operator is told to look for must be lines the program prints, the journal
// filter they are given must find them, and every setting, metric and
// transfers.log field the program has must be described.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = NCBRIDGE_SOURCE_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string collapse_spaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---------------------------------------------------------------------------
// The string literals of the program's source, each run of adjacent literals
// ("..." "...") taken as one.

class SourceLiterals {
public:
    void add_file(const std::string& code) {
        bool joinable = false;  // only blanks and comments since the last literal
        for (size_t i = 0; i < code.size();) {
            const char c = code[i];
            if (code.compare(i, 2, "//") == 0) {
                i = code.find('\n', i);
                if (i == std::string::npos) break;
                continue;
            }
            if (code.compare(i, 2, "/*") == 0) {
                const size_t end = code.find("*/", i + 2);
                i = end == std::string::npos ? code.size() : end + 2;
                continue;
            }
            if (c == '\'') {
                // A character literal such as '"' must not open a string.
                i = skip_quoted(code, i, '\'');
                joinable = false;
                continue;
            }
            if (c == 'R' && code.compare(i, 2, "R\"") == 0 && (i == 0 || !is_word(code[i - 1]))) {
                const size_t open = code.find('(', i + 2);
                const std::string close = ")" + code.substr(i + 2, open - i - 2) + "\"";
                const size_t end = code.find(close, open);
                add(code.substr(open + 1, end - open - 1), joinable);
                i = end + close.size();
                joinable = true;
                continue;
            }
            if (c == '"') {
                std::string text;
                i = read_string(code, i, text);
                add(text, joinable);
                joinable = true;
                continue;
            }
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') joinable = false;
            ++i;
        }
    }

    const std::vector<std::string>& all() const { return literals_; }

private:
    static bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    static size_t skip_quoted(const std::string& code, size_t at, char quote) {
        for (size_t i = at + 1; i < code.size(); ++i) {
            if (code[i] == '\\') {
                ++i;
            } else if (code[i] == quote) {
                return i + 1;
            }
        }
        return code.size();
    }

    static size_t read_string(const std::string& code, size_t at, std::string& text) {
        for (size_t i = at + 1; i < code.size(); ++i) {
            const char c = code[i];
            if (c == '"') return i + 1;
            if (c != '\\') {
                text += c;
                continue;
            }
            const char e = code[++i];
            switch (e) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                case 'r': text += '\r'; break;
                case '0': text += '\0'; break;
                default: text += e; break;
            }
        }
        return code.size();
    }

    void add(const std::string& text, bool joinable) {
        if (joinable && !literals_.empty()) {
            literals_.back() += text;
        } else {
            literals_.push_back(text);
        }
    }

    std::vector<std::string> literals_;
};

const SourceLiterals& program_literals() {
    static const SourceLiterals literals = [] {
        SourceLiterals found;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source_dir / "src")) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".cpp" || extension == ".h") found.add_file(read_file(entry.path()));
        }
        return found;
    }();
    return literals;
}

// A line quoted in the documentation is fixed text, with the parts the
// program fills in written in angle brackets; a quote that begins with "…"
// is the end of a line.
bool is_fragment(const std::string& quoted) { return quoted.rfind("…", 0) == 0; }

std::string without_fragment_mark(const std::string& quoted) {
    return is_fragment(quoted) ? quoted.substr(std::string("…").size()) : quoted;
}

// The fixed pieces between the parts in angle brackets.
std::vector<std::string> fixed_pieces(const std::string& quoted) {
    std::vector<std::string> pieces(1);
    bool inside = false;
    for (char c : quoted) {
        if (!inside && c == '<') {
            inside = true;
            pieces.emplace_back();
        } else if (inside && c == '>') {
            inside = false;
        } else if (!inside) {
            pieces.back() += c;
        }
    }
    return pieces;
}

// Whether `piece` is what the program's code makes of its literals: the end
// of one literal (only where the piece may begin inside one), whole
// literals, numbers the code fills in, and the beginning of one (only where
// the piece may end inside one). Anywhere else the code joins a literal to
// something computed, so a piece must meet the literal's ends there.
bool made_of_literals(const std::string& piece, bool may_begin_inside, bool may_end_inside) {
    const std::vector<std::string>& literals = program_literals().all();
    std::vector<bool> reached(piece.size() + 1, false);
    reached[0] = true;
    for (size_t at = 0; at < piece.size(); ++at) {
        if (!reached[at]) continue;
        if (std::isdigit(static_cast<unsigned char>(piece[at]))) {
            size_t end = at;
            while (end < piece.size() && std::isdigit(static_cast<unsigned char>(piece[end]))) ++end;
            reached[end] = true;
        }
        const std::string_view rest = std::string_view(piece).substr(at);
        for (const std::string& literal : literals) {
            if (literal.empty()) continue;
            if (at == 0 && may_begin_inside) {
                // The piece begins somewhere inside the literal.
                for (size_t from = literal.find(rest.substr(0, 1)); from != std::string::npos;
                     from = literal.find(rest.substr(0, 1), from + 1)) {
                    const std::string_view tail = std::string_view(literal).substr(from);
                    if (tail.size() <= rest.size() && rest.substr(0, tail.size()) == tail) reached[tail.size()] = true;
                    if (may_end_inside && tail.size() > rest.size() && tail.substr(0, rest.size()) == rest) {
                        reached[piece.size()] = true;
                    }
                }
                continue;
            }
            if (literal.size() <= rest.size() && rest.substr(0, literal.size()) == literal) {
                reached[at + literal.size()] = true;
            } else if (may_end_inside && literal.size() > rest.size() && literal.compare(0, rest.size(), rest) == 0) {
                reached[piece.size()] = true;
            }
        }
    }
    return reached[piece.size()];
}

bool printed_by_program(const std::string& quoted) {
    const std::vector<std::string> pieces = fixed_pieces(without_fragment_mark(quoted));
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        if (!made_of_literals(pieces[i], i == 0, i + 1 == pieces.size())) return false;
    }
    return true;
}

// The line as the journal might show it, with the parts in angle brackets
// filled in with something no filter looks for.
std::string filled_in(const std::string& quoted) {
    std::string line;
    bool inside = false;
    for (char c : quoted) {
        if (!inside && c == '<') {
            inside = true;
            line += 'x';
        } else if (inside && c == '>') {
            inside = false;
        } else if (!inside) {
            line += c;
        }
    }
    return line;
}

// systemd's own lines about the unit begin with its name.
bool from_systemd(const std::string& quoted) { return quoted.rfind("ncbridge@", 0) == 0; }

// ---------------------------------------------------------------------------
// The README's table of what to do when a program did not arrive.

std::vector<std::string> table_cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    bool in_code = false;
    for (size_t i = 1; i < row.size(); ++i) {
        const char c = row[i];
        if (c == '`') in_code = !in_code;
        if (c == '|' && !in_code) {
            cells.push_back(cell);
            cell.clear();
            continue;
        }
        cell += c;
    }
    return cells;
}

std::vector<std::string> code_spans(const std::string& text) {
    std::vector<std::string> spans;
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return spans;
}

struct TableRow {
    std::string what;
    std::vector<std::string> journal;
};

std::vector<TableRow> did_not_arrive_table() {
    const std::vector<std::string> lines = lines_of(read_file(source_dir / "README.md"));
    auto heading = std::find(lines.begin(), lines.end(), "## A program did not arrive");
    std::vector<TableRow> rows;
    if (heading == lines.end()) return rows;
    auto row = std::find_if(heading, lines.end(), [](const std::string& line) { return line.rfind("|", 0) == 0; });
    // The header and the line under it.
    if (lines.end() - row < 2) return rows;
    for (row += 2; row < lines.end() && row->rfind("|", 0) == 0; ++row) {
        const std::vector<std::string> cells = table_cells(*row);
        if (cells.size() < 4) continue;
        rows.push_back({collapse_spaces(cells[0]), code_spans(cells[1])});
    }
    return rows;
}

std::vector<std::string> quoted_journal_lines() {
    std::vector<std::string> quoted;
    for (const TableRow& row : did_not_arrive_table()) {
        for (const std::string& line : row.journal) quoted.push_back(line);
    }
    return quoted;
}

// ---------------------------------------------------------------------------
// The manual page, as text: font changes dropped, except that italic text,
// the parts the program fills in, stands in angle brackets as in the README.

std::string man_text(const std::string& source) {
    std::string text;
    for (const std::string& line : lines_of(source)) {
        if (line.rfind(".\\\"", 0) == 0) continue;
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            // A request or macro: its arguments are text, on a line of their own.
            const size_t space = line.find(' ');
            text += '\n';
            if (space != std::string::npos) text += line.substr(space + 1);
            text += '\n';
            continue;
        }
        text += line;
        text += '\n';
    }
    std::string out;
    bool italic = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i] == '\n' ? ' ' : text[i];
            continue;
        }
        const char e = text[++i];
        if (e == '\n') continue;  // an escaped line end joins the lines
        if (e == 'f' && i + 1 < text.size()) {
            const char font = text[++i];
            if (font == 'I' && !italic) {
                out += '<';
                italic = true;
            } else if (font != 'I' && italic) {
                out += '>';
                italic = false;
            }
        } else if (e == '(' && i + 2 < text.size()) {
            const std::string name = text.substr(i + 1, 2);
            i += 2;
            out += name == "aq" ? "'" : name == "dq" ? "\"" : name == "em" ? "--" : "?";
        } else if (e == '-') {
            out += '-';
        } else if (e == 'e') {
            out += '\\';
        } else if (e == '&' || e == 'c') {
        } else if (e == ' ' || e == '~') {
            out += ' ';
        } else {
            out += e;
        }
    }
    return collapse_spaces(out);
}

std::string man_section(const std::string& source, const std::string& title) {
    const std::string start = ".SH \"" + title + "\"";
    size_t from = source.find(start + "\n");
    if (from == std::string::npos) from = source.find(".SH " + title + "\n");
    if (from == std::string::npos) return "";
    const size_t end = source.find("\n.SH ", from + 1);
    return source.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// ---------------------------------------------------------------------------
// grep -E, as the journal filter is meant to be tried.

struct Run {
    int status = -1;
    std::string output;
};

Run run(std::vector<std::string> arguments) {
    Run result;
    int out[2];
    if (::pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            result.output.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(out[0]);
    if (spawned != 0) return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool grep_available() { return run({"grep", "-E", "-q", "x", "/dev/null"}).status == 1; }

// The lines of `lines` that the extended regular expression matches, or
// those it does not match.
std::string lines_where(const std::string& pattern, const std::vector<std::string>& lines, bool matching) {
    char name[] = "/tmp/ncbridge-docs-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return "cannot make a temporary file";
    ::close(fd);
    {
        std::ofstream file(name);
        for (const std::string& line : lines) file << line << '\n';
    }
    std::vector<std::string> grep = {"grep", "-E"};
    if (!matching) grep.push_back("-v");
    for (const char* argument : {"-e", pattern.c_str(), static_cast<const char*>(name)}) grep.push_back(argument);
    const Run found = run(grep);
    ::unlink(name);
    if (found.status != 0 && found.status != 1) return "grep failed";
    return found.output;
}

// The filter of `journalctl -g '...'` in a text.
std::string journal_filter(const std::string& text) {
    const std::string command = "journalctl -u ncbridge@ttyUSB0 -g '";
    const size_t at = text.find(command);
    if (at == std::string::npos) return "";
    const size_t from = at + command.size();
    const size_t end = text.find('\'', from);
    return text.substr(from, end - from);
}

// Lines of the program that show all is well, which the filter leaves out.
const std::vector<std::string> routine_lines = {
    "Found no data!",
    "Statup focas proceess success.",
    "CNC connect ...... OK. ip=<192.168.1.20>, port=8193",
    "CNC focas handler = <1>",
    "Disconnect from cnc success.",
    "CncAdapter::download_file(): cnc_dwnstart4 ......  success",
    "CncAdapter::download_file(): cnc_download4 ...... left size = <35>",
};

// Lines the filter must find besides the table's: the downloads, and the
// bridge's fatal stops.
const std::vector<std::string> lines_to_find = {
    "CncAdapter::download_file(): download nc file success.",
    "Statup focas proceess fail!",
    "an operation returned an error: <cause>",
    "Failed to open port <device>: <cause>",
    "NCBRIDGE_LINE_SETTINGS <\"9600 9N1\"> is not a line setting: <what is accepted>",
};

TEST(Docs, TheTableOfProgramsThatDidNotArriveHasEveryCase) {
    const std::vector<TableRow> rows = did_not_arrive_table();
    const std::vector<std::string> cases = {
        "Nothing arrived", "Damaged", "Incomplete", "The rest of a program", "Not UTF-8", "Too large",
        "Duplicate", "Refused", "Controller away", "Controller declining", "Stalled", "Line lost",
        "Disk full", "Lost", "Watchdog restart", "A duplicate right after a restart", "No program number",
        "Adapter unplugged", "Two instances on one adapter", "The service will not start",
        "The sender waits for a handshake", "An error number of the controller",
    };
    for (const std::string& name : cases) {
        const bool found = std::any_of(rows.begin(), rows.end(), [&](const TableRow& row) {
            return row.what.rfind("**" + name, 0) == 0;
        });
        EXPECT_TRUE(found) << name;
    }
    EXPECT_GE(quoted_journal_lines().size(), 30u);
}

TEST(Docs, EveryJournalLineOfTheTableIsOneTheProgramPrints) {
    for (const std::string& quoted : quoted_journal_lines()) {
        if (from_systemd(quoted)) continue;
        EXPECT_TRUE(printed_by_program(quoted)) << "not printed by the program: " << quoted;
    }
    // The check itself tells a changed text from the real one.
    EXPECT_TRUE(printed_by_program("Lost the line <device>: <cause>; opening it again every 2 s"));
    EXPECT_FALSE(printed_by_program("Lost the line <device>: <cause>; opening it again in 2 s"));
    EXPECT_FALSE(printed_by_program("Lost the line <device>: <cause>; reopening it every 2 s"));
    EXPECT_FALSE(printed_by_program("Rejected <program O1234>: a parity error at line <3>, column <7>"));
    EXPECT_FALSE(printed_by_program("The outbox is full: <error>"));
    EXPECT_TRUE(printed_by_program("…: a break on the line at line <1>, column <1>"));
    EXPECT_FALSE(printed_by_program("…: a broken line at line <1>, column <1>"));
}

TEST(Docs, TheManualPageQuotesTheSameJournalLines) {
    const std::string page =
        man_text(man_section(read_file(source_dir / "doc/ncbridge.1"), "A PROGRAM DID NOT ARRIVE"));
    ASSERT_FALSE(page.empty()) << "doc/ncbridge.1 has no section A PROGRAM DID NOT ARRIVE";
    for (const std::string& quoted : quoted_journal_lines()) {
        EXPECT_NE(page.find(collapse_spaces(without_fragment_mark(quoted))), std::string::npos)
            << "not in the manual page's section: " << quoted;
    }
}

TEST(Docs, TheJournalFilterFindsEveryLineOfTheTableAndNoRoutineLine) {
    if (!grep_available()) GTEST_SKIP() << "grep -E is not available";
    const std::string filter = journal_filter(read_file(source_dir / "README.md"));
    ASSERT_FALSE(filter.empty()) << "README.md shows no journalctl -g filter";
    EXPECT_EQ(journal_filter(man_text(read_file(source_dir / "doc/ncbridge.1"))), filter)
        << "the manual page shows another filter";

    std::vector<std::string> wanted;
    for (const std::string& quoted : quoted_journal_lines()) {
        // The end of a line is found with the line it ends.
        if (!is_fragment(quoted)) wanted.push_back(filled_in(quoted));
    }
    for (const std::string& line : lines_to_find) {
        EXPECT_TRUE(printed_by_program(line)) << line;
        wanted.push_back(filled_in(line));
    }
    EXPECT_EQ(lines_where(filter, wanted, false), "") << "the filter misses these lines";

    std::vector<std::string> routine;
    for (const std::string& line : routine_lines) {
        EXPECT_TRUE(printed_by_program(line)) << line;
        routine.push_back(filled_in(line));
    }
    EXPECT_EQ(lines_where(filter, routine, true), "") << "the filter shows these routine lines";
}

// Names that the source passes to getenv; the service manager's own are set
// by systemd, never in a settings file.
std::set<std::string> settings_read() {
    std::set<std::string> names;
    const std::regex getenv_call(R"re(getenv\("([A-Z_]+)"\))re");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source_dir / "src")) {
        // ncbridge-status has settings of its own, on its own manual page.
        if (entry.path().extension() != ".cpp" || entry.path().parent_path().filename() == "status") continue;
        const std::string code = read_file(entry.path());
        for (std::sregex_iterator it(code.begin(), code.end(), getenv_call), end; it != end; ++it) {
            names.insert((*it)[1].str());
        }
    }
    return names;
}

TEST(Docs, EverySettingIsDescribedInTheReadmeTheManualPageAndTheExampleSettings) {
    const std::set<std::string> names = settings_read();
    ASSERT_TRUE(names.count("NCBRIDGE_LINE_SETTINGS")) << "the settings are read elsewhere now";
    const std::string readme = read_file(source_dir / "README.md");
    const std::string page = man_text(read_file(source_dir / "doc/ncbridge.1"));
    const std::string example = read_file(source_dir / "packaging/ttyUSB0.conf");
    const std::set<std::string> set_by_systemd = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "RUNTIME_DIRECTORY"};
    for (const std::string& name : names) {
        EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in README.md";
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not in doc/ncbridge.1";
        if (set_by_systemd.count(name)) continue;
        // Listed, commented out, with its default.
        EXPECT_NE(example.find("\n#" + name + "="), std::string::npos)
            << name << " is not in packaging/ttyUSB0.conf as #" << name << "=<default>";
    }
    // Each in the Settings table itself, not only somewhere in the text.
    const size_t table_start = readme.find("\n### Settings\n");
    ASSERT_NE(table_start, std::string::npos);
    const std::string table = readme.substr(table_start, readme.find("\n#", table_start + 1) - table_start);
    for (const std::string& name : names) {
        EXPECT_NE(table.find("`" + name + "`"), std::string::npos) << name << " is not in README.md's Settings table";
    }
    // The unit reads CNC_IP, which has no default.
    EXPECT_NE(example.find("\n#CNC_IP=\n"), std::string::npos) << "packaging/ttyUSB0.conf";
}

TEST(Docs, EveryMetricAndTransferRecordFieldIsDescribed) {
    const std::string readme = read_file(source_dir / "README.md");
    const std::string page = man_text(read_file(source_dir / "doc/ncbridge.1"));

    const std::string stats = read_file(source_dir / "src/service/bridge_stats.cpp");
    const std::regex family(R"re(family\("(ncbridge_[a-z_]+)")re");
    size_t families = 0;
    for (std::sregex_iterator it(stats.begin(), stats.end(), family), end; it != end; ++it, ++families) {
        const std::string name = (*it)[1].str();
        EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in README.md";
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not in doc/ncbridge.1";
    }
    EXPECT_GE(families, 10u);

    const std::string log = read_file(source_dir / "src/service/transfer_log.cpp");
    // The members as the record's writer is called for them: .text("time", ...).
    const std::regex field(R"re(\.(?:text|text_or_null|number|number_or_null)\("([a-z_0-9]+)")re");
    size_t fields = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), field), end; it != end; ++it, ++fields) {
        const std::string name = (*it)[1].str();
        EXPECT_NE(readme.find("| `" + name + "` |"), std::string::npos) << name << " is not in README.md's table";
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not in doc/ncbridge.1";
    }
    EXPECT_GE(fields, 9u);
}

// ncbridge-status's manual page names every option of its --help, every
// reason for attention by its word for scripts, and every series it reads.
TEST(Docs, TheStatusManualPageDescribesEveryOptionReasonAndSeries) {
    const std::string page = man_text(read_file(source_dir / "doc/ncbridge-status.1"));
    const std::string options = read_file(source_dir / "src/status/status_options.cpp");
    const std::regex option(R"re("  (--[a-z-]+))re");
    size_t options_seen = 0;
    for (std::sregex_iterator it(options.begin(), options.end(), option), end; it != end; ++it, ++options_seen) {
        EXPECT_NE(page.find((*it)[1].str()), std::string::npos) << (*it)[1].str() << " is not in doc/ncbridge-status.1";
    }
    EXPECT_GE(options_seen, 8u);
    const std::string assessment = read_file(source_dir / "src/status/bridge_assessment.cpp");
    const std::regex code(R"re(push_back\(\{"([a-z_]+)")re");
    size_t codes = 0;
    for (std::sregex_iterator it(assessment.begin(), assessment.end(), code), end; it != end; ++it, ++codes) {
        EXPECT_NE(page.find((*it)[1].str()), std::string::npos) << (*it)[1].str() << " is not in doc/ncbridge-status.1";
    }
    EXPECT_GE(codes, 10u);
    const std::string reader = read_file(source_dir / "src/status/metrics_reader.h");
    const std::regex series(R"re(= "(ncbridge_[a-z_]+)")re");
    size_t series_seen = 0;
    for (std::sregex_iterator it(reader.begin(), reader.end(), series), end; it != end; ++it, ++series_seen) {
        EXPECT_NE(page.find((*it)[1].str()), std::string::npos) << (*it)[1].str() << " is not in doc/ncbridge-status.1";
    }
    EXPECT_GE(series_seen, 12u);
}

// systemd's EnvironmentFile= takes "#" only at the start of a line: after a
// value it is part of the value, and CNC_IP=192.168.1.20 # ... connects
// nowhere.
TEST(Docs, SettingsExamplesKeepCommentsOnLinesOfTheirOwn) {
    const std::regex trailing_comment(R"(^\s*[A-Z][A-Z0-9_]*=\S*\s+#)");
    bool in_block = false;
    for (const std::string& line : lines_of(read_file(source_dir / "README.md"))) {
        if (line.find("```") != std::string::npos) in_block = !in_block;
        if (in_block) {
            EXPECT_FALSE(std::regex_search(line, trailing_comment)) << "README.md: " << line;
        }
    }
    // Every setting of the example is commented out, with its default, and
    // holds no "#" that would become part of the value once uncommented.
    size_t settings = 0;
    for (const std::string& line : lines_of(read_file(source_dir / "packaging/ttyUSB0.conf"))) {
        EXPECT_TRUE(line.empty() || line[0] == '#') << "ttyUSB0.conf sets: " << line;
        if (!std::regex_match(line, std::regex(R"(#[A-Z][A-Z0-9_]*=.*)"))) continue;
        ++settings;
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(#[A-Z][A-Z0-9_]*=[^#]*)"))) << "ttyUSB0.conf: " << line;
    }
    EXPECT_GE(settings, 8u);
}

}  // namespace
