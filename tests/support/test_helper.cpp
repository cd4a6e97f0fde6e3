// The child program of the tests that need a process of their own, on every platform:
//   exit CODE      ends at once with CODE
//   write enqueue PERCH WRITER MESSAGES BATCHES DIR
//   write deliver OWL_ID WRITER MESSAGES BATCHES DIR
//                  one writer of the concurrency proofs (see support/concurrent_writer.h):
//                  enqueues its MESSAGES into the spool of PERCH, or delivers them to OWL_ID
//                  in the home QOR_HOME names, in BATCHES batches, each when its go file
//                  appears in DIR, and leaves a report per batch there; 0 when nothing failed,
//                  WRITER_FAILED otherwise
//   take PERCH LIMIT DIR NAME
//                  one taker of the take-against-take proof: when DIR/go-0 appears, takes
//                  from the spool of PERCH, LIMIT rows at a time, until a take finds nothing,
//                  and leaves the ids it got in DIR/taken-NAME, one per line
//   take-on-marker PERCH LIMIT ROUNDS DIR NAME
//                  one taker of the marker proof, which looks at the spool only while its
//                  marker is there, as an agent does: in each round, from go-ROUND until
//                  stop-ROUND appears in DIR, takes LIMIT rows whenever it sees the marker,
//                  then leaves the ids it got in DIR/taken-NAME-ROUND
//   strike PERCH ROUNDS DIR
//                  the sending side at its most awkward moment, for the marker proof: in each
//                  round, when strike-ROUND appears in DIR, enqueues one message, waits until
//                  a taker holds the spool's write lock, and inserts a second message the
//                  instant that taker commits, then writes the marker, as an enqueue does;
//                  leaves DIR/struck-ROUND holding 1 when it met the taker, 0 when none came
//   reregister OWLERY OWL_ID ADDRESS ROUNDS DIR
//                  the agent that starts again while a sender prunes its old row, for the
//                  registry race proof: in each round, when go-ROUND appears in DIR, waits the
//                  number of microseconds it holds, then writes the row of OWL_ID with ADDRESS
//                  and its own pid into the registry of OWLERY, holding the write lock for a
//                  millisecond before the commit; then, until done-ROUND appears,
//                  watches for another writer taking the registry's write lock, which in this
//                  proof can only be the sender's delete; leaves DIR/met-ROUND holding 1 when
//                  it saw one, 0 otherwise
// Misuse ends with MISUSE, a go file that never comes with BARRIER_TIMED_OUT, an exception
// out of the store with WRITER_CRASHED. Arguments are taken as UTF-8 (the tests pass ASCII
// paths).
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "platform/platform.h"

