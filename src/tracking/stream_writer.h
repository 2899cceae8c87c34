// Writes a file that arrives in order, in pieces of any size, into a staged
// file through large aligned writes that bypass the page cache where the
// file system allows it.
//
// Why: a new file of a gigabyte written through the page cache makes the
// kernel find a gigabyte of fresh pages, fill them and write them back
// later. On virtual machines whose host takes freed guest memory back,
// finding those pages cost more system time than the whole network
// transfer (about 3 s per GiB, measured). Written directly from one reused
// buffer, the data goes to the device and the page cache keeps what is
// read. Content still passes through StagedFile::Write, so its bounds
// checks, running hash and bookkeeping are unchanged.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "tracking/staged.h"

namespace tracking {

class StreamWriter {
 public:
  // Bytes gathered before one write: large enough that the device sees few
  // requests, small enough to hold per download.
  static constexpr size_t kBufferBytes = size_t{4} << 20;
  // Offsets, lengths and memory of direct writes are multiples of this; it
  // covers every logical block size in use (512 and 4096 bytes).
  static constexpr size_t kAlignment = 4096;

  // `staged` must be new and written by nothing else until Finish; it must
  // outlive *this.
  explicit StreamWriter(StagedFile& staged);
  ~StreamWriter();  // leaves the descriptor as it found it
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Appends `data` at the running offset.
  core::Result<void> Append(std::string_view data);
  // Writes what is still gathered. REQUIRES: called once, after the last
  // Append, before the staged file is verified.
  core::Result<void> Finish();

  // Bytes appended so far.
  int64_t size() const { return offset_ + static_cast<int64_t>(fill_); }
  // Whether writes bypass the page cache (false once a direct write failed).
  bool direct() const { return direct_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  core::Result<void> Flush();
  void StopDirect();

  StagedFile& staged_;
  std::unique_ptr<char, Free> buf_;
  size_t fill_ = 0;
  int64_t offset_ = 0;  // file offset of buf_[0]
  int flags_ = -1;      // the descriptor's status flags before us; -1: unknown
  bool direct_ = false;
};

}  // namespace tracking
