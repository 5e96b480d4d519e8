// What the sensor tools' operations cost over the simulated camera's control
// link, as a multiple of one field write (a register read and a register write)
// measured in the same run: the counter "field_writes". The register exchanges
// dominate; the figure shows what the tool adds on top of them.
//   build/bench/bench_tools
#include <quorvix/hal/register/register_controller.h>
#include <quorvix/hal/tools/anti_flicker/imx636_anti_flicker.h>
#include <quorvix/hal/tools/event_rate_control/imx636_event_rate_control.h>
#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>
#include <quorvix/hal/tools/roi/imx636_roi.h>

#include "bench/sim_camera_stream.h"
#include "hal/register/imx636_register_table.inc"

#include <benchmark/benchmark.h>

#include <functional>
#include <iterator>
#include <memory>

namespace {

using namespace quorvix;
using bench::Clock;

std::shared_ptr<RegisterController> controllerOver(bench::SimCamera& sim) {
    return std::make_shared<RegisterController>(
        sim.link(), Imx636RegisterInfos, static_cast<uint32_t>(std::size(Imx636RegisterInfos)), "RUVA/IMX636/");
}

// Seconds of one field write, over this many of them.
double fieldWriteSeconds(RegisterController& registers, int count) {
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) registers.writeRegisterField("erc/t_dropping_control", "t_dropping_en", i & 1);
    return std::chrono::duration<double>(Clock::now() - begin).count() / count;
}

// Runs `operation` per iteration; the reference brackets the timed loop.
void measure(benchmark::State& state, RegisterController& registers, const std::function<void()>& operation) {
    constexpr int kReferenceWrites = 2000;
    fieldWriteSeconds(registers, kReferenceWrites);  // warm-up
    double reference = fieldWriteSeconds(registers, kReferenceWrites);
    const auto begin = Clock::now();
    for (auto _ : state) operation();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    reference = (reference + fieldWriteSeconds(registers, kReferenceWrites)) / 2;
    state.counters["field_writes"] = seconds / static_cast<double>(state.iterations()) / reference;
    state.counters["field_write_us"] = reference * 1e6;
}

template <class Body>
void withController(benchmark::State& state, Body body) {
    bench::quietLog();
    bench::SimCamera sim;
    if (!sim.ok()) {
        state.SkipWithError("no simulated camera: run with the simulated libusb");
        return;
    }
    body(controllerOver(sim));
}

// Programs the whole block (1445 field writes), then the switch and the rate.
void BM_EventRateControlEnable(benchmark::State& state) {
    withController(state, [&](std::shared_ptr<RegisterController> registers) {
        Imx636EventRateControl tool(registers);
        measure(state, *registers, [&] { tool.setEnable(true); });
    });
}

// Two whole-register writes, the init flag read and seven field writes.
void BM_AntiFlickerEnable(benchmark::State& state) {
    withController(state, [&](std::shared_ptr<RegisterController> registers) {
        Imx636AntiFlicker tool(registers);
        measure(state, *registers, [&] { tool.setEnableStatus(true); });
    });
}

// Bypass, two flag writes, the kind's fields, the timing row, one flag read, run.
void BM_EventTrailFilterEnable(benchmark::State& state) {
    withController(state, [&](std::shared_ptr<RegisterController> registers) {
        Imx636EventTrailFilter tool(registers);
        measure(state, *registers, [&] { tool.setEnable(true); });
    });
}

// Building the tool clears the 63 line masks.
void BM_RoiConstruction(benchmark::State& state) {
    withController(state, [&](std::shared_ptr<RegisterController> registers) {
        measure(state, *registers, [&] { benchmark::DoNotOptimize(std::make_shared<Imx636ROI>(registers)); });
    });
}

// A window change while enabled: 11 field writes and the completion read.
void BM_RoiWindowChange(benchmark::State& state) {
    withController(state, [&](std::shared_ptr<RegisterController> registers) {
        Imx636ROI tool(registers);
        tool.setParam("enable", true);
        tool.setParam("width", 640);
        int x = 0;
        measure(state, *registers, [&] { tool.setParam("x", x ^= 1); });
    });
}

BENCHMARK(BM_EventRateControlEnable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AntiFlickerEnable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EventTrailFilterEnable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoiConstruction)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoiWindowChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
