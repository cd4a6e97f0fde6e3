#include "common/registry_connection.h"

#include <utility>

#include "common/owlery_places.h"
#include "common/registry_internal.h"
#include "platform/platform.h"

namespace qor {

void KeptRegistry::hold() {
    // Without the file there is nobody to keep it for: a lookup of the missing registry would
    // create it, which a running agent's registration has done already.
    const std::optional<platform::FileIdentity> named = platform::file_identity(registry_file_in(owlery_));
    if (!named || named != held_) drop();
    if (!named || db_) return;
    StoreResult<SqliteConnection> opened = open_registry(owlery_);
    if (!opened) return;
    db_ = std::move(opened).value();
    held_ = named;
}

bool KeptRegistry::changed_since_last_look() {
    hold();
    if (!db_) return true;
    StoreResult<bool> changed = version_look_.changed(db_->get());
    if (!changed) drop();
    return !changed || changed.value();
}

std::optional<std::string> KeptRegistry::lookup_address(std::string_view owl_id) {
    hold();
    if (!db_) return std::nullopt;
    StoreResult<std::optional<SqliteValue>> found = read_agent_column(db_->get(), owl_id, AgentColumn::Address);
    if (!found) {
        drop();
        return std::nullopt;
    }
    if (!found.value()) return std::nullopt;
    return registry_address(*found.value());
}

}  // namespace qor
