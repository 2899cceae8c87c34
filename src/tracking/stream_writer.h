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
// Thread safety: one caller thread at a time; the writer owns one thread of
// its own for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tracking/staged.h"

namespace tracking {

class StreamWriter {
 public:
  // Bytes gathered before one write: large enough that the device sees few
  // requests, small enough to hold two per download (4 MiB buffers
  // measured no faster).
  static constexpr size_t kBufferBytes = size_t{1} << 20;
  // Offsets, lengths and memory of direct writes are multiples of this; it
  // covers every logical block size in use (512 and 4096 bytes).
  static constexpr size_t kAlignment = 4096;

  // `staged` must be new and written by nothing else until Finish; it must
  // outlive *this.
  explicit StreamWriter(StagedFile& staged);
  // Writes what was handed to the writer thread (at most two buffers), drops
  // the rest, and leaves the descriptor as it found it.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Appends `data` at the running offset. A full buffer is hashed and
  // written on the writer's own thread while the caller goes on receiving;
  // an error of an earlier write is returned by the next call.
  core::Result<void> Append(std::string_view data);
  // Writes what is still gathered and waits for every write. REQUIRES:
  // called once, after the last Append, before the staged file is verified.
  core::Result<void> Finish();

  // Bytes appended so far.
  int64_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  struct Buffer {
    std::unique_ptr<char, Free> data;
    size_t fill = 0;
    int64_t offset = 0;  // file offset of data[0]
  };
  // Hands `current_` to the writer thread and takes a free buffer.
  core::Result<void> Submit();
  void Run(std::stop_token stop);  // the writer thread
  core::Result<void> Write(const Buffer& b);  // on the writer thread only
  void StopDirect();

  StagedFile& staged_;
  int flags_ = -1;  // the descriptor's status flags before us; -1: unknown
  // Set before the thread starts; then the writer thread's (or, once it is
  // joined, the caller's).
  bool direct_ = false;
  Buffer buffers_[2];
  Buffer* current_ = nullptr;  // filled by the caller; null: no buffers, plain writes
  int64_t size_ = 0;

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_:
  std::vector<Buffer*> free_;
  std::deque<Buffer*> full_;
  bool busy_ = false;  // the writer thread holds a buffer
  core::Result<void> error_;

  std::jthread thread_;  // declared last: joined before the buffers go
};

}  // namespace tracking
