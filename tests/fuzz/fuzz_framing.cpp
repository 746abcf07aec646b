// The framer over any script of line events: bytes with error marks and
// escaped 0xFF, silences up to 20 s, overruns, the line being opened.
// Whatever happens, no complete program holds a byte that arrived damaged
// or lost, none is empty of program text, none framed by '%' spans two
// programs, every receipt is the bytes at its place in the stream (a real
// 0xFF once, as sent), its counts of characters and damaged ones add up, and
// the way reads cut the stream changes nothing. The same bytes as a file
// yield what they yield on a line in step, arriving in any reads without a
// silence between them, then silence.
#include "framing/nc_program.h"
#include "framing/program_framing.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ncbridge::ProgramFramer;
using ncbridge::Receipt;
using ncbridge::SteadyTime;
using std::chrono::milliseconds;

// One event on the line. Reads with bytes go to receive(); a read without
// bytes is a silence, and the framer is asked to expire then.
struct LineEvent {
    enum class Kind { read, opened } kind = Kind::read;
    int64_t at = 0;  // milliseconds since the start
    bool overrun = false;
    size_t first = 0;  // where its bytes begin in the whole stream
    std::string bytes;
};

struct Script {
    size_t limit = ncbridge::max_program_size;
    std::vector<LineEvent> events;
    std::string stream;         // every byte in the order it arrived
    std::vector<bool> damaged;  // per byte of the stream: a character that arrived marked
    // The stream as receipts keep it: a real 0xFF once, not doubled; and
    // per byte of the stream (and its end), how many kept bytes come before.
    std::string kept;
    std::vector<size_t> kept_before{0};
};

class Decoder {
public:
    Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Silences near the edges the framer cares about are the interesting ones.
int64_t gap(uint8_t code) {
    static constexpr int64_t edges[] = {0,    1,    10,    100,   499,   500,   501,   999,
                                        1000, 9500, 9999, 10000, 10001, 10500, 15000, 20000};
    if (code < 32) return edges[code % 16];
    return (code - 32) * 20000 / 223;
}

Script decode(const uint8_t* data, size_t size) {
    Decoder in(data, size);
    Script script;
    const uint8_t head = in.next();
    if ((head & 0x80) != 0) script.limit = 8 + (head & 0x7F);
    script.events.push_back({});
    int64_t now = 0;
    auto add = [&](std::string_view bytes, bool marked_last, bool escaped_ff = false) {
        LineEvent& read = script.events.back();
        if (read.bytes.empty()) read.first = script.stream.size();
        read.bytes += bytes;
        script.stream += bytes;
        script.kept += escaped_ff ? bytes.substr(0, 1) : bytes;
        for (size_t i = 0; i < bytes.size(); ++i) {
            script.damaged.push_back(marked_last && i + 1 == bytes.size());
            script.kept_before.push_back(script.kept_before.back() + (escaped_ff && i == 1 ? 0 : 1));
        }
    };
    while (in.more()) {
        const uint8_t op = in.next();
        switch (op % 16) {
            case 0: case 1: case 2: case 3: case 4: case 5: {
                const char byte = static_cast<char>(in.next());
                // With PARMRK a real 0xFF arrives doubled.
                add(byte == '\xff' ? std::string_view("\xff\xff", 2) : std::string_view(&byte, 1), false, byte == '\xff');
                break;
            }
            case 6: {
                const char marked[] = {'\xff', '\0', static_cast<char>(in.next())};
                add(std::string_view(marked, 3), true);
                break;
            }
            case 7: add(std::string_view("\xff\0\0", 3), true); break;
            case 8: add("%", false); break;
            case 9: add("\n", false); break;
            case 10: add("%\nO12\nG0 X1\n%", false); break;
            case 11: add((op & 0x10) != 0 ? "O34\nM30\n" : "(80%;", false); break;
            case 12:
                now += gap(in.next());
                script.events.push_back({LineEvent::Kind::read, now, (op & 0x10) != 0, script.stream.size(), {}});
                break;
            case 13:
                now += gap(in.next());
                script.events.push_back({LineEvent::Kind::opened, now, false, script.stream.size(), {}});
                script.events.push_back({LineEvent::Kind::read, now, false, script.stream.size(), {}});
                break;
            case 14: add(std::string_view("\xff\0%", 3), true); break;
            case 15: add("\r\n", false); break;
        }
    }
    return script;
}

// A receipt with where it lay in the stream, when the feed knows.
struct Placed {
    Receipt receipt;
    std::optional<size_t> end;  // one past its last byte
};

SteadyTime at(int64_t ms) { return SteadyTime{} + milliseconds(ms); }

void check_deadline(const ProgramFramer& framer) {
    if (framer.in_progress() && !framer.deadline()) std::abort();
}

// Whole bursts: every read of the same moment in one call, except that a
// read with an overrun stays a read of its own. Only the framer's own
// expiry inside receive().
std::vector<Receipt> feed_in_bursts(const Script& script) {
    ProgramFramer framer(script.limit);
    std::vector<Receipt> found;
    auto collect = [&](std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) found.push_back(std::move(receipt));
        check_deadline(framer);
    };
    std::string burst;
    int64_t burst_at = 0;
    auto flush = [&]() {
        if (!burst.empty()) collect(framer.receive(burst, at(burst_at)));
        burst.clear();
    };
    int64_t last = 0;
    for (const LineEvent& event : script.events) {
        last = event.at;
        if (event.at != burst_at || event.overrun || event.bytes.empty() || event.kind == LineEvent::Kind::opened) {
            flush();
        }
        if (event.kind == LineEvent::Kind::opened) {
            collect(framer.line_opened(at(event.at)));
        } else if (event.overrun && !event.bytes.empty()) {
            collect(framer.receive(event.bytes, at(event.at), true));
        } else if (event.bytes.empty()) {
            collect(framer.expire(at(event.at)));
        } else {
            burst += event.bytes;
            burst_at = event.at;
        }
    }
    flush();
    collect(framer.expire(at(last + 30000)));
    collect(framer.cut_off("the end of the script"));
    return found;
}

