// The create statements of the two stores' tables as the agents' side writes them, for the
// tests and the benchmarks' floors: an independent copy of the library's own texts, byte for
// byte (SQLite keeps the text in the schema), so a test can write rows the way an agent does
// and check what the library created.
#pragma once

namespace qor::test {

// The registry's table, owlery / ".registry"; 181 bytes.
inline constexpr char AGENTS_TABLE_SQL[] =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The spool's table, perch / "spool.db"; 355 bytes.
inline constexpr char MESSAGES_TABLE_SQL[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The spool's table as it was before the delivered and deferred columns, as an older agent
// left it.
inline constexpr char OLD_MESSAGES_TABLE_SQL[] =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)";

}  // namespace qor::test
