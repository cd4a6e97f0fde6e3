// What the qor command line reads out of a home, as plain values for the human and the JSON
// forms. Values come as they are stored: a registry or spool row written by some other
// program may hold any SQLite type in any column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/owlery.h>

#include "inspection/home_inspection.h"

namespace qor::cli {

// The home a run uses and the rule that chose it: "--home", or the environment variable
// ("QOR_HOME", "XDG_DATA_HOME", "HOME", "LOCALAPPDATA", "USERPROFILE").
struct HomeChoice {
    Home home;
    std::string_view source;  // "--home", or the variable that chose the home
};

// Whether an agent's process is there, by the router's rule.
enum class Liveness {
    Alive,
    Gone,
    NotAPid,  // the pid is not an integer from 0 to 4294967295: the router never checks it
};

struct AgentRow {
    SqliteValue id;
    SqliteValue address;
    SqliteValue pid;
    SqliteValue started;
    Liveness liveness = Liveness::NotAPid;
    // Where a live send would connect: the address is text that the live-address rule takes
    // (a loopback socket address). Nothing for every other address.
    std::optional<platform::SocketAddress> live_address;
    // Another row's live address names the same socket address, so a live send to either
    // reaches whichever agent listens there.
    bool shared_address = false;
};

// A column of a spool row as read: nothing when the spool's messages table has no such
// column (a spool from before the delivered and deferred columns, or one made by hand).
using SpoolColumn = std::optional<SqliteValue>;

// One row of a spool as stored, for the listing. What the agent side hands out is
// qor::SpoolMessage, whose values are what the columns mean.
struct SpoolMessage {
    SpoolColumn id;
    SpoolColumn from_id;
    SpoolColumn body;
    SpoolColumn created_at;
    SpoolColumn ttl_seconds;
    SpoolColumn delivered;
    SpoolColumn deferred;
};

// What a count found in one perch. A perch whose directory cannot be listed, or whose
// spool.db cannot be read, is still an entry: with the error, and nothing where it holds no
// value, so that a count never passes over a spool in silence.
struct PerchCount {
    std::string owl;              // the perch directory's name, which is the agent's id
    std::filesystem::path perch;  // the perch directory (its "nested" directory when that cannot be listed)
    std::optional<std::int64_t> messages;
    std::optional<std::int64_t> undelivered;  // rows with delivered = 0 (every row of a spool without the column)
    std::optional<bool> marker;               // .has-messages is there
    std::optional<std::string> error;         // why it could not be counted
};

// How the settings file stood when it was read.
enum class SettingsFileState {
    Missing,         // no settings file: the record is the default one
    Stored,          // the record is the file's "sync" member
    NoSyncMember,    // a JSON object without "sync": the record is the default one
    SyncNotARecord,  // "sync" breaks the record's rules: the library reads the default record
    NotAJsonObject,  // not a regular file, not UTF-8, not JSON or not an object: the default record
    Unreadable,      // there, but it cannot be read (permissions, a loop of links): the default record
};

struct SettingsView {
    std::filesystem::path file;
    SettingsFileState state = SettingsFileState::Missing;
    SyncSettings record;    // what load_sync_settings gives for this file
    std::error_code error;  // why it is Unreadable
    std::string invalid;    // SyncNotARecord: the member that breaks the record's rules, and why
};

}  // namespace qor::cli
