// A settings.json that is a symbolic link, as a user who keeps the file in a dotfiles
// repository has it: a save replaces the file at the end of the links, in that file's own
// directory, and every link stays a link; a link that leads to a directory, to a missing
// directory or round in a loop gets the I/O error and nothing changes.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/owlery.h>

#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BEFORE = R"({"theme": "dark", "sync": {"state": "declined"}})";

// Every entry under root by its path relative to root: "d" for a directory, "l:" and the
// target for a link, "f:" and the content for a file.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            entries[relative] = "l:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[relative] = "d";
        } else {
            entries[relative] = "f:" + test::read_file(it->path());
        }
    }
    return entries;
}

struct LinkCase {
    std::string what;
    // Builds the links under root, where root / "home" is the home; returns the path of the
    // file that the save should replace, or nothing when the save must fail.
    std::function<std::optional<fs::path>(const fs::path& root)> make;
};

std::vector<LinkCase> link_cases() {
    const auto home_link = [](const fs::path& root) { return root / "home" / "settings.json"; };
    return {
        {"a relative link into a dotfiles directory",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "dotfiles");
             test::write_file(root / "dotfiles" / "settings.json", BEFORE);
             fs::create_symlink("../dotfiles/settings.json", home_link(root));
             return root / "dotfiles" / "settings.json";
         }},
        {"an absolute link",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "dotfiles");
             test::write_file(root / "dotfiles" / "qor.json", BEFORE);
             fs::create_symlink(root / "dotfiles" / "qor.json", home_link(root));
             return root / "dotfiles" / "qor.json";
         }},
        {"a chain of links, each relative to its own directory",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "a" / "b");
             test::write_file(root / "a" / "b" / "real.json", BEFORE);
             fs::create_symlink("b/real.json", root / "a" / "step.json");
             fs::create_symlink("../a/step.json", home_link(root));
             return root / "a" / "b" / "real.json";
         }},
        {"a dangling link whose directory exists",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "dotfiles");
             fs::create_symlink("../dotfiles/not-yet.json", home_link(root));
             return root / "dotfiles" / "not-yet.json";
         }},
        {"a link to a directory",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_directories(root / "dir");
             test::write_file(root / "dir" / "inside", "kept");
             fs::create_symlink("../dir", home_link(root));
             return std::nullopt;
         }},
        {"a dangling link whose directory is missing",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_symlink("../missing/settings.json", home_link(root));
             return std::nullopt;
         }},
        {"a loop of links",
         [=](const fs::path& root) -> std::optional<fs::path> {
             fs::create_symlink("other.json", home_link(root));
             fs::create_symlink("settings.json", root / "home" / "other.json");
             return std::nullopt;
         }},
    };
}

TEST(SettingsLinks, ASaveReplacesTheLinkedFileAndKeepsTheLinks) {
    for (const LinkCase& c : link_cases()) {
        SCOPED_TRACE(c.what);
        const test::TempDir root;
        fs::create_directories(root.path() / "home");
        const test::ScopedEnv env("QOR_HOME", (root.path() / "home").string());
        const std::optional<fs::path> target = c.make(root.path());
        const std::map<std::string, std::string> before = tree(root.path());

        SyncSettings settings;
        settings.state = SyncState::Enabled;
        const auto saved = save_sync_settings(settings);

        std::map<std::string, std::string> expected = before;
        if (target) {
            ASSERT_TRUE(saved) << saved.error().message();
            const std::string relative = target->lexically_relative(root.path()).string();
            const std::string written = test::read_file(*target);
            EXPECT_NE(written.find("\"state\": \"enabled\""), std::string::npos) << written;
            const bool had_file = before.contains(relative);
            EXPECT_EQ(written.find("\"theme\": \"dark\"") != std::string::npos, had_file) << written;
            expected[relative] = "f:" + written;
            EXPECT_EQ(load_sync_settings(), settings) << "loading follows the same links";
        } else {
            EXPECT_FALSE(saved) << "the save reported success";
        }
        // The links are as they were, and no temporary file is left anywhere.
        EXPECT_EQ(tree(root.path()), expected);
    }
}