// Byte by byte (a read with an overrun whole), asking to expire at every
// deadline the framer names, as the receiver does: each receipt's end in the
// stream is then known.
std::vector<Placed> feed_byte_by_byte(const Script& script, std::vector<std::pair<size_t, size_t>>& overrun_reads) {
    ProgramFramer framer(script.limit);
    std::vector<Placed> found;
    size_t fed = 0;
    auto collect = [&](std::vector<Receipt> receipts, std::optional<size_t> end) {
        for (Receipt& receipt : receipts) found.push_back({std::move(receipt), end});
        check_deadline(framer);
    };
    auto expire_until = [&](int64_t now) {
        for (std::optional<SteadyTime> due = framer.deadline(); due && *due <= at(now); due = framer.deadline()) {
            collect(framer.expire(*due), fed);
            // A deadline promises that expiring then does something.
            if (const std::optional<SteadyTime> after = framer.deadline(); after && *after <= *due) std::abort();
        }
        collect(framer.expire(at(now)), fed);
    };
    int64_t last = 0;
    for (const LineEvent& event : script.events) {
        last = event.at;
        expire_until(event.at);
        if (event.kind == LineEvent::Kind::opened) {
            collect(framer.line_opened(at(event.at)), fed);
        } else if (event.overrun && !event.bytes.empty()) {
            overrun_reads.emplace_back(event.first, event.first + event.bytes.size());
            // Where in the read a receipt ended is not known here.
            collect(framer.receive(event.bytes, at(event.at), true), std::nullopt);
            fed += event.bytes.size();
        } else {
            for (char byte : event.bytes) {
                ++fed;
                std::vector<Receipt> receipts = framer.receive(std::string_view(&byte, 1), at(event.at));
                // A '%' that ends a receipt holding no program and opens
                // the next one is not the ended receipt's.
                collect(std::move(receipts), framer.in_progress() ? fed - 1 : fed);
            }
        }
    }
    expire_until(last + 30000);
    collect(framer.cut_off("the end of the script"), fed);
    return found;
}

// The plain bytes arriving on a line in step, doubled where the line doubles
// a real 0xFF, in reads cut where `cuts` says, each read up to 499 ms after
// the one before: never a silence that ends a program.
std::vector<Receipt> feed_as_line(std::string_view plain, size_t limit, uint32_t cuts) {
    std::string line;
    for (char byte : plain) {
        line += byte;
        if (byte == '\xff') line += byte;
    }
    ProgramFramer framer(limit);
    std::vector<Receipt> found;
    auto collect = [&](std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) found.push_back(std::move(receipt));
    };
    int64_t now = 0;
    for (size_t start = 0; start < line.size();) {
        cuts = cuts * 1664525u + 1013904223u;
        const size_t size = 1 + (cuts >> 8) % 16;
        collect(framer.receive(std::string_view(line).substr(start, size), at(now)));
        now += (cuts >> 20) % 500;
        start += size;
    }
    collect(framer.expire(at(now + 30000)));
    collect(framer.cut_off("the end of the text"));
    return found;
}

