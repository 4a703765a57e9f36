// Micro-benchmarks of the hot paths of cell, line and shelx. Built with
// -DSCX_BENCH=ON when Google Benchmark is installed; run by hand:
//   build-bench/bench/micro_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cell.h"
#include "line.h"
#include "platform/fs.h"
#include "shelx.h"
#include "text.h"
#include "utils.h"

namespace {

// SCX_REALDATA names a directory given at build time; the benchmarks read a real CIF and a real
// .res template from it.
const std::string kCif = std::string(SCX_REALDATA) + "/cif/1a.cif";
const std::string kTemplate = std::string(SCX_REALDATA) + "/res/p21c.res";

// Reads the whole file through platform::File, where a true result from openRead or read means
// failure; a file that cannot be opened gives empty text.
std::string slurp(const std::string& path) {
    platform::File f;
    if (f.openRead(path)) return {};
    std::string s;
    char buf[65536];
    size_t got = 0;
    while (!f.read(buf, sizeof buf, got) && got > 0) s.append(buf, got);
    return s;
}

// Lines as a CIF holds them: data items, loop rows, text, blank lines.
const char* const kLines[] = {
    "_cell_length_a                    13.924(2) ",
    "_diffrn_reflns_av_R_equivalents   0.0377 ",
    "Os1 Os 0.22718(2) 0.10567(1) 0.18054(1) 0.01682(7) Uani 1 1 d . . .",
    "  -7   3  12    1234.56    1229.80    12.34 o",
    "loop_",
    "",
    "; Empirical absorption correction using spherical harmonics,",
};

void Fields(benchmark::State& state) {
    std::vector<std::string_view> out;
    size_t n = 0;
    // n collects the field counts so the splitting cannot be optimized away; items processed are
    // lines, seven per iteration.
    for (auto _ : state) {
        for (const char* l : kLines) {
            fields(l, out);
            n += out.size();
        }
    }
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kLines)));
}
BENCHMARK(Fields);

// Splits off only the first field of each line, to set against the full split above.
void FirstField(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* l : kLines) {
            size_t pos = 0;
            std::string_view f;
            benchmark::DoNotOptimize(nextField(l, pos, f));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kLines)));
}
BENCHMARK(FirstField);

void FieldsNonAscii(benchmark::State& state) {
    // Bytes above 0x7F between and inside fields, to time splitting on text that is not plain
    // ASCII.
    const std::string l = "C1\xc2\xa0" "0.2(1)\xe3\x80\x80\xc3\xa5ngstr\xc3\xb6m \xe2\x80\x83x";
    std::vector<std::string_view> out;
    for (auto _ : state) {
        fields(l, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(FieldsNonAscii);

void ParseNumber(benchmark::State& state) {
    // A value with uncertainty, an integer, a plain decimal and an exponent with uncertainty.
    const char* const texts[] = {"13.7987(5)", "90", "0.0432", "1.5e3(2)"};
    for (auto _ : state) {
        for (const char* t : texts) benchmark::DoNotOptimize(ParseTextNumber(t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(texts)));
}
BENCHMARK(ParseNumber);

void ReadLines(benchmark::State& state) {
    // The file is read once, outside the timed loop, so only line splitting is timed; throughput
    // is in bytes of the CIF.
    const std::string text = slurp(kCif);
    for (auto _ : state) {
        LineReader r(text);
        std::string_view line;
        size_t n = 0;
        while (r.next(line)) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadLines);

void ReadCellCIF(benchmark::State& state) {
    CellOptions co;
    for (auto _ : state) {
        // Reads the real CIF from disk in each iteration; any error stops the benchmark with its
        // text.
        Error e = co.readCIF(kCif);
        if (e) state.SkipWithError(e.text().c_str());
    }
}
BENCHMARK(ReadCellCIF);

void TakePart(benchmark::State& state) {
    LineOptions lo;
    // The same atom line is set once, outside the loop, for every iteration.
    lo.line = "Os1 Os 0.22718(2) 0.10567(1) 0.18054(1) 0.01682(7) Uani 1 1 d . . .";
    for (auto _ : state) benchmark::DoNotOptimize(lo.takePart());
}
BENCHMARK(TakePart);

void CreateINS(benchmark::State& state) {
    namespace fs = std::filesystem;
    // Each iteration writes the instruction file to this temporary path; it is removed after the
    // loop.
    const fs::path ins = fs::temp_directory_path() / "scx-micro-bench.ins";
    ShelxOptions so;
    so.content = slurp(kTemplate);  // about 18 KB
    for (auto _ : state) {
        Error e = so.createINS(kCif, ins.string());
        if (e) state.SkipWithError(e.text().c_str());
    }
    fs::remove(ins);
    // Throughput counts the template's bytes once per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * so.content.size()));
}
BENCHMARK(CreateINS);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
