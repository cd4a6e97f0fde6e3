// The record of one agent's announcements, shared by qor mcp and qor hook: the SQLite file
// ".wake.db" in the agent's perch, private to the user. Every change runs in one write
// transaction, so two programs that announce for one agent at once take turns and never both
// announce the same mail.
#pragma once

#include <functional>
#include <string_view>

#include <qor/perch_path.h>
#include <qor/store_error.h>

#include "inspection/home_inspection.h"
#include "wake/wake_policy.h"

namespace qor::cli {

inline constexpr std::string_view WAKE_RECORD_NAME = ".wake.db";

class WakeRecord {
public:
    // Opens the record of perch, creating the perch directory and the file when missing.
    static StoreResult<WakeRecord> open(const Perch& perch);

    // Reads the state, lets change change it and writes it back, in one write transaction.
    // Nothing is written when change throws or a step fails.
    StoreResult<> update(const std::function<void(WakeState&)>& change);

private:
    explicit WakeRecord(SqliteConnection db) noexcept : db_(std::move(db)) {}
    SqliteConnection db_;
};

}  // namespace qor::cli
