// What qor --version must print, worked out apart from the command line's own formatter from
// the SQLite this test was built with and the one it runs on (the same library as qor's).
#pragma once

#include <sqlite3.h>

#include <string>

#include <qor/version.h>

namespace qor::test {

inline std::string expected_version_line() {
    const std::string running = sqlite3_libversion();
    return running == SQLITE_VERSION
               ? "qor " QOR_VERSION_STRING " (SQLite " + running + ")\n"
               : "qor " QOR_VERSION_STRING " (SQLite built " SQLITE_VERSION ", running " + running + ")\n";
}

}  // namespace qor::test
