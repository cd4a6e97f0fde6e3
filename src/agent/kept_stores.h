// What a running agent keeps open: one connection to its own spool and one to the registry
// (see spool_connection.h and registry_connection.h for why). Whoever pumps the listener uses
// them: the caller's thread for a plain AgentListener, the inbox's reading thread while it runs.
#pragma once

#include <qor/agent_listener.h>

#include "common/registry_connection.h"
#include "common/spool_connection.h"

namespace qor {

struct AgentListener::KeptStores {
    KeptStores(const Home& home, const Perch& perch) : spool(home, perch), registry(home.owlery()) {}

    KeptSpool spool;
    KeptRegistry registry;
};

}  // namespace qor
