// Decoding of a full read answer (125 registers) and encoding of a full write (123 registers),
// plus the value library's element set and get for comparison. Every benchmark reports the
// operator-new calls per element ("allocs/elem"): the driver's own code adds none, whatever the
// value library needs for its elements shows there.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "layer/ByteOrderValues.h"
#include "layer/ModbusLayer.h"

namespace {
std::atomic<uint64_t> g_news{0};
}

// The replaced operators pair malloc with free; GCC cannot see that through inlining and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class BenchLayer : public CModbusLayer {
  public:
    BenchLayer() : CModbusLayer(FALSE, nullptr) {}
    AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes&, CBuffer&) override {
        return Finish(Reception::Refused, 0);
    }
    int GetMaxFncDataSize(uint8_t) override { return 252; }
};

CModbusFunction Request(uint8_t type, uint8_t size, uint16_t count) {
    CModbusFunction f{};
    f.wFunction = 1;
    f.byCpu = 1;
    f.byReadCode = 3;
    f.byWriteCode = 16;
    f.byDataType = type;
    f.byDataTypeSize = size;
    f.wCount = count;
    f.WordOrder = 1; // a common device layout; the cost does not depend on the orders
    return f;
}

struct Handle {
    explicit Handle(uint16_t n) : h(hvCreate()) { hvDim(h, HV_TYPE_VARIANT_ARRAY, n); }
    ~Handle() { hvRelease(h); }
    HVALUE h;
};

void Report(benchmark::State& state, uint64_t newsBefore, uint16_t elements) {
    const uint64_t items = uint64_t(state.iterations()) * elements;
    state.SetItemsProcessed(int64_t(items));
    state.counters["allocs/elem"] = items ? double(g_news.load() - newsBefore) / double(items) : 0.0;
}

// 125 registers of answer data (250 bytes) decoded as the given type.
void Decode(benchmark::State& state, uint8_t type, uint8_t size, uint16_t elements) {
    BenchLayer layer;
    CBuffer data;
    for (unsigned i = 0; i < 250; ++i)
        data.Append(uint8_t(0x41 + i % 26)); // letters: valid floats and texts alike
    Handle v(elements);
    const CModbusFunction req = Request(type, size, elements);
    layer.GetValue(req, data, v.h, 0); // first run sets every element once
    const uint64_t before = g_news.load();
    for (auto _ : state) {
        layer.GetValue(req, data, v.h, 0);
        benchmark::ClobberMemory();
    }
    Report(state, before, elements);
}

void BM_GetValue_word(benchmark::State& s) {
    Decode(s, DT_WORD, 2, 125);
}
void BM_GetValue_float(benchmark::State& s) {
    Decode(s, DT_FLOAT, 4, 62);
}
void BM_GetValue_string(benchmark::State& s) {
    Decode(s, DT_STRING, 10, 25);
}
BENCHMARK(BM_GetValue_word);
BENCHMARK(BM_GetValue_float);
BENCHMARK(BM_GetValue_string);

// 123 registers of write data (246 bytes) encoded from the given type.
void Encode(benchmark::State& state, uint8_t type, uint8_t size, uint16_t elements) {
    BenchLayer layer;
    Handle v(elements);
    for (uint16_t i = 0; i < elements; ++i) {
        if (type == DT_STRING)
            hvSetElemStr(v.h, i, "text value");
        else if (type == DT_FLOAT)
            hvSetElemFloat(v.h, i, 1.5f * i);
        else
            hvSetElemU16(v.h, i, uint16_t(i * 257));
    }
    const CModbusFunction req = Request(type, size, elements);
    CBuffer frame;
    const uint64_t before = g_news.load();
    for (auto _ : state) {
        frame.Clear();
        layer.SetData(req, v.h, frame, 0);
        benchmark::DoNotOptimize(frame.m_dwCount);
    }
    Report(state, before, elements);
}

void BM_SetData_word(benchmark::State& s) {
    Encode(s, DT_WORD, 2, 123);
}
void BM_SetData_float(benchmark::State& s) {
    Encode(s, DT_FLOAT, 4, 61);
}
void BM_SetData_string(benchmark::State& s) {
    Encode(s, DT_STRING, 6, 41);
}
BENCHMARK(BM_SetData_word);
BENCHMARK(BM_SetData_float);
BENCHMARK(BM_SetData_string);

// The value library alone, 125 elements per iteration.
void BM_hvSetElemU16(benchmark::State& state) {
    Handle v(125);
    const uint64_t before = g_news.load();
    for (auto _ : state)
        for (uint16_t i = 0; i < 125; ++i)
            hvSetElemU16(v.h, i, i);
    Report(state, before, 125);
}
void BM_hvGetElemU16(benchmark::State& state) {
    Handle v(125);
    for (uint16_t i = 0; i < 125; ++i)
        hvSetElemU16(v.h, i, i);
    const uint64_t before = g_news.load();
    for (auto _ : state)
        for (uint16_t i = 0; i < 125; ++i) {
            uint16_t x = 0;
            hvGetElemU16(v.h, i, &x);
            benchmark::DoNotOptimize(x);
        }
    Report(state, before, 125);
}
BENCHMARK(BM_hvSetElemU16);
BENCHMARK(BM_hvGetElemU16);

} // namespace

BENCHMARK_MAIN();
