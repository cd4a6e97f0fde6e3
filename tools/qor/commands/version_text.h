// What qor --version says: the project's version and the SQLite it was built with and the
// one it runs on, which differ when the system's SQLite is linked dynamically and has been
// updated since.
#pragma once

#include <string>
#include <string_view>

namespace qor::cli {

// "qor 0.1.0 (SQLite 3.53.4)" when both SQLite versions are the same, else
// "qor 0.1.0 (SQLite built 3.53.4, running 3.40.1)". No line feed.
std::string version_text(std::string_view built_sqlite, std::string_view running_sqlite);

// version_text for this program's own build and the SQLite library it runs on now.
std::string version_text();

}  // namespace qor::cli
