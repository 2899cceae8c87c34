// The batched file methods of the peer server: many small whole files in
// one call, served one after another (RequestFiles) or received and put in
// place together (PushFiles). Each file keeps the checks and the outcome a
// call of its own would give it; what the batch saves is the per-call and
// per-flush cost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "logging/logging.h"
#include "p2p/handler_guard.h"
#include "p2p/server.h"
#include "state/file_index.h"
#include "tracking/conflict_name.h"
#include "tracking/group_commit.h"
#include "tracking/scanner.h"
#include "tracking/staged.h"
#include "util/util.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

grpc::Status Refuse(grpc::StatusCode code, std::string message) {
  return {code, std::move(message)};
}


// A batch request within the bounds, or why not.
core::Result<void> CheckWanted(const FilesRequest& req) {
  // Checked before the sizes, so the loop below runs over at most kMaxBatchFiles entries and the
  // sum cannot overflow: 256 files of 1 MiB come to 256 MiB.
  if (req.files_size() > kMaxBatchFiles) {
    return core::Fail(
        core::Errc::kInvalidArgument,
        fmt::format("batch too large: {} files, at most {}", req.files_size(), kMaxBatchFiles));
  }
  int64_t total = 0;
  for (const WantedFile& f : req.files()) {
    // A negative size would lower the total and later become a huge buffer length in ReadServed,
    // so each size is checked before it is added.
    if (f.size() < 0 || f.size() > kMaxBatchFileBytes) {
      return core::Fail(
          core::Errc::kInvalidArgument,
          fmt::format("file of {} bytes in a batch, at most {}", f.size(), kMaxBatchFileBytes));
    }
    total += f.size();
  }
  // Sixteen files of 1 MiB add up to exactly 16 MiB and pass; one more byte in a seventeenth file
  // refuses the whole request.
  if (total > kMaxBatchBytes) {
    return core::Fail(core::Errc::kInvalidArgument,
                      fmt::format("batch too large: {} bytes, at most {}", total, kMaxBatchBytes));
  }
  return {};
}

// The whole of a regular file of the folder, read for a peer that expects
// `size` bytes: beneath the root, no link followed, never blocking.
core::Result<std::string> ReadServed(const std::string& root, const std::string& rel, int64_t size,
                                     struct stat& st) {
  // The file is opened from the root descriptor and `rel`, not from a joined path string.
  // O_NONBLOCK matters because the file type is known only after fstat: opening a FIFO for reading
  // would otherwise wait for a writer.
  auto dir = util::OpenRoot(root);
  if (!dir) return std::unexpected(dir.error());
  auto fd = util::OpenBeneath(dir->get(), rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return core::Fail(core::Errc::kNotFound, "file not found");
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::ErrnoError(errno, "stat " + rel));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errc::kNotFound, "not a regular file");
  // The peer asked for the version it knows by size. A file that has grown or shrunk since then
  // fails here, before a buffer is allocated.
  if (static_cast<int64_t>(st.st_size) != size) {
    return core::Fail(core::Errc::kNotFound,
                      fmt::format("file has {} bytes, not {}", st.st_size, size));
  }
  std::string data(static_cast<size_t>(size), '\0');
  auto n = core::ReadFullAt(fd->get(), data, 0);
  if (!n) return std::unexpected(n.error());
  struct stat after {};
  // A file that shrank gives a short read; one that grew or was rewritten in place can still fill
  // the buffer, and only the stamp taken after the read shows it. The caller's `st` therefore
  // describes exactly the bytes returned, and RequestFiles relies on that when it records the
  // stamp.
  if (*n != data.size() || ::fstat(fd->get(), &after) != 0 ||
      tracking::FileStamp::Of(after) != tracking::FileStamp::Of(st)) {
    return core::Fail(core::Errc::kNotFound, "file changed while read");
  }
  return data;
}

}  // namespace

