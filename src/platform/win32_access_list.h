// Who an access list lets read a file, apart from those a file of this user's may always be
// read by: the reading behind platform::readers_besides_owner (path_owner.h), on its own so
// that it can be given any list.
#pragma once

#include "platform/native.h"

#include <string>
#include <vector>

namespace qor::platform {

// The accounts besides owner (may be null), this user, SYSTEM and Administrators that acl
// lets read, by name ("BUILTIN\Users", "Everyone") or as a SID string, each once, in the
// list's order; "Everyone" for a null list, which grants all. Entries that deny, that grant
// no read right or that only pass to children are not counted.
std::vector<std::string> readers_in_access_list(const ACL* acl, PSID owner);

}  // namespace qor::platform
