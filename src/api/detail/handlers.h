#pragma once

#include "api/api.h"
#include "api/detail/auth.h"
#include "config/config.h"

namespace api::detail {

// The routes the server owns itself: /health, the login, the settings update
// and the configuration read-out. `cfg` and `throttle` must outlive `router`.
void RegisterCoreRoutes(Router& router, config::SharedConfig& cfg, LoginThrottle& throttle);

// Issues the token of a successful login, valid for 24 hours from `now`.
core::Result<std::string> IssueToken(const config::Config& cfg, core::TimePoint now);

}  // namespace api::detail