// A problem with the request as a whole (caller, folder, bounds) ends the call with a status
// before anything is written. A problem with one file is sent as a message with `failed` set, and
// the loop goes on to the next file, so OK does not mean that each file was served.
grpc::Status Server::RequestFiles(grpc::ServerContext* ctx, const FilesRequest* req,
                                  grpc::ServerWriter<FileChunk>* writer) {
  return Guarded(kCategory, "RequestFiles", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    Activity(*peer);
    auto folder = ResolveLocalFolder(req->folder_id(), *peer);
    if (!folder) return folder.error();
    if (auto ok = CheckWanted(*req); !ok) {
      logging::Warn(kCategory, "RequestFiles from {} refused: {}", peer->str(), ok.error().message);
      return Refuse(grpc::StatusCode::INVALID_ARGUMENT, ok.error().message);
    }
    std::vector<tracking::TransferOutcome> finished;
    // Completed on every way out, so the history has a row for each.
    struct Completer {
      Server* self;
      // A reference, so the destructor sees entries added after this object was made. `finished`
      // is declared before the completer and is therefore destroyed after it.
      std::vector<tracking::TransferOutcome>& finished;
      ~Completer() {
        try {
          tracking::CompleteTransfers(*self->options_.stats, self->options_.db, finished);
        } catch (...) {
          // A destructor must not throw; the history rows are lost, nothing else.
        }
      }
    } completer{this, finished};

    FileChunk msg;
    auto last = std::chrono::steady_clock::now();
    for (const WantedFile& want : req->files()) {
      // Looked at once per file, not per chunk; the size bound on a file keeps the stretch between
      // two looks short in bytes.
      if (const auto now = std::chrono::steady_clock::now(); now - last > kActivityInterval) {
        Activity(*peer);
        last = now;
      }
      const std::string& rel = want.relative_path();
      msg.Clear();
      msg.set_relative_path(rel);
      struct stat st {};
      // SafeJoin serves only as the check here; its joined path is not used. The whole file is in
      // memory before its first chunk goes out, so a read error is reported instead of the data,
      // not in the middle of it.
      core::Result<std::string> data =
          SafeJoin(*folder, rel) ? ReadServed(folder->path, rel, want.size(), st)
                                 : core::Fail(core::Errc::kInvalidArgument, "invalid path");
      if (!data) {
        logging::Debug(kCategory, "RequestFiles: '{}' for {}: {}", rel, peer->str(),
                       data.error().message);
        // This single message stands for the file: no data and no final mark follow. The transfer
        // is not registered yet, so a file that cannot be read leaves no history row.
        msg.set_failed(true);
        msg.set_error_message(data.error().message);
        if (!writer->Write(msg))
          return Refuse(grpc::StatusCode::CANCELLED, "stream closed by peer");
        continue;
      }
      const std::string id = fmt::format("{}-{}-upload", req->folder_id(), rel);
      options_.stats->RegisterTransfer(id, core::TransferType::kUpload, rel, req->folder_id(),
                                       core::FolderId(req->folder_id()), *peer, peer->str(),
                                       want.size());
      // Entered as failed in advance: if a Write below returns false, the early return leaves this
      // entry for the completer. It is overwritten with success once the last chunk has been
      // written.
      finished.push_back({.id = id, .success = false, .error = "stream closed by peer"});
      msg.set_total_size(want.size());
      const std::string_view all = *data;
      size_t at = 0;
      // The body runs at least once, so an empty file still sends one message, with no data and
      // the final mark. A file of 300000 bytes goes out as 131072 bytes at offset 0, 131072 at
      // 131072 and 37856 at 262144, the last one marked final.
      do {
        const size_t n = std::min(all.size() - at, kChunkBytes);
        msg.set_offset(static_cast<int64_t>(at));
        msg.set_data(all.data() + at, n);
        at += n;
        msg.set_is_final(at == all.size());
        if (!writer->Write(msg))
          return Refuse(grpc::StatusCode::CANCELLED, "stream closed by peer");
        options_.stats->AddUploaded(static_cast<int64_t>(n));
        options_.stats->UpdateTransfer(id, static_cast<int64_t>(n));
        // Only the first message of a file carries its path; the later ones are told apart by
        // offset and the final mark.
        msg.clear_relative_path();
      } while (at < all.size());
      finished.back() = {.id = id, .success = true, .error = ""};
      // Read whole and unchanged: the peer now has this version.
      if (options_.served_files != nullptr) {
        options_.served_files->Record(*peer, folder->id, rel, tracking::FileStamp::Of(st));
      }
    }
    return grpc::Status::OK;
  });
}

