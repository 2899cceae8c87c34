// The database layout: the tables a current node creates, and the numbered
// migrations that bring a file written by an older release up to date.
#pragma once

#include <span>
#include <string_view>

namespace state::detail {

// Every table except s3_endpoints, which only migration 6 creates. All
// statements are CREATE ... IF NOT EXISTS, so the batch is safe on any file.
extern const char* const kSchema;

extern const char* const kCreateSchemaVersion;

struct Migration {
  int version;
  std::string_view description;
  std::span<const char* const> statements;  // run in order, in one transaction
};

// Ascending by version; the last one is the version a current node writes.
extern const std::span<const Migration> kMigrations;

}  // namespace state::detail
