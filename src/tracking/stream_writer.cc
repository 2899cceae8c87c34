#include "tracking/stream_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tracking {

StreamWriter::StreamWriter(StagedFile& staged) : staged_(staged) {
  for (Buffer& b : buffers_) {
    b.data.reset(static_cast<char*>(std::aligned_alloc(kAlignment, kBufferBytes)));
    if (b.data == nullptr) return;  // plain writes from the caller's thread
  }
  flags_ = ::fcntl(staged_.fd(), F_GETFL);
  // A file system without direct I/O refuses the flag: then the page cache
  // it is, as before.
  direct_ = flags_ != -1 && ::fcntl(staged_.fd(), F_SETFL, flags_ | O_DIRECT) == 0;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  } catch (const std::system_error&) {
    StopDirect();  // no thread: plain writes from the caller's thread
    return;
  }
  current_ = &buffers_[0];
  free_.push_back(&buffers_[1]);
}

StreamWriter::~StreamWriter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  StopDirect();
}

void StreamWriter::StopDirect() {
  if (!direct_) return;
  direct_ = false;
  // Failing to clear the flag leaves later reads of the file (a hash check
  // over it) to fail loudly on unaligned buffers rather than read wrong
  // data, so there is nothing better to do here.
  (void)::fcntl(staged_.fd(), F_SETFL, flags_);
}

core::Result<void> StreamWriter::Append(std::string_view data) {
  if (current_ == nullptr) {
    auto w = staged_.Write(data, size_);
    if (w) size_ += static_cast<int64_t>(data.size());
    return w;
  }
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kBufferBytes - current_->fill);
    std::memcpy(current_->data.get() + current_->fill, data.data(), n);
    current_->fill += n;
    size_ += static_cast<int64_t>(n);
    data.remove_prefix(n);
    if (current_->fill == kBufferBytes) {
      if (auto s = Submit(); !s) return s;
    }
  }
  return {};
}

core::Result<void> StreamWriter::Submit() {
  std::unique_lock lock(mu_);
  full_.push_back(current_);
  cv_.notify_all();
  // The writer thread always gets through its queue (it stops only when
  // *this goes), so this wait ends.
  cv_.wait(lock, [this] { return !free_.empty(); });
  current_ = free_.back();
  free_.pop_back();
  current_->offset = size_;
  current_->fill = 0;
  return error_;
}

core::Result<void> StreamWriter::Finish() {
  if (current_ == nullptr) return {};
  if (current_->fill > 0) {
    if (auto s = Submit(); !s) return s;
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return full_.empty() && !busy_; });
  }
  thread_.request_stop();
  thread_.join();
  StopDirect();
  current_ = nullptr;  // anything after this is a plain write
  std::lock_guard lock(mu_);
  return error_;
}

void StreamWriter::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [this] { return !full_.empty(); })) {
    Buffer* b = full_.front();
    full_.pop_front();
    busy_ = true;
    const bool failed = !error_;
    lock.unlock();
    // After a failure the rest is only handed back: the caller stops at
    // the error.
    core::Result<void> w = failed ? core::Result<void>{} : Write(*b);
    lock.lock();
    if (!w && error_) error_ = std::move(w);
    busy_ = false;
    free_.push_back(b);
    cv_.notify_all();
  }
}

core::Result<void> StreamWriter::Write(const Buffer& b) {
  // The tail is rarely a whole number of blocks; a direct write would refuse it.
  if (b.fill % kAlignment != 0) StopDirect();
  const std::string_view chunk(b.data.get(), b.fill);
  auto w = staged_.Write(chunk, b.offset);
  if (!w && direct_) {
    // Some file systems take the flag but not the write (or want another
    // alignment): write this and the rest through the page cache. A real
    // fault fails again below, with its own error.
    StopDirect();
    w = staged_.Write(chunk, b.offset);
  }
  return w;
}

}  // namespace tracking
