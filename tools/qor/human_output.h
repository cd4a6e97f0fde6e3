// The human forms of the commands: aligned tables and short lines, every stored text made
// printable on one line (see text_table.h), long bodies cut.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qor/delivery.h>

#include "records.h"

namespace qor::cli {

// How many characters of a body a spool table shows.
inline constexpr std::size_t BODY_PREVIEW_CHARS = 60;

void write_home(std::ostream& out, const HomeChoice& choice);
void write_agents(std::ostream& out, const std::vector<AgentRow>& agents);
void write_pruned(std::ostream& out, const std::vector<std::string>& removed);
void write_spool(std::ostream& out, const SpoolListing& listing);
// The messages a take handed out, as write_spool lists them but with every body whole: they
// are no longer waiting, so this may be the only place they are seen.
void write_taken(std::ostream& out, const SpoolListing& taken);
void write_counts(std::ostream& out, const std::filesystem::path& owlery, const std::vector<PerchCount>& counts);
void write_sync(std::ostream& out, const SettingsView& view);

}  // namespace qor::cli
