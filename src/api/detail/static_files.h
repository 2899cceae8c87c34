#pragma once

#include <span>

#include "api/api.h"

namespace api::detail {

// GET of any path no route takes: the embedded file it names, else
// index.html. Honours a single byte range; refuses ".." elements (400) and
// redirects ".../index.html" to "./" (301).
Response ServeStatic(const Request& req, std::span<const EmbeddedFile> files);

}  // namespace api::detail
