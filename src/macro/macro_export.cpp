#include "macro/macro_export.h"

#include "base/console.h"
#include "macro/double_format.h"
#include "base/os.h"
#include "base/text_file.h"

#include <array>
#include <charconv>
#include <vector>

namespace ncbridge {
namespace {

constexpr uint32_t y_variable = 503;
constexpr size_t chunk_size = 64 * 1024;
static_assert(chunk_size > 2 * max_rendered_double + 16);

// A fixed buffer that is handed on whenever it could not take one more
// rendering.
template <class Sink>
class ChunkWriter {
public:
    explicit ChunkWriter(Sink sink) : sink_(std::move(sink)) {}

    // Room for one rendering and a few separator bytes.
    char* reserve() {
        if (static_cast<size_t>(buffer_.data() + buffer_.size() - end_) < max_rendered_double + 8) flush();
        return end_;
    }
    void commit(char* new_end) { end_ = new_end; }
    void append(std::string_view text) {
        char* at = reserve();
        commit(std::copy(text.begin(), text.end(), at));
    }
    // A failed hand-over is kept: status() reports the first one.
    void flush() {
        if (end_ == buffer_.data()) return;
        Status written = sink_(std::string_view(buffer_.data(), static_cast<size_t>(end_ - buffer_.data())));
        end_ = buffer_.data();
        if (!written && status_) status_ = written;
    }
    const Status& status() const { return status_; }

private:
    Sink sink_;
    std::array<char, chunk_size> buffer_{};
    char* end_ = buffer_.data();
    Status status_ = success();
};

void print_list(std::span<const double> values) {
    ChunkWriter writer([](std::string_view text) {
        console::out(text);
        return success();
    });
    writer.append("[");
    for (size_t i = 0; i < values.size(); ++i) {
        char* at = writer.reserve();
        if (i != 0) {
            *at++ = ',';
            *at++ = ' ';
        }
        writer.commit(write_list_form(at, values[i]));
    }
    writer.append("]\n");
    writer.flush();
}

}  // namespace

Status macror_to_file(const char* file_name, std::span<const double> values, uint32_t x_value, double y_value) {
    Result<ReplacementFile> file = ReplacementFile::create(file_name);
    if (!file) return file.error();
    ReplacementFile& output = file.value();
    ChunkWriter writer([&output](std::string_view text) { return output.write(text); });

    for (double value : values) {
        char* end = write_fixed3_form(writer.reserve(), value);
        *end++ = '\n';
        writer.commit(end);
        // Stop at the first failed write rather than trying every chunk.
        if (!writer.status()) return writer.status();
    }
    // Two reservations: the X line and a Y line with the longest plain form
    // together need more room than one reservation promises.
    char* at = writer.reserve();
    *at++ = 'X';
    at = std::to_chars(at, at + 10, x_value).ptr;
    *at++ = '\n';
    writer.commit(at);
    at = writer.reserve();
    *at++ = 'Y';
    writer.commit(write_plain_form(at, y_value));
    writer.flush();
    if (!writer.status()) return writer.status();
    return output.commit(Durability::durable);
}

Status run_macro_export(CncAdapter& adapter, uint32_t start, uint32_t count) {
    Result<std::vector<double>> values = adapter.read_macro(start, count);
    if (!values) return values.error();
    print_list(values.value());

    Result<std::vector<double>> y = adapter.read_macro(y_variable, 1);
    if (!y) return y.error();

    return macror_to_file("macro.txt", values.value(), count, y.value().front());
}

}  // namespace ncbridge
