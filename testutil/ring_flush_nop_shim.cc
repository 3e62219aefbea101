// SPDX-License-Identifier: Apache-2.0

// A library that the crash tests preload into a dynamically linked command
// to see them fail without the flushes that go through io_uring: each fsync
// queued in a ring becomes a request that does nothing and succeeds, as
// strace's inject=fsync:retval=0 does for the fsyncs it sees. strace cannot
// reach into a ring, whose requests the kernel reads from memory.

#include <dlfcn.h>
#include <liburing.h>

namespace {

// Turns each fsync queued in the ring, and not yet handed to the kernel,
// into a no-op.
void DropQueuedFlushes(io_uring* ring) {
  for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
    io_uring_sqe& sqe = ring->sq.sqes[i & ring->sq.ring_mask];
    if (sqe.opcode == IORING_OP_FSYNC) sqe.opcode = IORING_OP_NOP;
  }
}

template <typename Function>
Function Next(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int io_uring_submit(io_uring* ring) {
  static const auto next = Next<int (*)(io_uring*)>("io_uring_submit");
  DropQueuedFlushes(ring);
  return next(ring);
}

extern "C" int io_uring_submit_and_wait(io_uring* ring, unsigned wait_nr) {
  static const auto next =
      Next<int (*)(io_uring*, unsigned)>("io_uring_submit_and_wait");
  DropQueuedFlushes(ring);
  return next(ring, wait_nr);
}
