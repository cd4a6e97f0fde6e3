// qor hook: the agent's new mail told at the hook points of the coding agents' hosts, in the
// JSON each host reads from a hook's standard output (doc/mcp.md).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "commands/commands.h"

namespace qor::cli {

struct HookRequest {
    std::string event;   // claude-post-tool-use, claude-stop or codex-stop
    std::string owl_id;  // --as; else QOR_OWL
    double cooldown_seconds = 10;
    std::uint32_t sender_cap = 3;
};

inline constexpr const char* HOOK_SUMMARY = "Tell a host's hook of the agent's new mail, in the host's JSON";
extern const char* const HOOK_DETAILS;

void add_hook_options(CLI::App& hook, HookRequest& request);

Exit run_hook(const Context& context, const HookRequest& request);

}  // namespace qor::cli
