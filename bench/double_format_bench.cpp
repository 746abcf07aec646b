// Cost of one rendering of one double, against the printf conversions the
// renderings replace. Two value sets:
//   typical    |v| from 1e-6 to 1e9 with up to seventeen significant digits,
//              the range of macro variables (positions, offsets, counters);
//   full range every finite magnitude from the smallest subnormal to the
//              largest double, where the fixed forms carry up to 309 digits.
// Both have both signs and no zeros.
#include "macro/double_format.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::size_t value_count = 4096;  // a power of two, for the index mask

enum ValueSet : std::int64_t { typical = 0, full_range = 1 };

std::vector<double> make_values(std::int64_t set) {
    std::mt19937_64 random(12345);
    std::vector<double> values;
    values.reserve(value_count);
    while (values.size() < value_count) {
        double value = 0.0;
        if (set == typical) {
            std::uniform_real_distribution<double> mantissa(1.0, 10.0);
            std::uniform_int_distribution<int> exponent(-6, 8);
            // Fewer digits for some values, as a controller often holds
            // round numbers.
            const double scale = std::pow(10.0, std::uniform_int_distribution<int>(0, 16)(random));
            value = std::round(mantissa(random) * scale) / scale * std::pow(10.0, exponent(random));
        } else {
            value = std::bit_cast<double>(random() & 0x7fff'ffff'ffff'ffffU);
            if (!std::isfinite(value)) continue;
        }
        if (value == 0.0) continue;
        values.push_back((random() & 1U) != 0 ? -value : value);
    }
    return values;
}

template <class Render>
void run(benchmark::State& state, Render render) {
    const std::vector<double> values = make_values(state.range(0));
    char text[ncbridge::max_rendered_double + 1];
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        char* const end = render(text, values[i++ & (value_count - 1)]);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
        bytes += static_cast<std::size_t>(end - text);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["chars_per_value"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
    state.SetLabel(state.range(0) == typical ? "typical" : "full range");
}

char* snprintf_into(char* text, const char* format, double value) {
    return text + std::snprintf(text, ncbridge::max_rendered_double + 1, format, value);
}

void list_form(benchmark::State& state) { run(state, ncbridge::write_list_form); }
void fixed3_form(benchmark::State& state) { run(state, ncbridge::write_fixed3_form); }
void plain_form(benchmark::State& state) { run(state, ncbridge::write_plain_form); }
void snprintf_fixed3(benchmark::State& state) {
    run(state, [](char* text, double value) { return snprintf_into(text, "%.3f", value); });
}
void snprintf_g17(benchmark::State& state) {
    run(state, [](char* text, double value) { return snprintf_into(text, "%.17g", value); });
}

BENCHMARK(list_form)->Arg(typical)->Arg(full_range);
BENCHMARK(fixed3_form)->Arg(typical)->Arg(full_range);
BENCHMARK(plain_form)->Arg(typical)->Arg(full_range);
BENCHMARK(snprintf_fixed3)->Arg(typical)->Arg(full_range);
BENCHMARK(snprintf_g17)->Arg(typical)->Arg(full_range);

}  // namespace
