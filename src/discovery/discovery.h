// The discovery subsystem: the client of the discovery server (presence,
// identity, pairing and relay signalling over one WebSocket), relay streams
// over it, and the server's HTTP pairing endpoints.
#pragma once

#include "discovery/client.h"      // IWYU pragma: export
#include "discovery/messages.h"    // IWYU pragma: export
#include "discovery/pin.h"         // IWYU pragma: export
#include "discovery/relay_conn.h"  // IWYU pragma: export
#include "discovery/url.h"         // IWYU pragma: export
