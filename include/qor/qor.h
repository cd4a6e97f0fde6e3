// The qor library in one include: every public header.
//
// qor hands messages to agents ("owls") that each work in a perch under the per-user home:
// live over a loopback TCP connection when the shared registry knows the agent's address,
// otherwise into the agent's SQLite spool (delivery.h, spool.h, registry.h); it
// resolves the home and its paths (owlery.h, perch_path.h), keeps the sync settings record
// (owlery.h) and makes the sync offer (sync_prompt.h). Errors a caller may handle come back
// as values (result.h, store_error.h); conditions the library cannot go on from raise
// qor::FatalError (fatal_error.h). See the README's "Using the library" and doc/design.md.
#pragma once

#include <qor/agent_listener.h>
#include <qor/delivery.h>
#include <qor/fatal_error.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/registry.h>
#include <qor/result.h>
#include <qor/spool.h>
#include <qor/spool_repair.h>
#include <qor/store_error.h>
#include <qor/sync_prompt.h>
#include <qor/version.h>
