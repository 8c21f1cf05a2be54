// Which process an object's locks belong to, across fork().
#pragma once

#include <cstdint>

namespace marlune::net {

// Advanced in a forked child of a process whose run time existed. State that
// the run time's coroutines lock (an asynchronous lock's waiting room) is
// only safe in the process whose epoch it was made in: a parent's worker may
// have held it at the fork, and nothing in the child will ever release it.
// State made before the run time existed was never locked by a worker, so an
// epoch left unchanged by a fork without one is right.
std::uint64_t fork_epoch() noexcept;

}  // namespace marlune::net
