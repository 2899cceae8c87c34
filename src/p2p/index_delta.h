// The sequence-numbered index exchange: what one side sends of its own index,
// given what the other side says it holds. Shared by the server's answer and
// the engine's request.
#pragma once

#include "core/error.h"
#include "core/types.h"
#include "p2p/tessary.pb.h"
#include "state/file_index.h"
#include "state/state.h"

namespace p2p {

// Fills `out` (index_id, sequence, base_sequence, files) with this node's
// index of `folder` for a receiver holding `receiver_holds` of it: only the
// entries changed after that point when it is a point of the current index,
// the whole index otherwise.
core::Result<void> FillOwnIndex(state::DB& db, const core::FolderId& folder,
                                const state::IndexPosition& receiver_holds,
                                IndexUpdateRequest& out);

// Does the message carry the sequence-numbered fields? A peer that speaks
// only the base protocol never sets index_id.
inline bool IsSequenced(const IndexUpdateRequest& m) { return !m.index_id().empty(); }

}  // namespace p2p
