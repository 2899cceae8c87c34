/*
 * Bridges blocking reads and writes to relay messages. OnRelayData decodes and appends bytes to a
 * bounded buffer, and Read waits on that buffer. A local close, a remote close, an error or an
 * overflow all go through Finish, where the first cause wins and wakes the readers.
 */
#include "discovery/relay_conn.h"

#include "crypto/crypto.h"

namespace discovery {

namespace {

core::Error Err(core::Errc code, std::string_view text) {
  return core::Error{code, std::string(text)};
}

}  // namespace

// The code alone is not enough, since Close also finishes the stream with kCancelled but with
// another text.
bool IsTimeout(const core::Error& e) {
  return e.code == core::Errc::kCancelled && e.message == kRelayReadTimeout;
}

bool IsEndOfStream(const core::Error& e) { return e.message == kEndOfStream; }

RelayConn::RelayConn(DiscoveryClient& client, std::string session_id, std::string peer_id,
                     size_t max_buffered)
    : client_(client),
      session_id_(std::move(session_id)),
      peer_id_(std::move(peer_id)),
      max_buffered_(max_buffered) {
  read_buf_.reserve(64 * 1024);
}

core::Result<size_t> RelayConn::Read(std::span<uint8_t> buffer) {
  {
    std::lock_guard lock(close_mu_);
    if (close_err_) return std::unexpected(*close_err_);
  }
  core::TimePoint deadline;
  {
    std::lock_guard lock(deadline_mu_);
    deadline = read_deadline_;
  }
  std::unique_lock lock(read_mu_);
  auto ready = [&] { return read_pos_ < read_buf_.size() || read_err_.has_value(); };
  // The predicate is tested before waiting, so buffered bytes are returned even when the deadline
  // has already passed.
  if (deadline == core::TimePoint{}) {
    read_cv_.wait(lock, ready);
  } else if (!read_cv_.wait_until(lock, deadline, ready)) {
    return std::unexpected(Err(core::Errc::kCancelled, kRelayReadTimeout));
  }
  const size_t available = read_buf_.size() - read_pos_;
  // With nothing available, the wait can only have ended because read_err_ is set, so reading it
  // is valid.
  if (available == 0) return std::unexpected(*read_err_);
  const size_t n = std::min(available, buffer.size());
  std::copy_n(read_buf_.begin() + static_cast<ptrdiff_t>(read_pos_), n, buffer.begin());
  read_pos_ += n;
  if (read_pos_ == read_buf_.size()) {
    read_buf_.clear();
    // Drops the consumed front only when it exceeds both 64 KiB and half the buffer, so fewer
    // bytes are moved than were read. Of 200000 bytes, 100001 read leaves 99999 to move.
    read_pos_ = 0;
  } else if (read_pos_ > 64 * 1024 && read_pos_ > read_buf_.size() / 2) {
    read_buf_.erase(read_buf_.begin(), read_buf_.begin() + static_cast<ptrdiff_t>(read_pos_));
    read_pos_ = 0;
  }
  return n;
}

core::Result<size_t> RelayConn::Write(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(close_mu_);
    if (close_err_) return std::unexpected(*close_err_);
  }
  std::lock_guard lock(write_mu_);
  if (auto r = client_.SendRelayData(session_id_, crypto::Base64Encode(data)); !r) {
    return std::unexpected(r.error());
  }
  return data.size();
}

// The two locks are taken in turn, never together. Setting read_err_ under read_mu_ keeps a reader
// from missing the wake-up between its test and its wait.
bool RelayConn::Finish(const core::Error& e) {
  {
    std::lock_guard lock(close_mu_);
    if (close_err_) return false;
    close_err_ = e;
  }
  {
    std::lock_guard lock(read_mu_);
    read_err_ = e;
  }
  read_cv_.notify_all();
  return true;
}

core::Result<void> RelayConn::Close() {
  // If the remote end or an overflow finished the stream first, no close message is sent and this
  // succeeds.
  if (!Finish(Err(core::Errc::kCancelled, kClosedConnection))) return {};
  return client_.CloseRelay(session_id_);
}

void RelayConn::SetDeadline(core::TimePoint t) {
  std::lock_guard lock(deadline_mu_);
  read_deadline_ = t;
  write_deadline_ = t;
}

// A read already waiting keeps the deadline it started with.
void RelayConn::SetReadDeadline(core::TimePoint t) {
  std::lock_guard lock(deadline_mu_);
  read_deadline_ = t;
}

void RelayConn::SetWriteDeadline(core::TimePoint t) {
  std::lock_guard lock(deadline_mu_);
  write_deadline_ = t;
}

core::Result<void> RelayConn::OnRelayData(std::string_view base64) {
  auto bytes = crypto::Base64Decode(base64);
  if (!bytes) return core::WrapFail(std::move(bytes.error()), "relay data");
  {
    std::lock_guard lock(read_mu_);
    if (read_err_) return {};  // the stream already ended; late data is moot
    // Only unread bytes count, and a chunk is taken whole or not at all. With a limit of 100 and
    // 60 unread, 40 more fit but 41 end the session.
    if (read_buf_.size() - read_pos_ + bytes->size() <= max_buffered_) {
      read_buf_.insert(read_buf_.end(), bytes->begin(), bytes->end());
      bytes->clear();
    }
  }
  // Accepted bytes were cleared above, so any left did not fit. Finish locks read_mu_ itself and
  // would deadlock inside the block above.
  if (!bytes->empty()) {
    // The reader is not keeping up; buffering on would let the other end
    // fill our memory.
    Finish(Err(core::Errc::kIo, kRelayBufferFull));
    return core::Fail(core::Errc::kIo, std::string(kRelayBufferFull));
  }
  read_cv_.notify_one();
  return {};
}

void RelayConn::OnRelayClose() { Finish(Err(core::Errc::kIo, kEndOfStream)); }

void RelayConn::OnRelayError(std::string_view error) { Finish(Err(core::Errc::kPeer, error)); }

}  // namespace discovery