// The copy of a linked file that the save cannot read stands beside that file, in the
// directory the save replaces it in, not beside the link.
TEST(SettingsLinks, AnUnreadableLinkedFileIsKeptBesideItself) {
    const test::TempDir root;
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "dotfiles");
    const test::ScopedEnv env("QOR_HOME", (root.path() / "home").string());
    const std::string cut_short = R"({"theme": "dark", "editor": {"font": 12},)";
    test::write_file(root.path() / "dotfiles" / "qor.json", cut_short);
    fs::create_symlink("../dotfiles/qor.json", root.path() / "home" / "settings.json");

    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    std::map<std::string, std::string> entries = tree(root.path());
    std::string copy;
    for (const auto& [name, content] : entries) {
        if (name.starts_with("dotfiles/settings.json.unreadable-")) copy = name;
    }
    ASSERT_NE(copy, "") << "no copy beside the linked file";
    EXPECT_EQ(entries[copy], "f:" + cut_short);
    EXPECT_EQ(entries["home/settings.json"], "l:../dotfiles/qor.json");
    EXPECT_EQ(entries.size(), 5u) << "home, its link, dotfiles, the new file and its copy";
}

// Two files that each hold a member of their own, and a settings.json link that another
// thread keeps switching between them (each switch a rename, so the link always leads to one
// of the two). Whatever the link leads to at any moment, a save must read and replace the
// same file: a member of A.json in B.json, or one missing from its file, is a mix.
TEST(SettingsLinks, ALinkSwitchedDuringSavesNeverMixesTwoFiles) {
    using Json = nlohmann::ordered_json;
    const test::TempDir root;
    const fs::path home = root.path() / "home";
    const fs::path files = root.path() / "files";
    fs::create_directories(home);
    fs::create_directories(files);
    const test::ScopedEnv env("QOR_HOME", home.string());
    test::write_file(files / "A.json", R"({"only_a": "a"})");
    test::write_file(files / "B.json", R"({"only_b": "b"})");
    fs::create_symlink("../files/A.json", home / "settings.json");

    std::atomic<bool> stop{false};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        const fs::path next = home / "settings.json.next";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
            std::error_code error;
            fs::remove(next, error);
            fs::create_symlink(i % 2 == 0 ? "../files/B.json" : "../files/A.json", next, error);
            if (!error) fs::rename(next, home / "settings.json", error);
            if (!error) switches.fetch_add(1);
        }
    });

    constexpr int SAVES = 400;
    int saved = 0;
    std::string mixed;
    for (int n = 0; n < SAVES && mixed.empty(); ++n) {
        SyncSettings settings;
        settings.consecutive_failures = static_cast<std::uint32_t>(n);
        if (!save_sync_settings(settings)) continue;
        ++saved;
        for (const auto& [name, own, other] :
             {std::tuple{"A.json", "only_a", "only_b"}, std::tuple{"B.json", "only_b", "only_a"}}) {
            const Json file = Json::parse(test::read_file(files / name), nullptr, /*allow_exceptions=*/false);
            if (!file.is_object() || !file.contains(own) || file.contains(other))
                mixed = "after save " + std::to_string(n + 1) + ", " + name + " holds " + file.dump();
        }
    }
    stop = true;
    switcher.join();
    std::cout << "[ race     ] " << saved << " of " << SAVES << " saves while the link switched " << switches.load()
              << " times" << (mixed.empty() ? ", no mixing" : ": " + mixed) << "\n";
    EXPECT_EQ(mixed, "");
    EXPECT_GT(switches.load(), 0);
    EXPECT_EQ(saved, SAVES) << "every save succeeds";
}

}  // namespace
}  // namespace qor

#endif  // _WIN32
