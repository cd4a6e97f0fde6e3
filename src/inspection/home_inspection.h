// What a program that inspects a home, as the qor command line does, needs beyond the public
// headers: the stores' raw rows and stored values (sqlite/sqlite.h), the registry's own reading
// of a stored pid and address (registry_internal.h), the id rule's case check
// (owlery_places.h), the address texts and their live rule (socket_address.h), the settings
// file as the JSON it holds, the spool's clock and its repair, and the system calls such a
// program makes itself (reading a file others replace, pointing the home elsewhere, a timed
// connect for a probe, who owns a path). Nothing here is part of the library's contract with
// an embedder: it may change with the library.
#pragma once

#include "common/owlery_places.h"
#include "common/owlery_settings_json.h"
#include "common/registry_internal.h"
#include "common/spool_internal.h"
#include "common/spool_repair_internal.h"
#include "delivery/socket_address.h"
#include "json/json_text.h"
#include "platform/path_owner.h"
#include "platform/platform.h"
#include "platform/tcp.h"
#include "sqlite/sqlite.h"
