#include "tracking/stream_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace tracking {

StreamWriter::StreamWriter(StagedFile& staged) : staged_(staged) {
  buf_.reset(static_cast<char*>(std::aligned_alloc(kAlignment, kBufferBytes)));
  flags_ = ::fcntl(staged_.fd(), F_GETFL);
  // A file system without direct I/O refuses the flag: then the page cache
  // it is, as before.
  direct_ = buf_ != nullptr && flags_ != -1 &&
            ::fcntl(staged_.fd(), F_SETFL, flags_ | O_DIRECT) == 0;
}

StreamWriter::~StreamWriter() { StopDirect(); }

void StreamWriter::StopDirect() {
  if (!direct_) return;
  direct_ = false;
  // Failing to clear the flag leaves later reads of the file (a hash check
  // over it) to fail loudly on unaligned buffers rather than read wrong
  // data, so there is nothing better to do here.
  (void)::fcntl(staged_.fd(), F_SETFL, flags_);
}

core::Result<void> StreamWriter::Append(std::string_view data) {
  if (buf_ == nullptr) {
    auto w = staged_.Write(data, offset_);
    if (w) offset_ += static_cast<int64_t>(data.size());
    return w;
  }
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kBufferBytes - fill_);
    std::memcpy(buf_.get() + fill_, data.data(), n);
    fill_ += n;
    data.remove_prefix(n);
    if (fill_ == kBufferBytes) {
      if (auto w = Flush(); !w) return w;
    }
  }
  return {};
}

core::Result<void> StreamWriter::Finish() {
  // The tail is rarely a whole number of blocks; a direct write would refuse it.
  if (fill_ % kAlignment != 0) StopDirect();
  auto w = Flush();
  StopDirect();
  return w;
}

core::Result<void> StreamWriter::Flush() {
  if (fill_ == 0) return {};
  const std::string_view chunk(buf_.get(), fill_);
  auto w = staged_.Write(chunk, offset_);
  if (!w && direct_) {
    // Some file systems take the flag but not the write (or want another
    // alignment): write this and the rest through the page cache. A real
    // fault fails again below, with its own error.
    StopDirect();
    w = staged_.Write(chunk, offset_);
  }
  if (!w) return w;
  offset_ += static_cast<int64_t>(fill_);
  fill_ = 0;
  return {};
}

}  // namespace tracking
