// Frame time of the OpenGL renderer at 1500 x 900 with 4x multisampling and shadows, for
// scenes of 1 to 100,000 parts on a grid above a baseplate. "Cpu" is the frame's own CPU
// work (part lists, back-to-front sort, culling, instances, constants) plus the canvas
// changing every frame; "Total" is the whole frame into an offscreen target, instance and
// canvas uploads included, with glFinish before the clock stops. Total's CPU column is the
// whole process's, the software rasteriser's threads included: on a busy machine it is the
// steadier measure of the work a frame takes.
#include "renderer_frame.h"
#include "renderer_gl_internal.h"

#include "tessaline/render/renderer.h"
#include "tessaline/render/ui_canvas.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace tessaline;
using namespace tessaline::render;

namespace {

constexpr int W = 1500, H = 900;

// n parts in a square grid in front of the camera; one in ten transparent.
Scene grid_scene(int n) {
    Scene s;
    PartDraw base;
    base.cframe.position = {0, -0.5f, 0};
    base.size = {512, 1, 512};
    s.parts.push_back(base);
    const int side = int(std::ceil(std::sqrt(double(n))));
    for (int i = 1; i < n; ++i) {
        PartDraw p;
        const float x = float(i % side) - side * 0.5f, z = float(i / side) - side * 0.5f;
        p.cframe = CFrame{{x * 1.5f, 0.5f + float(i % 3), z * 1.5f},
                          Quat::from_axis_angle({0, 1, 0}, 0.1f * float(i % 7))};
        p.size = {1, 1 + float(i % 4) * 0.5f, 1};
        p.color = {0.2f + 0.1f * float(i % 5), 0.5f, 0.3f + 0.1f * float(i % 3)};
        p.transparency = i % 10 == 0 ? 0.5f : 0;
        s.parts.push_back(p);
    }
    return s;
}

Camera bench_camera() {
    return look_at({40, 45, 60}, {0, 0, 0}, {0, 1, 0});
}

// Options by variant: 0 as the editor runs (4x multisampling and shadows), 1 without
// shadows, 2 without multisampling, to show what each costs.
struct Gl {
    std::unique_ptr<D3D11Renderer> renderer;
    D3D11Renderer::Impl* impl = nullptr;
    explicit Gl(int variant) {
        D3D11Renderer::Options o;
        o.shadows = variant != 1;
        o.msaa = variant != 2;
        GlCreateHooks hooks;
        hooks.impl = &impl;
        std::string error;
        renderer = create_gl_renderer(o, hooks, &error);
        if (!renderer) std::fprintf(stderr, "renderer: %s\n", error.c_str());
    }
};

Gl& gl(int variant) {
    static Gl g[3] = {Gl(0), Gl(1), Gl(2)};
    return g[variant];
}

void BM_FrameCpu(benchmark::State& state) {
    const Scene scene = grid_scene(int(state.range(0)));
    const Camera cam = bench_camera();
    UiCanvas canvas(W, H);
    BoxLists lists;
    std::vector<BoxInstance> instances;
    std::vector<std::uint32_t> ids;
    for (auto _ : state) {
        const FrameConstants f = main_constants(scene, cam, W, H, true, true);
        split_parts(scene, cam.cframe.position, lists);
        const ViewVolume view = view_volume(f.vp), light = view_volume(f.light_vp);
        cull_parts(scene, view, &light, lists);
        build_instances(scene, lists, instances, ids);
        append_instances(scene, lists.shadow, instances);
        const FrameConstants s = shadow_constants(f, scene.lighting, cam);
        canvas.fill_rect(0, 0, 200, 30, 0xFF262626u);
        benchmark::DoNotOptimize(instances.data());
        benchmark::DoNotOptimize(&s);
    }
    state.counters["parts"] = double(scene.parts.size());
    state.counters["drawn"] = double(lists.opaque.size() + lists.transparent.size());
    state.counters["casters"] = double(lists.shadow.size());
}

void BM_FrameTotal(benchmark::State& state) {
    Gl& g = gl(int(state.range(1)));
    if (!g.impl) {
        state.SkipWithError("no renderer");
        return;
    }
    const Scene scene = grid_scene(int(state.range(0)));
    const Camera cam = bench_camera();
    UiCanvas canvas(W, H);
    canvas.clear();
    gl_offscreen_frame(*g.impl, scene, cam, &canvas, W, H, true); // targets made once
    for (auto _ : state) {
        canvas.fill_rect(0, 0, 200, 30, 0xFF262626u); // a new version: uploaded again
        if (!gl_offscreen_frame(*g.impl, scene, cam, &canvas, W, H, true)) {
            state.SkipWithError("frame failed");
            return;
        }
    }
    state.counters["parts"] = double(scene.parts.size());
}

} // namespace

BENCHMARK(BM_FrameCpu)->Arg(1)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameTotal)
    ->ArgsProduct({{1, 1000, 10000, 100000}, {0}})
    ->ArgsProduct({{1, 10000}, {1, 2}})
    ->ArgNames({"parts", "variant"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
