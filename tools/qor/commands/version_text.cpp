/*
 * Builds the version line, naming SQLite once when the built and running versions are equal
 * strings and twice when they differ.
 */
#include "commands/version_text.h"

#include <sqlite3.h>

#include <qor/version.h>

namespace qor::cli {

std::string version_text(std::string_view built_sqlite, std::string_view running_sqlite) {
    std::string text = "qor " QOR_VERSION_STRING " (SQLite ";
    if (built_sqlite == running_sqlite) {
        text += built_sqlite;
    } else {
        text += "built ";
        text += built_sqlite;
        text += ", running ";
        text += running_sqlite;
    }
    return text + ")";
}

// SQLITE_VERSION is fixed when this is compiled, while sqlite3_libversion() asks the library in
// use.
std::string version_text() { return version_text(SQLITE_VERSION, sqlite3_libversion()); }

}  // namespace qor::cli
