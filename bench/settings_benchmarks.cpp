// load_sync_settings and save_sync_settings on a settings file that other features share,
// beside floors: reading and parsing the same file with the JSON library alone, and writing
// the same bytes with the platform's atomic file replacement.
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include <qor/owlery.h>

#include "bench_support.h"
#include "platform/platform.h"

namespace qor::bench {
namespace {

// Four members of other features around the sync record, as a well-used home would have.
constexpr std::string_view SHARED_SETTINGS = R"({
  "theme": "dark",
  "agents": {
    "default_model": "large",
    "max_parallel": 4,
    "allowed_tools": [
      "read",
      "write",
      "shell"
    ]
  },
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": "2026-01-31T09:15:00Z",
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  },
  "recent_perches": [
    "render-owl",
    "render-owl-vantil",
    "render-owl-w1"
  ],
  "telemetry": false
})";

// Puts the fixture at settings.json in the temporary home and returns its path for callers that
// read or replace the file directly. A failed write throws, as there is no benchmark state here to
// report it to.
std::filesystem::path write_shared_settings(const BenchHome& home) {
    const std::filesystem::path path = home.path() / "settings.json";
    if (auto written = platform::replace_file(path, SHARED_SETTINGS); !written) {
        throw std::runtime_error("write settings.json: " + written.error().message());
    }
    return path;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_load_sync_settings(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        write_shared_settings(home);
        // Checked once before the timed loop. last_prompted_ts is the one timestamp in the fixture
        // that is not null, so an empty value here means the record was not taken from the file.
        if (!load_sync_settings().last_prompted_ts) {
            state.SkipWithError("load_sync_settings did not read the file");
            return;
        }
        for (auto _ : state) {
            SyncSettings settings = load_sync_settings();
            benchmark::DoNotOptimize(settings);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHARED_SETTINGS.size()));
    });
}

void BM_raw_read_parse_settings(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::filesystem::path path = write_shared_settings(home);
        for (auto _ : state) {
            // The file is read again on each pass, so the floor includes the file access as well
            // as the parse. The last two arguments mean no callback and no exceptions: bad JSON
            // gives a discarded value instead of a throw.
            auto document = nlohmann::ordered_json::parse(read_whole(path), nullptr, false);
            benchmark::DoNotOptimize(document);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHARED_SETTINGS.size()));
    });
}

void BM_save_sync_settings(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::filesystem::path path = write_shared_settings(home);
        SyncSettings settings = load_sync_settings();
        // Differs from the fixture's 2026-01-31T09:15:00Z, so the first save has a changed value
        // to store. Later passes hand over the same settings again.
        settings.last_prompted_ts = "2026-02-01T10:00:00Z";
        for (auto _ : state) {
            if (auto saved = save_sync_settings(settings); !saved) {
                // SkipWithError only marks the run as failed; the break is what leaves the loop.
                state.SkipWithError(("save_sync_settings: " + saved.error().message()).c_str());
                break;
            }
        }
        // Runs after the loop, outside the measured time. The match is on exact text, with one
        // space after the colon as in the fixture, so a save that changed the spacing would be
        // reported too.
        if (read_whole(path).find("\"theme\": \"dark\"") == std::string::npos) {
            state.SkipWithError("save_sync_settings lost the other members");
        }
        // Counts the fixture's size per pass, not the size of the file that the save leaves
        // behind.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHARED_SETTINGS.size()));
    });
}

// The floor for saving: the full text is ready beforehand, so no pass reads, parses or merges
// anything.
void BM_raw_replace_settings_file(benchmark::State& state) {
    guarded(state, [&] {
        BenchHome home;
        const std::filesystem::path path = write_shared_settings(home);
        for (auto _ : state) {
            if (auto written = platform::replace_file(path, SHARED_SETTINGS); !written) {
                state.SkipWithError(("replace_file: " + written.error().message()).c_str());
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SHARED_SETTINGS.size()));
    });
}

}  // namespace

// Each library call is registered directly before its floor, which keeps the two next to each
// other in the report.
void register_settings_benchmarks(const BenchOptions& options) {
    configure(benchmark::RegisterBenchmark("load_sync_settings", BM_load_sync_settings), options);
    configure(benchmark::RegisterBenchmark("raw_read_parse_settings", BM_raw_read_parse_settings), options);
    configure(benchmark::RegisterBenchmark("save_sync_settings", BM_save_sync_settings), options);
    configure(benchmark::RegisterBenchmark("raw_replace_settings_file", BM_raw_replace_settings_file), options);
}

}  // namespace qor::bench
