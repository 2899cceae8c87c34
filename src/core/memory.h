// Process-wide allocator settings for a program that streams files.
#pragma once

namespace core {

// Every transfer allocates and frees buffers of 128 KiB and more many times
// a second on several threads. With the allocator's defaults those sizes sit
// at its mmap/trim boundaries, so each one went back to the kernel on free
// and came back as fresh zeroed pages on the next allocation: page faults
// and page clearing were a third of a sync's CPU. This keeps freed memory
// for reuse (up to a bounded amount per arena, in few arenas). Call once,
// first thing in main, before any thread starts.
void KeepFreedMemoryForReuse();

}  // namespace core