// Works in three stages: the loop reads pieces and stages each file, the group commit puts the
// verified files in place and records them, and the last loop turns the results into outcomes.
// `fail` ends one file and lets the batch go on; `refuse` ends the call, and is used only before
// the commit, so a refused batch has placed nothing.
grpc::Status Server::PushFiles(grpc::ServerContext* ctx, grpc::ServerReader<FileChunk>* reader,
                               PushFilesResponse* resp) {
  return Guarded(kCategory, "PushFiles", [&]() -> grpc::Status {
    auto peer = Authenticate(ctx, /*require_paired=*/true);
    if (!peer) return AuthFailure(peer.error());
    Activity(*peer);
    FileChunk msg;
    if (!reader->Read(&msg)) return Refuse(grpc::StatusCode::INVALID_ARGUMENT, "no push received");
    // Copied because `msg` is reused for each piece. The folder is taken from the first message
    // alone; folder IDs in later messages are not looked at.
    const std::string requested_folder = msg.folder_id();
    auto folder = ResolveLocalFolder(requested_folder, *peer);
    if (!folder) {
      return Refuse(grpc::StatusCode::NOT_FOUND, "folder not found or access denied");
    }

    // One file of the batch as it arrives. `staged` is empty once the file
    // failed (its outcome says why), was already here, or went to the group.
    struct Incoming {
      std::string rel;
      std::optional<tracking::StagedFile> staged;
      std::optional<tracking::PathLocks::Guard> claim;  // held until the end of the call
      std::optional<core::FileMetadata> base;           // what it may replace
      core::FileMetadata row;                           // what the index records once placed
      tracking::FileAttrs attrs;
      // The file's index within the group, which differs from its index in `files` as soon as an
      // earlier file stays out of the group.
      std::optional<size_t> in_group;
      bool decided = false;  // the outcome is final before the commit
      FileOutcome outcome;
      std::string transfer_id;  // empty: no transfer registered
    };
    std::vector<Incoming> files;
    // The count check in the loop keeps the batch within this capacity, so the entries are not
    // moved while files arrive.
    files.reserve(kMaxBatchFiles);
    std::set<std::string> seen;
    tracking::GroupCommit group(*options_.path_locks);
    int64_t announced = 0;
    std::vector<tracking::TransferOutcome> finished;
    // Emptying `staged` makes the loop drop the file's remaining pieces while still reading them
    // up to the final one, which keeps the stream in step for the next file.
    auto fail = [&](Incoming& f, std::string why) {
      logging::Warn(kCategory, "PushFiles of '{}' from {} refused: {}", f.rel, peer->str(), why);
      f.outcome.set_success(false);
      f.outcome.set_error_message(std::move(why));
      f.decided = true;
      f.staged.reset();
    };
    auto refuse = [&](grpc::StatusCode code, std::string why) {
      logging::Warn(kCategory, "PushFiles from {} refused: {}", peer->str(), why);
      // Transfers already registered are closed as failed with the batch's reason, including those
      // of files that had arrived whole and passed their check.
      for (Incoming& f : files) {
        if (!f.transfer_id.empty()) finished.push_back({f.transfer_id, false, why});
      }
      tracking::CompleteTransfers(*options_.stats, options_.db, finished);
      return Refuse(code, std::move(why));
    };
    // Sets up the file `msg` begins, with every check a single push makes.
    const std::string pusher = CopyNameOf(*peer);
    // Reads `msg`, so it must run while that still holds the file's first piece. The transfer is
    // registered last: a file turned away by an earlier check keeps an empty `transfer_id` and
    // gets no history row.
    auto start = [&](Incoming& f) {
      auto target = SafeJoin(*folder, f.rel);
      if (!target) return fail(f, "invalid path");
      // Comes before the claim, so a repeated path does not compete with the claim its own first
      // entry may hold. The path stays in `seen` even if that first entry failed, so a repeat is
      // not a second try.
      if (!seen.insert(f.rel).second) return fail(f, "sent twice in one batch");
      if (options_.transfer_claims != nullptr) {
        // Not waited for inside a batch: the file fails alone and comes
        // again with the next plan, when the other transfer of it is done.
        auto claim = options_.transfer_claims->TryLockFor(*target, 0ms);
        if (!claim) {
          f.outcome.set_busy(true);
          return fail(f, "busy: a transfer of this file is under way");
        }
        f.claim.emplace(std::move(*claim));
      }
      // The version is already here, so the file counts as a success with nothing staged; its
      // pieces are read and dropped.
      if (tracking::HoldsVersion(*options_.db, folder->id, f.rel, *target, msg.version_hash(),
                                 msg.total_size())) {
        f.outcome.set_success(true);
        f.decided = true;
        return;
      }
      auto base = state::FileIndex(*options_.db).Lookup(folder->id, f.rel);
      if (!base) return fail(f, base.error().message);
      const int64_t modified = ClampPeerTime(msg.modified().seconds());
      // Only a strictly newer row wins: with 1000 in the index, a push at 1000 goes on and one at
      // 999 is refused. Rows of deleted files count too, so an old push cannot bring back a file
      // deleted later. The pushed time is clamped first, so a peer's fast clock gains it at most
      // kMaxPeerClockSkew.
      if (*base && (*base)->modified > modified) {
        return fail(f, fmt::format("{} ({} at {}, pushed {})", kNewerVersionHeld,
                                   (*base)->is_deleted ? "deleted" : "modified", (*base)->modified,
                                   modified));
      }
      auto staged = tracking::StagedFile::Create(
          folder->path, f.rel,
          {.size = msg.total_size(),
           .expected_hash = msg.version_hash(),
           .reuse_download_temp = false,
           .registry = options_.temp_files,
           .concurrent_copy_name = tracking::ConflictFileName(f.rel, pusher, core::Clock::now())});
      if (!staged) return fail(f, "failed to create temp file: " + staged.error().message);
      f.staged.emplace(std::move(*staged));
      f.base = std::move(*base);
      // Filled now because the next piece overwrites `msg`. The row still lacks its stamp, which
      // is known only once the file is in place.
      f.row.relative_path = f.rel;
      f.row.size = msg.total_size();
      f.row.modified = modified;
      f.row.version_hash = msg.version_hash();
      f.row.file_mode = msg.file_mode() & tracking::kPermissionBits;
      f.attrs = {
          .modified = modified, .modified_nanos = msg.modified().nanos(), .mode = msg.file_mode()};
      f.transfer_id = fmt::format("{}-{}-push", requested_folder, f.rel);
      options_.stats->RegisterTransfer(f.transfer_id, core::TransferType::kDownload, f.rel,
                                       requested_folder, core::FolderId(requested_folder), *peer,
                                       peer->str(), msg.total_size());
    };

    bool open = false;  // the last file still waits for its final piece
    auto last = std::chrono::steady_clock::now();
    // The first message was already read to find the folder, so the body handles a message before
    // the next Read.
    do {
      if (const auto now = std::chrono::steady_clock::now(); now - last > kActivityInterval) {
        Activity(*peer);
        last = now;
      }
      if (!open) {
        if (files.size() >= static_cast<size_t>(kMaxBatchFiles)) {
          return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("batch too large: more than {} files", kMaxBatchFiles));
        }
        if (msg.total_size() < 0 || msg.total_size() > kMaxBatchFileBytes) {
          return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("file of {} bytes in a batch, at most {}", msg.total_size(),
                                    kMaxBatchFileBytes));
        }
        // Counts the sizes announced, not the bytes received, and includes files that fail later
        // or are already here. The bound is thus applied before the file is staged.
        announced += msg.total_size();
        if (announced > kMaxBatchBytes) {
          return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("batch too large: more than {} bytes", kMaxBatchBytes));
        }
        files.emplace_back().rel = msg.relative_path();
        start(files.back());
        // Set even when `start` turned the file away, since its remaining pieces still have to be
        // read; an empty file is closed again by its own final mark below.
        open = true;
      } else if (msg.relative_path() != files.back().rel) {
        // A pushed file repeats its path in each piece, unlike the stream RequestFiles writes.
        return refuse(
            grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("a piece of '{}' inside '{}'", msg.relative_path(), files.back().rel));
      }
      Incoming& f = files.back();
      if (f.staged && !msg.data().empty()) {
        if (auto w = f.staged->Write(msg.data(), msg.offset()); !w) {
          fail(f, "write failed: " + w.error().message);
        } else {
          const auto n = static_cast<int64_t>(msg.data().size());
          options_.stats->AddDownloaded(n);
          options_.stats->UpdateTransfer(f.transfer_id, n);
        }
      }
      if (msg.is_final() || msg.failed()) {
        open = false;
        if (msg.failed()) {
          fail(f, "the sender gave up: " + msg.error_message());
        } else if (f.staged) {
          // Only a file that passes this check joins the group; a mismatch costs that file alone.
          if (auto ok = f.staged->Verify(); !ok) {
            fail(f, ok.error().message);
          } else {
            f.in_group = group.Add(std::move(*f.staged), f.base, f.attrs);
            // Moving the staged file out leaves the optional engaged, so it is emptied explicitly.
            f.staged.reset();
          }
        }
      }
      msg.Clear();
    } while (reader->Read(&msg));
    // A stream that ended because the caller went away, or inside a file,
    // is not a batch: nothing of it is put in place.
    if (ctx->IsCancelled()) return refuse(grpc::StatusCode::CANCELLED, "push cancelled");
    if (open) {
      return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("the stream ended inside '{}'", files.back().rel));
    }

    // Maps group indexes back to `files`. If the second of four files failed, the group holds
    // files 0, 2 and 3 as 0, 1 and 2, and this becomes {0, 2, 3}.
    std::vector<size_t> by_group(group.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].in_group) by_group[*files[i].in_group] = i;
    }
    auto placed = group.Commit([&](std::span<const size_t> done) -> core::Result<void> {
      // Access may have ended while the files were arriving: they stay,
      // unrecorded, for the scanner, as a single push leaves its file.
      auto again = ResolveLocalFolder(requested_folder, *peer);
      if (!again) return {};
      std::vector<core::FileMetadata> rows;
      rows.reserve(done.size());
      // These are group indexes, so they go through `by_group` to reach the file. The rows are
      // collected and written in one UpdateFiles call rather than one per file.
      for (size_t g : done) {
        Incoming& f = files[by_group[g]];
        f.row.stamp = group.staged(g).committed_stamp();
        rows.push_back(f.row);
      }
      return state::FileIndex(*options_.db).UpdateFiles(again->id, rows);
    });
    for (size_t g = 0; g < placed.size(); ++g) {
      Incoming& f = files[by_group[g]];
      if (!placed[g]) {
        fail(f, placed[g].error().message);
      } else {
        f.outcome.set_success(true);
        logging::Debug(kCategory, "PushFiles: '{}' from {} in place", f.rel, peer->str());
      }
    }
    size_t ok = 0;
    for (Incoming& f : files) {
      f.outcome.set_relative_path(f.rel);
      ok += f.outcome.success() ? 1 : 0;
      if (!f.transfer_id.empty()) {
        // Must read the outcome before the line below moves it into the response. Outcomes are
        // added in the order the files were sent.
        finished.push_back({f.transfer_id, f.outcome.success(), f.outcome.error_message()});
      }
      *resp->add_outcomes() = std::move(f.outcome);
    }
    tracking::CompleteTransfers(*options_.stats, options_.db, finished);
    logging::Info(kCategory, "PushFiles from {}: {} of {} files in place", peer->str(), ok,
                  files.size());
    // OK even if no file was placed: the caller has to read the outcomes to learn what happened to
    // each one.
    return grpc::Status::OK;
  });
}

}  // namespace p2p
