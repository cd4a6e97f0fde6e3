// A temporary home for driving qor: the environment a run gets, rows written into the
// registry and the spools as agents write them, and snapshots of the whole tree to show that
// a run created or changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/qor_runner.h"
#include "support/test_support.h"

namespace qor::test {

// Every path under a directory with the content of each file ("<dir>" for directories).
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshot(const std::filesystem::path& root);

// The same without following links, and with each entry's mode: a loop of links can be
// walked, and a changed mode shows as well as a changed byte.
TreeSnapshot exact_snapshot(const std::filesystem::path& root);

// The paths of tree with their sizes, for a failure message.
std::string snapshot_listing(const TreeSnapshot& tree);

// text as an SQL string literal.
std::string sql_text(std::string_view text);

// stdout of a run parsed as JSON; fails the test (and gives null) when it is not JSON.
nlohmann::ordered_json json_of(const QorRun& run);

// The member names of a JSON object, in order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

// Whether a doctor report holds a finding of severity and check about path (its text as
// doctor names it) whose message holds fragment.
bool has_finding(const nlohmann::ordered_json& report, std::string_view severity, std::string_view check,
                 const std::filesystem::path& path, std::string_view fragment);

class CliTest : public ::testing::Test {
protected:
    // Everything of a test lives under root: the home, and the user's own home directory,
    // so that the default home rules point into it too.
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path owlery() const { return home() / "owlery"; }
    std::filesystem::path user_home() const { return root() / "user"; }
    // A perch by its path under the owlery ("boss/nested/boss-w1").
    std::filesystem::path perch(const std::string& relative) const { return owlery() / relative; }

    // PATH, HOME (inside root) and QOR_HOME (the home); nothing else.
    Environment environment() const;

    QorRun qor(const std::vector<std::string>& args, std::string_view input = {}) const {
        return run_qor(args, environment(), input);
    }

    // A registry row as an agent writes it; pid_sql is an SQL expression, so that pids of any
    // type and range can be stored. Creates the registry as the library does.
    void register_agent(const std::string& owl_id, const std::string& address, const std::string& pid_sql) const;
    // The same with the address an SQL expression too, for values that are not text.
    void register_agent_sql(const std::string& owl_id, const std::string& address_sql,
                            const std::string& pid_sql) const;
    std::vector<std::string> registered_ids() const;

    // Creates the spool of perch as the library does and adds one row with the values given.
    void add_spool_row(const std::filesystem::path& perch, const std::string& from_id, const std::string& body,
                       std::int64_t created_at, int delivered = 0) const;

    // Expects the whole tree under root to be as it was, links and modes included.
    void expect_tree_unchanged(const TreeSnapshot& before) const;

    // Root reads every file, so the permission cases run qor as the user nobody, through
    // setpriv, with this test's environment.
    static constexpr unsigned NOBODY = 65534;
    static constexpr const char* SETPRIV = "/usr/bin/setpriv";
    QorRun as_nobody(const std::vector<std::string>& args) const;
    // Hands path, and everything under it when it is a directory, to nobody.
    static void give_to_nobody(const std::filesystem::path& path);

private:
    TempDir root_;
};

}  // namespace qor::test
