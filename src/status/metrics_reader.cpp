/*
 * Turns the text of a metrics file into samples and picks the state of one bridge out of them.
 * parse_exposition cuts the text into lines and gives each to a SampleLine of its own, whose
 * cursor moves through name, labels and value; a line that fails adds nothing and the next is
 * read. bridge_metrics then looks samples up by series name. The helpers flag, count_of and
 * time_of take the null that find gives for a missing series and turn it into an empty optional,
 * so such a field simply stays empty.
 */
#include "status/metrics_reader.h"

#include <charconv>
#include <cmath>

namespace ncbridge::status {
namespace {

// Compares ASCII ranges, so neither the locale nor a negative char matters. name() uses the same
// rule for series and for labels.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Reads one line, without its line break, and is used once: a failure leaves the cursor where it
// stopped. The line must outlive the object.
class SampleLine {
public:
    explicit SampleLine(std::string_view text) : text_(text) {}

    // For example, ncbridge_line_errors_total{kind="parity"} 3 gives the name, one label and the
    // value 3. The braces may be missing altogether.
    std::optional<MetricSample> sample() {
        MetricSample sample;
        sample.name = name();
        if (sample.name.empty()) return std::nullopt;
        skip_blanks();
        if (take('{')) {
            skip_blanks();
            // The closing brace is tested before each label, so empty braces and a comma after the
            // last label are both accepted.
            while (!take('}')) {
                std::string label_name = name();
                if (label_name.empty()) return std::nullopt;
                skip_blanks();
                if (!take('=')) return std::nullopt;
                skip_blanks();
                std::optional<std::string> value = quoted();
                if (!value) return std::nullopt;
                sample.labels.emplace_back(std::move(label_name), std::move(*value));
                skip_blanks();
                if (take(',')) skip_blanks();
                else if (at_ >= text_.size() || text_[at_] != '}') return std::nullopt;
            }
        }
        skip_blanks();
        std::optional<double> value = number();
        if (!value) return std::nullopt;
        sample.value = *value;
        // A timestamp may follow; it is not needed.
        return sample;
    }

private:
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void skip_blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    // Empty, with the cursor unmoved, when no name starts here; sample() takes that as a failure.
    std::string name() {
        const size_t start = at_;
        if (at_ < text_.size() && is_name_start(text_[at_])) {
            ++at_;
            while (at_ < text_.size() && is_name_char(text_[at_])) ++at_;
        }
        return std::string(text_.substr(start, at_ - start));
    }
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        std::string value;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return value;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char escaped = text_[at_++];
            if (escaped == 'n') value += '\n';
            else if (escaped == '\\' || escaped == '"') value += escaped;
            else return std::nullopt;
        }
        return std::nullopt;
    }
    std::optional<double> number() {
        const size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ' ' && text_[at_] != '\t') ++at_;
        std::string_view word = text_.substr(start, at_ - start);
        if (word == "+Inf") return HUGE_VAL;
        if (word == "-Inf") return -HUGE_VAL;
        if (word == "NaN") return std::nan("");
        double value = 0;
        const char* first = word.data();
        const char* last = word.data() + word.size();
        // std::from_chars takes no leading plus, so it is stepped over here.
        if (first != last && *first == '+') ++first;
        auto [stop, failure] = std::from_chars(first, last, value);
        // The whole word must be used up: 12abc stops at the a and is refused, as is 1e999, which
        // is out of range.
        if (word.empty() || failure != std::errc() || stop != last) return std::nullopt;
        return value;
    }

    std::string_view text_;
    size_t at_ = 0;
};

// Gives the first sample of that name, or null. The pointer leads into `samples`, so it holds only
// while that vector stays unchanged.
const MetricSample* find(const std::vector<MetricSample>& samples, std::string_view name) {
    for (const MetricSample& sample : samples) {
        if (sample.name == name) return &sample;
    }
    return nullptr;
}

std::optional<bool> flag(const MetricSample* sample) {
    if (sample == nullptr) return std::nullopt;
    return sample->value != 0;
}

