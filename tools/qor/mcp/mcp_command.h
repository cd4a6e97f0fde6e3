// qor mcp: the agent's inbox and its sends as MCP tools on standard input and output, for the
// coding agents' hosts (doc/mcp.md).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "commands/commands.h"

namespace qor::cli {

struct McpRequest {
    std::string owl_id;  // --as; else QOR_OWL
    bool channel = false;
    double cooldown_seconds = 10;
    std::uint32_t sender_cap = 3;
    std::uint32_t sends_per_minute = 30;
};

inline constexpr const char* MCP_SUMMARY = "Serve the agent's inbox and sends as MCP tools on standard input and output";
extern const char* const MCP_DETAILS;

// The options that the wake shares with qor hook: --cooldown and --sender-cap.
void add_wake_options(CLI::App& command, double& cooldown_seconds, std::uint32_t& sender_cap);
void add_mcp_options(CLI::App& mcp, McpRequest& request);

// The agent id of --as, else of QOR_OWL; nothing when neither names one.
std::string agent_id_of(const std::string& option);

Exit run_mcp(const Context& context, const McpRequest& request);

}  // namespace qor::cli
