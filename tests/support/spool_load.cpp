/*
 * Times many writer processes enqueuing into one spool and tallies what they report.
 * run_spool_load starts the writers, lets them go by creating one file, waits for their reports
 * and then for their exit, and only then reads reports, exit codes and the row count. Reports and
 * go file pass through the "writers" directory, while the messages go to a perch beside it under
 * "owlery".
 */
#include "support/spool_load.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "common/spool_internal.h"
#include "support/concurrent_writer.h"
#include "support/writer_processes.h"

namespace qor::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOAD_OWL = "load-owl";

// A file that cannot be opened gives an empty string, which add_report turns down because no
// number can be parsed from it.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A report reads "<failures> failed\n" and then the first few errors.
bool add_report(const std::string& report, SpoolLoadOutcome& outcome) {
    int failures = 0;
    const auto [end, error] = std::from_chars(report.data(), report.data() + report.size(), failures);
    // The eight characters after the number must match exactly, so the search for the newline
    // below cannot miss. In "3 failed\n" it stands at index 8 and the errors begin at 9.
    if (error != std::errc() || std::string_view(end, report.data() + report.size()).substr(0, 8) != " failed\n")
        return false;
    outcome.failures += failures;
    const std::size_t first_line_end = report.find('\n');
    // The size is checked before appending, so the text can pass 2000 characters by up to one
    // report's errors.
    if (failures > 0 && outcome.first_errors.size() < 2000) outcome.first_errors += report.substr(first_line_end + 1);
    return true;
}

Result<std::int64_t, std::string> count_rows(const fs::path& database) {
    auto file = SqliteFile::of(database);
    if (!file) return Failure{"cannot open the spool: " + file.error().describe()};
    auto db = sqlite_open_existing(file.value());
    if (!db) return Failure{"cannot open the spool: " + db.error().describe()};
    auto count = SqliteStatement::prepare(db.value().get(), "SELECT COUNT(*) FROM messages");
    if (!count) return Failure{"cannot count the rows: " + count.error().describe()};
    auto step = count.value().step();
    if (!step || step.value() != Step::Row) return Failure{std::string("cannot count the rows")};
    return count.value().column_int64(0);
}

}  // namespace

double SpoolLoadOutcome::enqueues_per_second() const {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Only accepted enqueues count: 12800 messages with 800 failures in 4 seconds give 3000.
    return seconds > 0 ? (load.messages - failures) / seconds : 0.0;
}

Result<SpoolLoadOutcome, std::string> run_spool_load(const fs::path& helper, const fs::path& work_dir,
                                                     const SpoolLoad& load, std::chrono::seconds time_limit) {
    if (load.writers < 1 || load.messages < 0) return Failure{std::string("no writers")};
    const fs::path dir = work_dir / "writers";
    const fs::path perch = work_dir / "owlery" / LOAD_OWL;
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) return Failure{"cannot create " + dir.string() + ": " + made.message()};

    WriterProcesses writers(helper);
    for (int writer = 0; writer < load.writers; ++writer) {
        // Differences of neighbouring starts telescope, so what rounding takes from one share
        // another gets.
        const int share = batch_start(writer + 1, load.writers, load.messages) -
                          batch_start(writer, load.writers, load.messages);
        if (auto failed = writers.start(
                {"write", "enqueue", perch.string(), std::to_string(writer), std::to_string(share), "1", dir.string()}))
            return Failure{std::move(*failed)};
    }

    // The limit starts here, after the processes were launched, and one deadline covers both waits
    // below.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + time_limit;
    std::ofstream(dir / go_file_name(0)).close();  // every writer starts now
    if (!wait_for_batch(writers, dir, 0, deadline, std::chrono::milliseconds(2)))
        return Failure{"the " + std::to_string(load.writers) + " writers did not all report in time"};
    SpoolLoadOutcome outcome;
    outcome.load = load;
    // Read before waiting for the exits, so process teardown does not lower the rate.
    outcome.elapsed = std::chrono::steady_clock::now() - start;
    if (!wait_for_exit(writers, deadline)) return Failure{std::string("writers did not end in time")};

    for (int writer = 0; writer < load.writers; ++writer) {
        if (!add_report(read_whole(dir / report_file_name(writer, 0)), outcome))
            return Failure{"writer " + std::to_string(writer) + " left a report that is not one"};
    }
    for (const std::optional<int>& code : writers.codes()) {
        // 0 when all went in, 1 when some were refused; anything else is a crash or misuse.
        if (code != 0 && code != 1) return Failure{"a writer ended with " + std::to_string(code.value_or(-1))};
    }
    // With every writer gone, no insert can still change the count.
    auto rows = count_rows(perch / SPOOL_FILE_NAME);
    if (!rows) return Failure{std::move(rows).error()};
    outcome.rows = rows.value();
    return outcome;
}

}  // namespace qor::test
