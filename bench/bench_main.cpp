// The benchmark executable. Besides Google Benchmark's own flags it takes:
//   --qor-smoke                 one iteration of every benchmark (keeps them from rotting)
//   --qor-peak-memory=ROUTE     instead of benchmarks, one 64 MiB live frame sent or
//                               received by ROUTE (deliver_message, raw_send,
//                               listener_receive or raw_receive) and its peak memory as JSON
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "bench_support.h"
#include "peak_memory.h"

int main(int argc, char** argv) {
    qor::bench::BenchOptions options;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        constexpr std::string_view PEAK = "--qor-peak-memory=";
        if (i > 0 && argument == "--qor-smoke") {
            options.smoke = true;
        } else if (i > 0 && argument.rfind(PEAK, 0) == 0) {
            return qor::bench::run_peak_memory(argument.substr(PEAK.size()));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    qor::bench::register_spool_benchmarks(options);
    qor::bench::register_agent_spool_benchmarks(options);
    qor::bench::register_spool_listing_benchmarks(options);
    qor::bench::register_delivery_benchmarks(options);
    qor::bench::register_listener_benchmarks(options);
    qor::bench::register_live_receipt_benchmarks(options);
    qor::bench::register_running_agent_benchmarks(options);
    qor::bench::register_settings_benchmarks(options);
    qor::bench::register_sync_prompt_benchmarks(options);
    qor::bench::register_cli_listing_benchmarks(options);
    qor::bench::register_doctor_benchmarks(options);
    qor::bench::register_mcp_benchmarks(options);
    qor::bench::register_owner_check_benchmarks(options);
    qor::bench::register_sender_steps_benchmarks(options);
    qor::bench::register_zmq_baseline_benchmarks(options);

    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
