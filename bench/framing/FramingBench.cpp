// CRC and LRC per byte, and building the largest register read (125) and write (123) in each
// framing.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ScriptedLink.h"
#include "framing/ModbusFramings.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 37 + 11);
    return v;
}

void BM_CRC16(benchmark::State& state) {
    const std::vector<uint8_t> bytes = Pattern(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ModbusCRC16(bytes.data(), uint32_t(bytes.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["ns_per_byte"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CRC16)->Arg(8)->Arg(256)->Arg(2048);

void BM_LRC(benchmark::State& state) {
    const std::vector<uint8_t> bytes = Pattern(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ModbusLRC(bytes.data(), uint32_t(bytes.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["ns_per_byte"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LRC)->Arg(8)->Arg(256)->Arg(2048);

// The CRC and LRC members on a frame buffer, as the framings use them.
void BM_AppendCheckCRC(benchmark::State& state) {
    ScriptHost host;
    CModbusRTULayer layer(FALSE, &host);
    const std::vector<uint8_t> bytes = Pattern(254);
    for (auto _ : state) {
        CBuffer frame;
        frame.Append(bytes.data(), uint32_t(bytes.size()));
        layer.AppendCRC(frame, 0);
        benchmark::DoNotOptimize(layer.CheckCRC(frame, 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 256);
}
BENCHMARK(BM_AppendCheckCRC);

std::unique_ptr<CModbusLayer> MakeLayer(int framing, CDriverHost* host) {
    switch (framing) {
    case 0:
        return std::make_unique<CModbusRTULayer>(FALSE, host);
    case 1:
        return std::make_unique<CModbusASCIILayer>(FALSE, host);
    default:
        return std::make_unique<CModbusTCPLayer>(FALSE, host);
    }
}

const char* const kNames[] = {"RTU", "ASCII", "TCP"};

void BuildBench(benchmark::State& state, bool write, uint16_t count) {
    const int framing = int(state.range(0));
    state.SetLabel(kNames[framing]);
    ScriptHost host;
    std::unique_ptr<CModbusLayer> layer = MakeLayer(framing, &host);
    CModbusFunction fn{};
    fn.wFunction = 1;
    fn.N2 = 1;
    fn.byCpu = 1;
    fn.wCount = count;
    fn.byDataType = DT_WORD;
    fn.byDataTypeSize = 2;
    fn.byReadCode = 3;
    fn.byWriteCode = 16;
    const HVALUE value = hvCreate();
    hvDim(value, 138, count);
    for (uint16_t i = 0; i < count; ++i)
        hvSetElemU16(value, i, uint16_t(i * 3));
    for (auto _ : state) {
        CBuffer frame;
        CModbusFunction req = fn;
        benchmark::DoNotOptimize(layer->BuildFrame(req, frame, write ? TRUE : FALSE, value, 0));
        benchmark::DoNotOptimize(frame.m_dwCount);
    }
    hvRelease(value);
}

void BM_BuildRead125(benchmark::State& state) {
    BuildBench(state, false, 125);
}
void BM_BuildWrite123(benchmark::State& state) {
    BuildBench(state, true, 123);
}
BENCHMARK(BM_BuildRead125)->DenseRange(0, 2);
BENCHMARK(BM_BuildWrite123)->DenseRange(0, 2);

} // namespace
