#include "common/registry_connection.h"

#include <utility>

#include "common/owlery_places.h"
#include "common/registry_internal.h"
#include "platform/platform.h"

namespace qor {
namespace {

constexpr std::string_view SELECT_ADDRESS = "SELECT address FROM agents WHERE id = ?1";

}  // namespace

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
    seen_version_.reset();
}

bool KeptRegistry::changed_since_last_look() {
    hold();
    if (!db_) {
        seen_version_.reset();
        return true;
    }
    StoreResult<std::int64_t> version = version_look_.read(db_->get());
    if (!version) {
        drop();
        seen_version_.reset();
        return true;
    }
    const bool changed = seen_version_ != version.value();
    seen_version_ = version.value();
    return changed;
}

std::optional<std::string> KeptRegistry::lookup_address(std::string_view owl_id) {
    hold();
    if (!db_) return std::nullopt;
    StoreResult<SqliteStatement> prepared = SqliteStatement::prepare(db_->get(), SELECT_ADDRESS);
    if (!prepared) {
        drop();
        return std::nullopt;
    }
    StoreResult<Step> step = [&]() -> StoreResult<Step> {
        if (StoreResult<> bound = prepared.value().bind_text(1, owl_id); !bound) return failure_of(std::move(bound));
        return prepared.value().step();
    }();
    if (!step) {
        drop();
        return std::nullopt;
    }
    if (step.value() != Step::Row) return std::nullopt;
    return registry_address(prepared.value().column_value(0));
}

}  // namespace qor
