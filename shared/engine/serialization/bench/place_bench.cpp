// Place file timings on generated places of N parts (each with Name, CFrame and
// Size, every other one Anchored). Each run times, call after call, the binary
// save, the binary load and the test-run copy (save + load in memory), and
// with --text the text save and load; one "place" line per size gives the
// medians over the runs and the cost per part, so growth from 1k to 1M parts
// reads off the ns_per_part figures. Heap figures come from counting operator
// new: tree_B_per_instance is the loaded tree's heap over its instance count,
// load_peak_x_file the load's heap peak (file bytes, tree and scratch) over the
// file size.
//
//   place_bench [--parts N]... [--runs N] [--text]
//   place_bench --write PATH --parts N    a generated place, saved to PATH
//   place_bench --load PATH               one load_place in this process, with its
//                                         heap and resident-set peaks over the file size
//
// bench/place_ab.sh runs two builds of this program in turn, process by process,
// and reports the median of the per-pair ratios of every figure.
#include "tessaline/core/file.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/serialization/place_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <vector>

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
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 5;
const std::vector<long> kDefaultSizes = {1'000, 10'000, 100'000, 1'000'000};

std::shared_ptr<Instance> generate_place(long parts) {
    auto dm = create_instance<DataModel>();
    auto ws = dm->get_service<Workspace>();
    for (long i = 0; i < parts; ++i) {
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

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t count_instances(const Instance& root) {
    return root.get_descendants().size() + 1;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Parses bytes; the tree's heap and the parse's heap peak (beyond what was held
// before) come back through the pointers. The tree is dropped outside the time.
double timed_parse(std::string_view bytes, double* tree_bytes, double* peak_bytes,
                   std::size_t* instances) {
    std::size_t before = g_heap_now;
    g_heap_peak = g_heap_now;
    auto t0 = Clock::now();
    auto r = parse_place(bytes);
    double ms = ms_since(t0);
    if (!r) {
        std::fprintf(stderr, "place_bench: %s\n", r.error().c_str());
        std::exit(1);
    }
    if (tree_bytes) *tree_bytes = static_cast<double>(g_heap_now - before);
    if (peak_bytes) *peak_bytes = static_cast<double>(g_heap_peak - before);
    if (instances) *instances = count_instances(*r.value());
    return ms;
}

void run_size(long parts, int runs, bool text) {
    std::shared_ptr<Instance> place = generate_place(parts);
    std::vector<double> save, load, copy, text_save, text_load, tree, peak;
    std::size_t file_size = 0, text_size = 0, instances = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        std::string bytes = serialize_place(*place, false);
        save.push_back(ms_since(t0));
        file_size = bytes.size();
        double tree_bytes = 0, peak_bytes = 0;
        load.push_back(timed_parse(bytes, &tree_bytes, &peak_bytes, &instances));
        tree.push_back(tree_bytes);
        // The file's own bytes are part of a load's peak.
        peak.push_back(peak_bytes + static_cast<double>(bytes.capacity()));
        bytes = std::string();

        t0 = Clock::now();
        auto r = parse_place(serialize_place(*place, false));
        copy.push_back(ms_since(t0));
        r = Result<std::shared_ptr<Instance>>::err("");

        if (text) {
            t0 = Clock::now();
            std::string json = serialize_place(*place, true);
            text_save.push_back(ms_since(t0));
            text_size = json.size();
            text_load.push_back(timed_parse(json, nullptr, nullptr, nullptr));
        }
    }
    auto per_part = [&](double ms) { return ms * 1e6 / static_cast<double>(parts); };
    double n = static_cast<double>(instances);
    std::printf("place parts=%ld runs=%d file_MB=%.2f save_ms=%.2f load_ms=%.2f copy_ms=%.2f "
                "save_ns_per_part=%.0f load_ns_per_part=%.0f copy_ns_per_part=%.0f "
                "tree_B_per_instance=%.1f load_peak_x_file=%.2f",
                parts, runs, static_cast<double>(file_size) / 1e6, median(save), median(load),
                median(copy), per_part(median(save)), per_part(median(load)),
                per_part(median(copy)), median(tree) / n,
                median(peak) / static_cast<double>(file_size));
    if (text)
        std::printf(" text_MB=%.2f text_save_ms=%.2f text_load_ms=%.2f",
                    static_cast<double>(text_size) / 1e6, median(text_save), median(text_load));
    std::printf("\n");
    std::fflush(stdout);
}

int write_mode(const char* path, long parts) {
    std::shared_ptr<Instance> place = generate_place(parts);
    if (auto problem = save_place(path, *place)) {
        std::fprintf(stderr, "place_bench: %s\n", problem->c_str());
        return 1;
    }
    return 0;
}

int load_mode(const char* path) {
    ensure_classes_registered();
    double base_rss = peak_rss_mb();
    g_heap_peak = g_heap_now;
    std::size_t before = g_heap_now;
    // The whole load as the editor does it: its file bytes are part of the peak.
    auto t0 = Clock::now();
    auto r = load_place(path);
    double ms = ms_since(t0);
    if (!r) {
        std::fprintf(stderr, "place_bench: %s\n", r.error().c_str());
        return 1;
    }
    double tree = static_cast<double>(g_heap_now - before);
    double peak = static_cast<double>(g_heap_peak - before);
    std::FILE* f = std::fopen(path, "rb");
    std::fseek(f, 0, SEEK_END);
    double file_bytes = static_cast<double>(std::ftell(f));
    std::fclose(f);
    double n = static_cast<double>(count_instances(*r.value()));
    std::printf("place_load file_MB=%.2f load_ms=%.2f tree_B_per_instance=%.1f "
                "heap_peak_x_file=%.2f rss_peak_x_file=%.2f start_rss_MB=%.1f\n",
                file_bytes / 1e6, ms, tree / n, peak / file_bytes,
                peak_rss_mb() * 1024 * 1024 / file_bytes, base_rss);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    int runs = kDefaultRuns;
    bool text = false;
    const char* write_path = nullptr;
    const char* load_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--parts") && has_value)
            sizes.push_back(std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--runs") && has_value)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--text"))
            text = true;
        else if (!std::strcmp(argv[i], "--write") && has_value)
            write_path = argv[++i];
        else if (!std::strcmp(argv[i], "--load") && has_value)
            load_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: place_bench [--parts N]... [--runs N] [--text]\n"
                                 "       place_bench --write PATH --parts N\n"
                                 "       place_bench --load PATH\n");
            return 2;
        }
    }
    if (load_path) return load_mode(load_path);
    if (write_path) return write_mode(write_path, sizes.empty() ? 1'000'000 : sizes[0]);
    if (sizes.empty()) sizes = kDefaultSizes;
    for (long parts : sizes) run_size(parts, runs, text);
    return 0;
}
