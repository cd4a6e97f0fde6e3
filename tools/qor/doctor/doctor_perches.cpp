#include "doctor/doctor_perches.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <qor/perch_path.h>
#include <qor/spool.h>

#include "base/describe_error.h"
#include "inspection/home_inspection.h"
#include "doctor/doctor_files.h"
#include "doctor/doctor_sqlite.h"
#include "output/text_table.h"
#include "platform/platform.h"
#include "stores/path_look.h"
#include "stores/store_reading.h"

namespace qor::cli {
namespace {

// The columns that every write of the spool names; the migration adds none of them.
constexpr std::string_view SPOOL_COLUMNS[] = {"id", "from_id", "body", "created_at", "ttl_seconds"};
// The columns that the spool's migration adds to an older table.
constexpr std::string_view MIGRATED_COLUMNS[] = {"delivered", "deferred"};

// A perch where perch inference would never look: mail spooled for its id goes elsewhere, and
// the agent reads elsewhere.
void check_place(const Home& home, const std::filesystem::path& perch, const std::string& id, Findings& findings) {
    const Result<Perch, UnsafeAgentId> expected = Perch::of(home, id);
    if (!expected) {
        findings.warning("perch_name_unsafe", "perch", perch, "the name " + quoted_text(id) + " is no agent id a spool is kept for");
        return;
    }
    if (perch == expected->dir()) return;
    Finding& misplaced = findings.warning("spool_misplaced", "perch", perch,
                                          "the perch of " + quoted_text(id) + " is " +
                                              printable(path_text(expected->dir())) +
                                              ": nothing is spooled here and the agent never reads it");
    // Moved only where that loses nothing: the right perch has no spool of its own yet.
    if (!file_facts(expected->dir() / SPOOL_FILE_NAME).exists())
        misplaced.fixed_by(Fix{Fix::Kind::MoveSpool, perch, expected->dir(), id});
    else
        misplaced.with_hint("both perches hold a spool: move the messages by hand (qor spool list shows them)");
}

// The number of messages that wait: not delivered and not expired, as the agent's take
// counts them. An older table without delivered counts every row that has not expired.
StoreResult<std::int64_t> waiting_count(sqlite3* db, const std::vector<std::string>& columns) {
    const std::string delivered = has_column(columns, "delivered") ? "delivered = 0 AND " : "";
    return single_integer(db,
                          "SELECT count(*) FROM messages WHERE " + delivered +
                              "(ttl_seconds <= 0 OR created_at + ttl_seconds > ?1)",
                          spool_now_secs());
}

// The messages table of an opened spool: its columns, and whether the marker tells the truth.
void check_messages(const std::filesystem::path& perch, sqlite3* db, bool marker, Findings& findings) {
    const std::filesystem::path spool = perch / SPOOL_FILE_NAME;
    const StoreResult<std::vector<std::string>> columns = table_columns(db, "messages");
    if (!columns) {
        findings.error("spool_schema_unreadable", "spool", spool, "cannot read its schema: " + columns.error().describe());
        return;
    }
    if (columns.value().empty()) {
        findings.warning("spool_no_table", "spool", spool, "it has no messages table; the next message spooled here creates it");
        return;
    }
    const std::vector<std::string_view> missing = missing_columns(columns.value(), SPOOL_COLUMNS);
    for (const std::string_view column : missing)
        findings
            .error("spool_column_missing", "spool", spool,
                   "its messages table lacks the column " + std::string(column) +
                       ": every write and take fails, and opening it does not add the column")
            .fixed_by(Fix{Fix::Kind::RepairSpool, perch, {}, {}});
    const std::vector<std::string_view> unmigrated = missing_columns(columns.value(), MIGRATED_COLUMNS);
    std::string lacking;
    for (const std::string_view column : unmigrated) lacking += (lacking.empty() ? "" : " and ") + std::string(column);
    if (!unmigrated.empty())
        findings.info("spool_unmigrated", "spool", spool,
                      "an older spool without " + lacking + ": the next write adds " +
                          (unmigrated.size() == 1 ? "it" : "them") + ", and until then its rows read 0 there");
    if (!missing.empty()) return;
    const StoreResult<std::int64_t> waiting = waiting_count(db, columns.value());
    if (!waiting) {
        findings.error("spool_uncountable", "spool", spool, "cannot count its messages: " + waiting.error().describe());
        return;
    }
    if (waiting.value() > 0 && !marker)
        findings
            .warning("marker_missing", "marker", perch / HAS_MESSAGES_MARKER,
                     std::to_string(waiting.value()) + (waiting.value() == 1 ? " message waits" : " messages wait") +
                         " in the spool but the .has-messages marker is missing: the agent is not told of them")
            .fixed_by(Fix{Fix::Kind::WriteMarker, perch, {}, {}});
    else if (waiting.value() == 0 && marker) {
        Finding& stale = findings.info("marker_stale", "marker", perch / HAS_MESSAGES_MARKER,
                                       "no message waits in the spool; the agent's next take removes the marker");
        if (file_facts(perch / HAS_MESSAGES_MARKER).regular()) stale.fixed_by(Fix{Fix::Kind::RemoveMarker, perch, {}, {}});
    }
}

void check_perch(const Home& home, const std::filesystem::path& perch,
                 const std::optional<std::set<std::string>>& registered, IntegrityCheck integrity,
                 Findings& findings) {
    const std::string id = path_text(perch.filename());
    // The other platform's build, sharing this home (WSL beside Windows, Wine), takes ids that
    // this one refuses (CON, "dot." on Windows). Nothing under such a perch is opened: here its
    // name means a device, or loses its trailing dot and leads to another perch.
    if (platform::is_reserved_path_component(id)) {
        findings
            .warning("perch_name_unsafe", "perch", perch,
                     "the name " + quoted_text(id) +
                         " is an agent id this platform refuses; another build sharing this home may have "
                         "spooled messages here, which no send or listener of this build reaches")
            .with_hint("read and empty it with the other build's qor (qor spool list " + quoted_text(id) +
                       " there)");
        return;
    }
    const DatabaseFiles spool = database_files(perch / SPOOL_FILE_NAME);
    const bool marker = file_facts(perch / HAS_MESSAGES_MARKER).exists();
    check_database_files(spool, findings);
    if (!spool.main.exists()) {
        if (marker) {
            Finding& stray = findings.warning("marker_stray", "marker", perch / HAS_MESSAGES_MARKER,
                                              "a .has-messages marker without a spool.db: the agent is told of mail "
                                              "that is not there");
            if (file_facts(perch / HAS_MESSAGES_MARKER).regular())
                stray.fixed_by(Fix{Fix::Kind::RemoveMarker, perch, {}, {}});
        }
        return;
    }
    check_place(home, perch, id, findings);
    if (registered && registered->count(id) == 0)
        findings.info("agent_unregistered", "perch", perch, quoted_text(id) + " is not registered: its mail waits until it runs");
    if (spool.main.kind == FileFacts::Kind::Unknown || !spool.main.readable) return;
    if (!spool.main.regular()) {
        findings.error("spool_not_regular", "spool", spool.db, "not a regular file: every message spooled here fails");
        return;
    }
    const std::size_t before = findings.count();
    const std::optional<SqliteConnection> db = open_untouched(spool, "spool", integrity, findings);
    if (db) check_messages(perch, db->get(), marker, findings);
    // A spool that is no database or fails SQLite's check is what qor spool repair mends.
    else if (findings.count() > before) findings.mark_last_broken_spool(perch);
}

// The subdirectories of dir; a directory that cannot be listed is an error, so that no perch
// goes unchecked unsaid. Nothing for a dir that is missing.
std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir, Findings& findings) {
    std::vector<std::filesystem::path> found;
    const FileFacts facts = file_facts(dir);
    if (!facts.exists()) return found;
    if (facts.kind == FileFacts::Kind::Unknown) {
        findings.error("perch_inaccessible", "perch", dir, "cannot be looked at: " + describe_error(facts.error));
        return found;
    }
    if (facts.kind != FileFacts::Kind::Directory) {
        findings.warning("perch_not_a_directory", "perch", dir, "not a directory, so no perch can be kept in it");
        return found;
    }
    const auto entries = list_directory(dir);
    if (!entries) {
        findings.error("perch_unlistable", "perch", dir, "cannot be listed: " + describe_error(entries.error()));
        return found;
    }
    for (const std::filesystem::path& entry : entries.value()) {
        // An entry whose kind cannot be read (a loop of links, a directory that may be listed
        // but not searched) may be a perch.
        const FileFacts entry_facts = file_facts(entry);
        if (entry_facts.kind == FileFacts::Kind::Unknown)
            findings.error("perch_inaccessible", "perch", entry, "cannot be looked at: " + describe_error(entry_facts.error));
        else if (entry_facts.kind == FileFacts::Kind::Directory) found.push_back(entry);
    }
    return found;
}

}  // namespace

void check_perches(const Home& home, const std::optional<std::set<std::string>>& registered,
                   IntegrityCheck integrity, Findings& findings) {
    for (const std::filesystem::path& perch : subdirectories(home.owlery(), findings)) {
        check_perch(home, perch, registered, integrity, findings);
        // Nested perches hang one level deep under their parent's id, whatever the parent is.
        for (const std::filesystem::path& nested : subdirectories(perch / NESTED_DIR_NAME, findings))
            check_perch(home, nested, registered, integrity, findings);
    }
}

}  // namespace qor::cli