#include "support/concurrent_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int WRITER_FAILED = 1;
constexpr int MISUSE = 2;
constexpr int BARRIER_TIMED_OUT = 3;
constexpr int WRITER_CRASHED = 4;
constexpr auto BARRIER_LIMIT = std::chrono::minutes(2);

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + BARRIER_LIMIT;
    std::error_code error;
    while (!fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes text to path in one step: a reader that finds the file finds all of it.
void publish(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

int write(std::string_view store, std::string_view target, int writer, int messages, int batches, const fs::path& dir) {
    qor::test::Send send;
    if (store == "enqueue") {
        send = qor::test::enqueue_to(path_from_utf8(target));
    } else if (store == "deliver") {
        send = qor::test::deliver_to(std::string(target));
    } else {
        return MISUSE;
    }
    if (batches < 1) return MISUSE;
    bool failed = false;
    for (int batch = 0; batch < batches; ++batch) {
        if (!wait_for_file(dir / qor::test::go_file_name(batch))) return BARRIER_TIMED_OUT;
        const qor::test::WriterReport report = qor::test::run_writer(send, writer,
                                                                     qor::test::batch_start(batch, batches, messages),
                                                                     qor::test::batch_start(batch + 1, batches,
                                                                                            messages));
        publish(dir / qor::test::report_file_name(writer, batch), report.text());
        failed = failed || report.failures != 0;
    }
    return failed ? WRITER_FAILED : 0;
}

// Takes LIMIT rows from perch; appends their ids to taken. False when the take failed.
bool take_into(const fs::path& perch, std::size_t limit, std::string& taken, bool& found) {
    const qor::StoreResult<std::vector<qor::SpoolMessage>> rows = qor::spool_take_at(perch, limit,
                                                                                     qor::spool_now_secs());
    if (!rows) return false;
    for (const qor::SpoolMessage& row : rows.value()) taken += std::to_string(row.id) + "\n";
    found = !rows.value().empty();
    return true;
}

int take(const fs::path& perch, std::size_t limit, const fs::path& dir, std::string_view name) {
    if (!wait_for_file(dir / qor::test::go_file_name(0))) return BARRIER_TIMED_OUT;
    std::string taken;
    bool failed = false;
    for (bool found = true; found;) {
        if (!take_into(perch, limit, taken, found)) failed = true;
    }
    publish(dir / ("taken-" + std::string(name)), taken);
    return failed ? WRITER_FAILED : 0;
}

int take_on_marker(const fs::path& perch, std::size_t limit, int rounds, const fs::path& dir, std::string_view name) {
    const fs::path marker = perch / qor::HAS_MESSAGES_MARKER;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        if (!wait_for_file(dir / qor::test::go_file_name(round))) return BARRIER_TIMED_OUT;
        const fs::path stop = dir / ("stop-" + std::to_string(round));
        const auto deadline = std::chrono::steady_clock::now() + BARRIER_LIMIT;
        std::string taken;
        std::error_code error;
        while (!fs::exists(stop, error)) {
            if (std::chrono::steady_clock::now() > deadline) return BARRIER_TIMED_OUT;
            bool found = false;
            if (!fs::exists(marker, error)) {
                std::this_thread::yield();
            } else if (!take_into(perch, limit, taken, found)) {
                failed = true;
            }
        }
        publish(dir / ("taken-" + std::string(name) + "-" + std::to_string(round)), taken);
    }
    return failed ? WRITER_FAILED : 0;
}

// The sending side's insert, as spool.cpp runs it.
constexpr std::string_view INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr auto STRIKE_WAIT = std::chrono::milliseconds(500);

bool is_busy(const qor::StoreResult<>& result) {
    return !result && result.error().kind == qor::StoreError::Kind::Sqlite && result.error().sqlite_primary == 5;
}

qor::StoreResult<> insert(sqlite3* db, const std::string& body) {
    auto statement = qor::SqliteStatement::prepare(db, INSERT_MESSAGE);
    if (!statement) return qor::failure_of(std::move(statement));
    qor::SqliteStatement& insert = statement.value();
    if (auto bound = insert.bind_text(1, "striker"); !bound) return bound;
    if (auto bound = insert.bind_text(2, body); !bound) return bound;
    if (auto bound = insert.bind_int64(3, qor::spool_now_secs()); !bound) return bound;
    if (auto bound = insert.bind_int64(4, 0); !bound) return bound;
    if (auto stepped = insert.step(); !stepped) return qor::failure_of(std::move(stepped));
    return {};
}

enum class Strike { MetATaker, NoTakerCame };

qor::StoreResult<Strike> strike_once(sqlite3* db, const fs::path& perch, int round) {
    if (auto queued = qor::spool_enqueue_at(perch, "striker", "first of round " + std::to_string(round)); !queued)
        return qor::failure_of(std::move(queued));
    // Without a busy timeout every attempt answers at once, so the lock is taken within
    // moments of the taker's commit; until a taker has been seen holding it, each attempt
    // that gets the lock lets it go again.
    const auto give_up = std::chrono::steady_clock::now() + STRIKE_WAIT;
    bool met = false;
    for (;;) {
        qor::StoreResult<> begun = qor::sqlite_exec(db, "BEGIN IMMEDIATE");
        if (is_busy(begun)) {
            met = true;
            continue;
        }
        if (!begun) return qor::failure_of(std::move(begun));
        if (met || std::chrono::steady_clock::now() > give_up) break;
        if (auto rolled = qor::sqlite_exec(db, "ROLLBACK"); !rolled) return qor::failure_of(std::move(rolled));
        std::this_thread::yield();
    }
    if (auto inserted = insert(db, "second of round " + std::to_string(round)); !inserted)
        return qor::failure_of(std::move(inserted));
    if (auto committed = qor::sqlite_exec(db, "COMMIT"); !committed) return qor::failure_of(std::move(committed));
    // As an enqueue does: the marker once the row is committed.
    qor::mark_has_messages(perch);
    return met ? Strike::MetATaker : Strike::NoTakerCame;
}

int strike(const fs::path& perch, int rounds, const fs::path& dir) {
    qor::StoreResult<qor::SqliteConnection> db = qor::open_spool(perch);
    // Without a sync at its commit the second insert is as quick as it can be, which is what
    // a program that writes the spool with other pragmas may do.
    if (!db || !qor::sqlite_exec(db.value().get(), "PRAGMA busy_timeout=0") ||
        !qor::sqlite_exec(db.value().get(), "PRAGMA synchronous=OFF"))
        return WRITER_FAILED;
    for (int round = 0; round < rounds; ++round) {
        if (!wait_for_file(dir / ("strike-" + std::to_string(round)))) return BARRIER_TIMED_OUT;
        const qor::StoreResult<Strike> struck = strike_once(db.value().get(), perch, round);
        if (!struck) return WRITER_FAILED;
        publish(dir / ("struck-" + std::to_string(round)), struck.value() == Strike::MetATaker ? "1" : "0");
    }
    return 0;
}

// The agent side's registration, as registry_agent.cpp runs it.
constexpr std::string_view REPLACE_AGENT =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr auto REGISTRATION_HOLD = std::chrono::milliseconds(1);
// A sender's delete comes within moments of its pid read; a watch that sees none by then
// has nothing left to see.
constexpr auto WATCH_LIMIT = std::chrono::milliseconds(200);

// Spins until path holds something, and gives that: the round must start the moment the
// sender's does. Wine may show a file that was just renamed into place before it can be read.
std::optional<std::string> spin_for_content(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + BARRIER_LIMIT;
    std::error_code error;
    for (;;) {
        if (fs::exists(path, error)) {
            std::string text = read_text(path);
            if (!text.empty()) return text;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::yield();
    }
}

enum class WriteLock { Taken, HeldByAnother };

// One try for the write lock, without waiting: the connection has no busy handler.
qor::StoreResult<WriteLock> try_write_lock(sqlite3* db) {
    qor::StoreResult<> begun = qor::sqlite_exec(db, "BEGIN IMMEDIATE");
    if (is_busy(begun)) return WriteLock::HeldByAnother;
    if (!begun) return qor::failure_of(std::move(begun));
    return WriteLock::Taken;
}

qor::StoreResult<> register_row(sqlite3* db, std::string_view owl_id, std::string_view address, int round) {
    const auto give_up = std::chrono::steady_clock::now() + BARRIER_LIMIT;
    for (;;) {
        qor::StoreResult<WriteLock> lock = try_write_lock(db);
        if (!lock) return qor::failure_of(std::move(lock));
        if (lock.value() == WriteLock::Taken) break;
        if (std::chrono::steady_clock::now() > give_up)
            return qor::Failure{qor::StoreError::sqlite(5, "the write lock never came")};
        std::this_thread::yield();
    }
    auto statement = qor::SqliteStatement::prepare(db, REPLACE_AGENT);
    if (!statement) return qor::failure_of(std::move(statement));
    qor::SqliteStatement& replace = statement.value();
    if (auto bound = replace.bind_text(1, owl_id); !bound) return bound;
    if (auto bound = replace.bind_text(2, address); !bound) return bound;
    if (auto bound = replace.bind_int64(3, qor::platform::current_pid()); !bound) return bound;
    if (auto bound = replace.bind_text(4, "round " + std::to_string(round)); !bound) return bound;
    if (auto stepped = replace.step(); !stepped) return qor::failure_of(std::move(stepped));
    // As a registration whose commit waits for the disk: a sender that reads the row meanwhile
    // still sees the dead agent's, and a delete it makes waits for the commit.
    std::this_thread::sleep_for(REGISTRATION_HOLD);
    return qor::sqlite_exec(db, "COMMIT");
}

// After the registration: whether another writer takes the write lock before done appears.
// Each try that gets the lock lets it go at once and tries again without yielding the
// processor, so that a writer that takes the lock in between is seen while it holds it, even
// on a loaded machine.
qor::StoreResult<bool> watch_for_a_writer(sqlite3* db, const fs::path& done) {
    const auto give_up = std::chrono::steady_clock::now() + WATCH_LIMIT;
    std::error_code error;
    while (!fs::exists(done, error) && std::chrono::steady_clock::now() < give_up) {
        qor::StoreResult<WriteLock> lock = try_write_lock(db);
        if (!lock) return qor::failure_of(std::move(lock));
        if (lock.value() == WriteLock::HeldByAnother) return true;
        if (auto rolled = qor::sqlite_exec(db, "ROLLBACK"); !rolled) return qor::failure_of(std::move(rolled));
    }
    return false;
}

int reregister(const fs::path& owlery, std::string_view owl_id, std::string_view address, int rounds,
               const fs::path& dir) {
    qor::StoreResult<qor::SqliteConnection> db = qor::open_registry(owlery);
    // Without a sync at its commit the registration is visible the moment it is written, so
    // that it lands where the test aims it.
    if (!db || !qor::sqlite_exec(db.value().get(), "PRAGMA busy_timeout=0") ||
        !qor::sqlite_exec(db.value().get(), "PRAGMA synchronous=OFF"))
        return WRITER_FAILED;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = std::to_string(round);
        const std::optional<std::string> delay = spin_for_content(dir / ("go-" + name));
        if (!delay) return BARRIER_TIMED_OUT;
        const auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(std::stoi(*delay));
        while (std::chrono::steady_clock::now() < start) std::this_thread::yield();
        if (!register_row(db.value().get(), owl_id, address, round)) return WRITER_FAILED;
        const qor::StoreResult<bool> met = watch_for_a_writer(db.value().get(), dir / ("done-" + name));
        if (!met) return WRITER_FAILED;
        publish(dir / ("met-" + name), met.value() ? "1" : "0");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    try {
        if (command == "exit" && argc == 3) return std::stoi(argv[2]);
        if (command == "take" && argc == 6)
            return take(path_from_utf8(argv[2]), std::stoul(argv[3]), path_from_utf8(argv[4]), argv[5]);
        if (command == "strike" && argc == 5)
            return strike(path_from_utf8(argv[2]), std::stoi(argv[3]), path_from_utf8(argv[4]));
        if (command == "reregister" && argc == 7)
            return reregister(path_from_utf8(argv[2]), argv[3], argv[4], std::stoi(argv[5]), path_from_utf8(argv[6]));
        if (command == "take-on-marker" && argc == 7)
            return take_on_marker(path_from_utf8(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]),
                                  path_from_utf8(argv[5]), argv[6]);
    } catch (const std::invalid_argument&) {
        return MISUSE;  // a number that is none
    } catch (const std::out_of_range&) {
        return MISUSE;
    } catch (...) {
        return WRITER_CRASHED;
    }
    int writer = 0;
    int messages = 0;
    int batches = 0;
    try {
        if (command != "write" || argc != 8) return MISUSE;
        writer = std::stoi(argv[4]);
        messages = std::stoi(argv[5]);
        batches = std::stoi(argv[6]);
    } catch (const std::exception&) {
        return MISUSE;  // a number that is none
    }
    try {
        return write(argv[2], argv[3], writer, messages, batches, path_from_utf8(argv[7]));
    } catch (...) {
        return WRITER_CRASHED;
    }
}