// The negated test also refuses NaN, for which both comparisons are false. Together with the upper
// limit it keeps the cast in range, where it would otherwise be undefined. A fraction is cut off:
// 2.7 counts as 2.
std::optional<uint64_t> count_of(const MetricSample* sample) {
    if (sample == nullptr || !(sample->value >= 0 && sample->value < 1e15)) return std::nullopt;
    return static_cast<uint64_t>(sample->value);
}

std::optional<TimePoint> time_of(const MetricSample* sample) {
    if (sample == nullptr) return std::nullopt;
    return from_epoch_seconds(sample->value);
}

}  // namespace

// The view leads into this sample's own labels and must not outlive it; bridge_metrics copies what
// it keeps.
std::optional<std::string_view> MetricSample::label(std::string_view label_name) const {
    for (const auto& [known_name, known_value] : labels) {
        if (known_name == label_name) return std::string_view(known_value);
    }
    return std::nullopt;
}

std::vector<MetricSample> parse_exposition(std::string_view text) {
    std::vector<MetricSample> samples;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its line break. That case is apart because npos + 1 wraps to 0:
        // nothing would be removed and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (std::optional<MetricSample> sample = SampleLine(line).sample()) samples.push_back(std::move(*sample));
    }
    return samples;
}

BridgeMetrics bridge_metrics(const std::vector<MetricSample>& samples) {
    BridgeMetrics metrics;
    const MetricSample* line_up = find(samples, series::line_up);
    metrics.line_up = flag(line_up);
    // The device is taken from the first sample with a "line" label, whatever its series, so it is
    // known even without line_up.
    for (const MetricSample& sample : samples) {
        if (std::optional<std::string_view> line = sample.label("line")) {
            metrics.line = std::string(*line);
            break;
        }
    }
    if (const MetricSample* controller = find(samples, series::controller_up)) {
        metrics.controller_up = flag(controller);
        // The address comes from the same sample as the state, so the two belong together.
        if (std::optional<std::string_view> address = controller->label("controller")) {
            metrics.controller = std::string(*address);
        }
    }
    metrics.controller_since = time_of(find(samples, series::controller_since));
    metrics.waiting = count_of(find(samples, series::outbox_programs));
    metrics.oldest_waiting = time_of(find(samples, series::oldest_waiting));
    if (const MetricSample* program = find(samples, series::last_program)) {
        if (std::optional<std::string_view> name = program->label("program")) metrics.last_program = std::string(*name);
    }
    metrics.last_delivery = time_of(find(samples, series::last_delivery));
    metrics.stopped = flag(find(samples, series::stopped));
    metrics.storage_failing = flag(find(samples, series::storage_failing));
    metrics.held_programs = count_of(find(samples, series::held_programs));
    metrics.held_bytes = count_of(find(samples, series::held_bytes));
    if (const MetricSample* failed = find(samples, series::start_failed); failed != nullptr && failed->value != 0) {
        metrics.start_failed = std::string(failed->label("message").value_or("no reason given"));
    }
    metrics.start_failed_at = time_of(find(samples, series::start_failed_at));
    metrics.line_reports_errors = flag(find(samples, series::line_reports_errors));
    // These series can have several samples of one name that differ by a label, where find would
    // see only the first. For the reason and the parity check, the sample at 1 names the one that
    // applies.
    for (const MetricSample& sample : samples) {
        if (sample.name.starts_with(series::prefix)) metrics.has_bridge_series = true;
        if (sample.name == series::delivery_waiting && sample.value == 1) {
            if (std::optional<std::string_view> reason = sample.label("reason")) {
                metrics.delivery_waiting = std::string(*reason);
            }
        }
        if (sample.name == series::parity_check && sample.value == 1) {
            if (std::optional<std::string_view> check = sample.label("check")) metrics.parity_check = std::string(*check);
        }
        if (sample.name == series::line_errors) {
            std::optional<std::string_view> kind = sample.label("kind");
            std::optional<uint64_t> count = count_of(&sample);
            // Kinds at 0 are left out, so an empty map means that no error was counted.
            if (kind && count && *count > 0) metrics.line_errors[std::string(*kind)] = *count;
        }
    }
    return metrics;
}

}  // namespace ncbridge::status
