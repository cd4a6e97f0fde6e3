// A program that links the system's SQLite before qor and its own SQLite, as an application
// that uses SQLite itself may do by mistake: the dynamic library's symbols win, so the library
// finds itself on an older SQLite than the one it was built with. Every store call must then
// raise qor::FatalError naming both versions, and nothing may be written.
//
// Exit status: 0 when that holds, 1 when it does not, 77 (skipped) when the system's SQLite
// is not older than the library's own, so there is nothing to refuse.
#include <sqlite3.h>

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include <qor/delivery.h>
#include <qor/fatal_error.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

constexpr int SKIPPED = 77;

int failures = 0;

void fail(std::string_view what) {
    std::cerr << "FAILED: " << what << '\n';
    ++failures;
}

// Runs call, which must raise qor::FatalError naming both versions.
void expect_refusal(std::string_view name, const std::function<void()>& call, std::string_view running) {
    try {
        call();
        fail(std::string(name) + " ran on the older SQLite without a fatal error");
    } catch (const qor::FatalError& error) {
        const std::string text = error.what();
        const std::string built = "built with SQLite " + std::string(QOR_OWN_SQLITE_VERSION);
        const std::string runs = "runs on " + std::string(running);
        if (text.find(built) == std::string::npos || text.find(runs) == std::string::npos)
            fail(std::string(name) + ": the fatal error does not name both versions: " + text);
        else std::cout << name << ": " << text << '\n';
    }
}

// Everything under dir, as one line each; empty when nothing is there.
std::string listing(const std::filesystem::path& dir) {
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        found += entry.path().lexically_relative(dir).string() + '\n';
    return found;
}

}  // namespace

int main() {
    const int running = sqlite3_libversion_number();
    const std::string running_text = sqlite3_libversion();
    if (running >= QOR_OWN_SQLITE_VERSION_NUMBER) {
        std::cout << "skipped: the system's SQLite " << running_text << " is not older than qor's own "
                  << QOR_OWN_SQLITE_VERSION << '\n';
        return SKIPPED;
    }
    // The point of the link order: the library's calls must reach the system's library.
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(&sqlite3_libversion_number), &where) == 0 || where.dli_fname == nullptr ||
        std::string_view(where.dli_fname).find("libsqlite3") == std::string_view::npos) {
        std::cerr << "FAILED: sqlite3_libversion_number does not come from the system's libsqlite3\n";
        return 1;
    }

    const qor::test::TempDir home;
    const qor::test::ScopedEnv qor_home("QOR_HOME", home.path().string());
    const std::filesystem::path owlery = home.path() / "owlery";
    std::filesystem::create_directories(owlery);

    // Each call must raise before it returns; a result it did return is beside the point.
    const char* raises = "only the fatal error is looked at";
    expect_refusal(
        "spool_enqueue", [&] { qor::ignore_result(qor::spool_enqueue("render-owl", "s", "body"), raises); },
        running_text);
    expect_refusal(
        "deliver_message", [] { qor::deliver_message("render-owl", "s", "body"); }, running_text);
    expect_refusal(
        "register_agent", [&] { qor::ignore_result(qor::register_agent("render-owl", "127.0.0.1:1"), raises); },
        running_text);
    expect_refusal(
        "lookup_address",
        [&] {
            if (qor::lookup_address("render-owl", owlery)) fail("lookup_address found a row");
        },
        running_text);
    // Checked once per process, but a refusal is never taken for a pass: it holds on every call.
    expect_refusal(
        "spool_enqueue again", [&] { qor::ignore_result(qor::spool_enqueue("render-owl", "s", "body"), raises); },
        running_text);

    if (const std::string left = listing(owlery); !left.empty()) fail("written under the owlery:\n" + left);
    if (failures > 0) return 1;
    std::cout << "qor refused SQLite " << running_text << " on every store call and wrote nothing\n";
    return 0;
}
