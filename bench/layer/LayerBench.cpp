// Reading and writing the "[Functions]" text of a full table (500 functions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ModbusFunction.h"

namespace {

// Every entry in use, with varied codes, types and orders, as the page would store it.
std::string FullTable() {
    std::string text = "[Functions]\r\n";
    static const unsigned reads[] = {1, 2, 3, 4, 20, 7, 61};
    static const unsigned writes[] = {5, 15, 6, 16, 21, 22, 62};
    for (unsigned id = 1; id <= FUNCTION_TABLE_SIZE; ++id) {
        char entry[256];
        const unsigned k = id % 7;
        const unsigned rd = reads[k], wr = writes[k];
        std::snprintf(entry, sizeof entry,
                      "Function:\t%u\r\nRead:\t%s%u\r\nWrite:\t%s%u\r\nType:\t%u\r\nSize:\t%u\r\n"
                      "FrameOrder:\t%u\r\nByteOrder:\t%u\r\nWordOrder:\t%u\r\nDWordOrder:\t%u\r\n",
                      id, rd > 60 ? "65\t" : "", rd > 60 ? rd - 60 : rd, wr > 60 ? "65\t" : "",
                      wr > 60 ? wr - 60 : wr, id % 12, 1u << (id % 4), id & 1, (id >> 1) & 1, (id >> 2) & 1,
                      (id >> 3) & 1);
        text += entry;
    }
    return text + "[End]\r\n";
}

void BM_ReadConfigFile500(benchmark::State& state) {
    const std::string text = FullTable();
    std::vector<CModbusFunction> table(FUNCTION_TABLE_SIZE);
    for (auto _ : state) {
        const int ok = ReadConfigFile(text.c_str(), table.data());
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("the table text was refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["functions"] = FUNCTION_TABLE_SIZE;
}
BENCHMARK(BM_ReadConfigFile500);

void BM_WriteConfigFile500(benchmark::State& state) {
    const std::string text = FullTable();
    std::vector<CModbusFunction> table(FUNCTION_TABLE_SIZE);
    if (!ReadConfigFile(text.c_str(), table.data())) {
        state.SkipWithError("the table text was refused");
        return;
    }
    for (auto _ : state) {
        CString out = WriteConfigFile();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteConfigFile500);

} // namespace
