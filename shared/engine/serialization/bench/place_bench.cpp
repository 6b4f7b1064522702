// Place files on generated places of N parts (each with Name, CFrame and Size,
// every other one Anchored): binary and text serialise and parse, and the
// test-run copy (binary serialise + parse in memory). Counters: the file size,
// the tree's heap size and the parse's peak heap beyond the tree, as a
// multiple of the file size. Heap figures come from counting operator new.
#include "tessaline/datamodel/classes.h"
#include "tessaline/serialization/json.h"
#include "tessaline/serialization/place_file.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <new>
#include <sys/resource.h>

namespace {

std::size_t g_heap_now = 0;
std::size_t g_heap_peak = 0;

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_heap_now += malloc_usable_size(p);
    if (g_heap_now > g_heap_peak) g_heap_peak = g_heap_now;
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    g_heap_now -= malloc_usable_size(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
    return counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

using namespace tessaline;

std::shared_ptr<Instance> generate_place(int parts) {
    auto dm = create_instance<DataModel>();
    auto ws = dm->get_service<Workspace>();
    for (int i = 0; i < parts; ++i) {
        auto part = create_instance<Part>();
        part->set_name("Part" + std::to_string(i));
        float angle = static_cast<float>(i % 360) * 0.0174533f;
        part->set_cframe(
            CFrame(Vec3(static_cast<float>(i % 100) * 4.0f, static_cast<float>(i / 10000) * 1.5f,
                        static_cast<float>((i / 100) % 100) * 2.0f),
                   Quat(0, std::sin(angle * 0.5f), 0, std::cos(angle * 0.5f))));
        part->set_size(
            Vec3(1.0f + static_cast<float>(i % 7), 1.0f, 2.0f + static_cast<float>(i % 3)));
        if (i % 2 == 0) part->set_anchored(true);
        part->set_parent(ws.get());
    }
    return dm;
}

struct Fixture {
    std::shared_ptr<Instance> place;
    std::string binary;
    std::string text;
};

const Fixture& fixture(int parts) {
    static std::map<int, Fixture> cache;
    auto it = cache.find(parts);
    if (it != cache.end()) return it->second;
    Fixture f;
    f.place = generate_place(parts);
    f.binary = serialize_place(*f.place, false);
    f.text = serialize_place(*f.place, true);
    return cache.emplace(parts, std::move(f)).first->second;
}

void BM_BinarySerialize(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(serialize_place(*f.place, false));
    state.counters["file_MB"] = static_cast<double>(f.binary.size()) / 1e6;
}

void BM_TextSerialize(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(serialize_place(*f.place, true));
    state.counters["file_MB"] = static_cast<double>(f.text.size()) / 1e6;
}

// Times the parse only; the tree is dropped outside the timing.
void parse_bench(benchmark::State& state, const std::string& bytes) {
    double tree = 0, beyond = 0;
    for (auto _ : state) {
        std::size_t before = g_heap_now;
        g_heap_peak = g_heap_now;
        auto r = parse_place(bytes);
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().c_str());
        tree = static_cast<double>(g_heap_now - before);
        beyond = static_cast<double>(g_heap_peak - g_heap_now);
        r = Result<std::shared_ptr<Instance>>::err("");
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["tree_MB"] = tree / 1e6;
    state.counters["beyond_tree_x_file"] = beyond / static_cast<double>(bytes.size());
}

void BM_BinaryParse(benchmark::State& state) {
    parse_bench(state, fixture(static_cast<int>(state.range(0))).binary);
}

void BM_TextParse(benchmark::State& state) {
    parse_bench(state, fixture(static_cast<int>(state.range(0))).text);
}

// How much of the text figures is the JSON layer alone.
void BM_TextJsonParseOnly(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = json::parse(f.text);
        state.PauseTiming();
        v = Result<json::Value>::err("");
        state.ResumeTiming();
    }
}

void BM_TextJsonDumpOnly(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    auto doc = json::parse(f.text);
    for (auto _ : state) benchmark::DoNotOptimize(doc.value().dump(true));
}

// The editor's test run: an independent copy through the binary format.
void BM_TestRunCopy(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = parse_place(serialize_place(*f.place, false));
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().c_str());
        r = Result<std::shared_ptr<Instance>>::err("");
        state.ResumeTiming();
    }
}

#define PLACE_SIZES ->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_BinarySerialize) PLACE_SIZES;
BENCHMARK(BM_BinaryParse) PLACE_SIZES;
BENCHMARK(BM_TextSerialize) PLACE_SIZES;
BENCHMARK(BM_TextParse) PLACE_SIZES;
BENCHMARK(BM_TextJsonParseOnly) PLACE_SIZES;
BENCHMARK(BM_TextJsonDumpOnly) PLACE_SIZES;
BENCHMARK(BM_TestRunCopy) PLACE_SIZES;

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