bool holds_program_text(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c != '%' && !ncbridge::is_leader_byte(c); });
}

bool same(const Receipt& a, const Receipt& b) {
    if (a.complete != b.complete || a.text != b.text) return false;
    if (a.complete) return true;
    if (a.reason != b.reason || a.why != b.why || a.where.has_value() != b.where.has_value()) return false;
    return !a.where || (a.where->line == b.where->line && a.where->column == b.where->column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Script script = decode(data, size);
    const std::vector<Receipt> bursts = feed_in_bursts(script);
    std::vector<std::pair<size_t, size_t>> overrun_reads;
    const std::vector<Placed> bytes = feed_byte_by_byte(script, overrun_reads);

    // The cut into reads changes nothing.
    if (bursts.size() != bytes.size()) std::abort();
    for (size_t i = 0; i < bursts.size(); ++i) {
        if (!same(bursts[i], bytes[i].receipt)) std::abort();
    }

    // A file of the same bytes, where a mark is three bytes of data.
    const std::vector<Receipt> from_text = ncbridge::receipts_in_text(script.kept, script.limit);
    const std::vector<Receipt> from_line = feed_as_line(script.kept, script.limit, static_cast<uint32_t>(size));
    if (from_text.size() != from_line.size()) std::abort();
    for (size_t i = 0; i < from_text.size(); ++i) {
        if (!same(from_text[i], from_line[i])) std::abort();
        if (from_text[i].complete && !holds_program_text(from_text[i].text)) std::abort();
    }

    size_t previous_kept_end = 0;
    for (const Placed& placed : bytes) {
        const Receipt& receipt = placed.receipt;
        const std::string& text = receipt.text;
        if (receipt.complete && !holds_program_text(text)) std::abort();
        // Framed by '%': nothing of a second program inside; a '%' in it
        // is one of a comment.
        if (receipt.complete && text.front() == '%') {
            if (text.size() < 2 || text.back() != '%') std::abort();
            ncbridge::ProgramEndReader reader;
            for (size_t i = 1; i + 1 < text.size(); ++i) {
                if (text[i] == '%' && !reader.in_comment()) std::abort();
                reader.take(text[i]);
            }
        }
        if (!placed.end) {
            // It took bytes of a read during which bytes were lost.
            if (receipt.complete || receipt.reason != ncbridge::RejectReason::damaged) std::abort();
            continue;
        }
        // The receipt is the bytes at its place as kept, after the one before.
        const size_t end = *placed.end;
        const size_t kept_end = script.kept_before[end];
        if (text.size() > kept_end || kept_end - text.size() < previous_kept_end) std::abort();
        const size_t kept_start = kept_end - text.size();
        if (script.kept.compare(kept_start, text.size(), text) != 0) std::abort();
        previous_kept_end = kept_end;
        // Where it began in the stream: its first byte is a kept one.
        const size_t start =
            text.empty() ? end
                         : static_cast<size_t>(std::upper_bound(script.kept_before.begin(), script.kept_before.end(),
                                                                kept_start) -
                                               script.kept_before.begin()) -
                               1;
        size_t marks = 0;
        for (size_t i = start; i < end; ++i) marks += script.damaged[i] ? 1 : 0;
        const bool marked = marks > 0;
        // Each mark is three bytes for one character.
        const ncbridge::ReceivedCharacters& characters = receipt.characters;
        if (characters.parity_or_framing + characters.breaks != marks) std::abort();
        if (characters.total != text.size() - 2 * marks) std::abort();
        bool lost = false;
        for (const auto& [first, last] : overrun_reads) lost = lost || (first < end && start < last);
        if ((marked || lost) && (receipt.complete || receipt.reason != ncbridge::RejectReason::damaged)) std::abort();
        if (receipt.complete && text.find(std::string_view("\xff\0", 2)) != std::string::npos) std::abort();
    }
    return 0;
}
