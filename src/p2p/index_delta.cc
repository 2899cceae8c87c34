/*
 * Builds the index message one peer sends another, holding either the entries changed since the
 * point the receiver has or the whole index. base_sequence tells the two apart: the receiver's own
 * sequence for a delta, 0 for a full index.
 */
#include "p2p/index_delta.h"

#include "p2p/server.h"

namespace p2p {

core::Result<void> FillOwnIndex(state::DB& db, const core::FolderId& folder,
                                const state::IndexPosition& receiver_holds,
                                IndexUpdateRequest& out) {
  state::FileIndex index(db);
  // Read before the rows: every row up to this point is then among them.
  auto pos = index.Position(folder);
  if (!pos) return std::unexpected(std::move(pos.error()));
  out.set_index_id(pos->index_id);
  out.set_sequence(pos->sequence);
  out.clear_files();
  // At sequence 55 of the same index, a receiver at 40 gets the changes after 40, while one at 0,
  // at 60 or with another index_id gets everything.
  const bool delta = receiver_holds.index_id == pos->index_id && receiver_holds.sequence > 0 &&
                     receiver_holds.sequence <= pos->sequence;
  if (delta) {
    auto changed = index.ChangedSince(folder, receiver_holds.sequence);
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.set_base_sequence(receiver_holds.sequence);
    out.mutable_files()->Reserve(static_cast<int>(changed->size()));
    for (const core::FileMetadata& m : *changed) ToWire(m, out.add_files());
    return {};
  }
  auto all = index.GetIndex(folder);
  if (!all) return std::unexpected(std::move(all.error()));
  out.set_base_sequence(0);
  out.mutable_files()->Reserve(static_cast<int>(all->size()));
  for (const auto& [path, m] : *all) ToWire(m, out.add_files());
  return {};
}

}  // namespace p2p
