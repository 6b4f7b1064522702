// The editor's document on large places: starting and stopping a test run of 10,000 parts
// with 100 scripts (binary copy, script host, first resumption of every script, physics
// world), and Save and Open of 100,000 parts through the editor's commands.
#include "file_dialog.h"
#include "studio.h"

#include "tessaline/core/file.h"
#include "tessaline/serialization/place_file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace tessaline;
using namespace tessaline::studio;

constexpr int kRunParts = 10000;
constexpr int kRunScripts = 100;
constexpr int kFileParts = 100000;

// `parts` parts on a grid, every other one anchored, and `scripts` scripts that look a part
// up, change it and wait.
std::shared_ptr<DataModel> make_place(int parts, int scripts) {
    std::shared_ptr<DataModel> place = make_new_place();
    Workspace* ws = place->get_service<Workspace>().get();
    for (int i = 0; i < parts; ++i) {
        auto part = create_instance<Part>();
        part->set_name("Part" + std::to_string(i));
        part->set_cframe(CFrame(Vec3(float(i % 100) * 3.0f, 1.0f + float(i / 10000) * 3.0f,
                                     float((i / 100) % 100) * 3.0f),
                                Quat()));
        part->set_size(Vec3(2, 2, 2));
        part->set_anchored(i % 2 == 0);
        part->set_parent(ws);
    }
    for (int i = 0; i < scripts; ++i) {
        auto script = create_instance<Script>();
        script->set_source("local p = workspace:FindFirstChild('Part" + std::to_string(i) +
                           "')\nif p then p.Transparency = 0.5 end\ntask.wait(1)\n");
        script->set_parent(ws);
    }
    return place;
}

std::unique_ptr<Studio> make_studio(std::shared_ptr<DataModel> place) {
    auto s = std::make_unique<Studio>();
    s->place_ = std::move(place);
    s->dialogs_ = std::make_unique<QueuedFileDialog>();
    return s;
}

void BM_StartRun(benchmark::State& state) {
    auto s = make_studio(make_place(kRunParts, kRunScripts));
    for (auto _ : state) {
        s->start_run();
        state.PauseTiming();
        s->stop_run();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartRun)->Unit(benchmark::kMillisecond);

void BM_StopRun(benchmark::State& state) {
    auto s = make_studio(make_place(kRunParts, kRunScripts));
    for (auto _ : state) {
        state.PauseTiming();
        s->start_run();
        state.ResumeTiming();
        s->stop_run();
    }
}
BENCHMARK(BM_StopRun)->Unit(benchmark::kMillisecond);

std::string bench_file(const char* name) {
    return std::filesystem::temp_directory_path().string() + "/tessaline-bench-" +
           std::to_string(getpid()) + name;
}

void BM_Save(benchmark::State& state) {
    auto s = make_studio(make_place(kFileParts, 0));
    s->path_ = bench_file(state.range(0) ? ".tslj" : ".tsl");
    for (auto _ : state) {
        s->dirty_ = true;
        s->save_place(false);
        if (s->status_ != "Saved") state.SkipWithError(s->status_.c_str());
    }
    state.counters["bytes"] = double(std::filesystem::file_size(s->path_));
    std::filesystem::remove(s->path_);
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
    std::string path = bench_file(state.range(0) ? ".tslj" : ".tsl");
    save_place(path, *make_place(kFileParts, 0));
    auto s = make_studio(make_new_place());
    auto* dialog = static_cast<QueuedFileDialog*>(s->dialogs_.get());
    for (auto _ : state) {
        dialog->paths.push_back(path);
        s->open_place();
        if (s->status_ != "Opened") state.SkipWithError(s->status_.c_str());
        state.PauseTiming();
        s->place_ = make_new_place(); // the old tree is freed outside the timing
        state.ResumeTiming();
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// References in the same run, for the noise of the machine: writing and reading the same
// bytes as whole files, without the place format.
void BM_WriteFileOnly(benchmark::State& state) {
    std::string bytes = serialize_place(*make_place(kFileParts, 0), state.range(0) != 0);
    std::string path = bench_file(".raw");
    for (auto _ : state) benchmark::DoNotOptimize(write_file(path, bytes));
    std::filesystem::remove(path);
}
BENCHMARK(BM_WriteFileOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadFileOnly(benchmark::State& state) {
    std::string path = bench_file(".raw");
    write_file(path, serialize_place(*make_place(kFileParts, 0), state.range(0) != 0));
    for (auto _ : state) benchmark::DoNotOptimize(read_file(path));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadFileOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
