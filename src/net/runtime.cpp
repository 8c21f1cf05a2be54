#include "net/runtime.hpp"
#include "net/fork.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace marlune::net {

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Io: return "io";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Decompress: return "decompress";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Internal: return "internal";
  }
  return "unknown";
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// One context and its bookkeeping, on a cache line of its own: the load
// counter is written by the loop thread and by the worker.
struct alignas(64) Runtime::Slot {
  asio::io_context* context = nullptr;
  WorkGuard* work_guard = nullptr;  // keeps run() from returning while no work is queued
  std::atomic<std::int64_t> load{0};
};

struct RuntimeAccess {
  static Runtime* create(int pid, std::uint64_t generation) {
    return new Runtime(pid, generation, default_context_count());
  }
  static int pid(const Runtime& r) { return r.pid_; }
  static void abandon(Runtime* r, Runtime*& list) {
    r->next_abandoned_ = list;
    list = r;
  }
};

namespace {

std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<int> g_pid{0};                 // this process, as last recorded (updated in a forked child)
std::atomic<std::uint64_t> g_generation{0};
std::atomic_flag g_creating = ATOMIC_FLAG_INIT;
std::atomic<bool> g_fork_handler_installed{false};
std::atomic<std::uint64_t> g_fork_epoch{0};
Runtime* g_abandoned = nullptr;  // only touched while creating, or in the single-threaded child

// Which context the calling thread serves, and of which run time.
struct WorkerIdentity {
  const Runtime* runtime = nullptr;
  std::size_t index = 0;
};
thread_local WorkerIdentity t_worker;

constexpr std::size_t kMaxContexts = 64;

// Runs in the child right after fork(), when only the forking thread exists:
// nothing here may allocate or lock.
void forget_runtime_in_child() {
  if (Runtime* old = g_runtime.exchange(nullptr, std::memory_order_relaxed)) {
    RuntimeAccess::abandon(old, g_abandoned);
  }
  g_creating.clear();
  g_fork_epoch.fetch_add(1, std::memory_order_relaxed);
  g_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
}

class CreationLock {
 public:
  CreationLock() {
    while (g_creating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~CreationLock() { g_creating.clear(std::memory_order_release); }
};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Serves the context. With a spin time, a worker that runs out of handlers
// while its context carries at most one call keeps polling (the queue and,
// without blocking, its sockets) for that long before it sleeps in the
// reactor. A lone caller's next call, and the answer to the request just
// sent, then usually find the worker awake: a sleeping one must be woken by a
// system call on the caller's side and adds the wake-up's latency to the
// call. With more calls on the context, the gaps between handlers are spent
// waiting for the server, and polling through them only burns CPU. The spin
// ends as soon as nothing came for the whole span, so an idle process burns
// nothing.
void serve(asio::io_context& context, const std::atomic<std::int64_t>& load, std::chrono::microseconds spin) {
  if (spin.count() == 0) {
    context.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kMostCallsToSpinFor = 1;
  while (!context.stopped()) {
    if (context.run_one() == 0) return;  // blocks until a handler has run
    auto last_work = Clock::now();
    for (unsigned idle_polls = 0;;) {
      if (context.poll() > 0) {
        last_work = Clock::now();
        idle_polls = 0;
        continue;
      }
      if (context.stopped()) return;
      if (load.load(std::memory_order_relaxed) > kMostCallsToSpinFor) break;
      // The clock is read every few polls: each poll already costs a system call.
      if (++idle_polls % 4 == 0 && Clock::now() - last_work >= spin) break;
      cpu_relax();
    }
  }
}

void worker_loop(const Runtime* owner, std::size_t index, asio::io_context* context,
                 const std::atomic<std::int64_t>* load, std::chrono::microseconds spin) {
  ::pthread_setname_np(::pthread_self(), "marlune-net");
  t_worker = {owner, index};
  for (;;) {
    try {
      serve(*context, *load, spin);
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): swallowing that aborts
    } catch (...) {
      // A handler threw: the worker keeps serving instead of taking the process down.
    }
  }
}

// Workers block asynchronous signals so that they keep reaching the thread the
// embedding program expects (Python handles them on its main thread); faults
// stay deliverable so a crash is still reported where it happens.
class SignalMaskForWorkers {
 public:
  SignalMaskForWorkers() {
    sigset_t all;
    ::sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) ::sigdelset(&all, fault);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalMaskForWorkers() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

Runtime& create_runtime() {
  CreationLock lock;
  const int pid = static_cast<int>(::getpid());
  Runtime* current = g_runtime.load(std::memory_order_acquire);
  if (current != nullptr) {
    if (RuntimeAccess::pid(*current) == pid) return *current;
    // Forked without our handler having run (a raw clone): abandon it all the same.
    g_runtime.store(nullptr, std::memory_order_relaxed);
    g_fork_epoch.fetch_add(1, std::memory_order_relaxed);
    RuntimeAccess::abandon(current, g_abandoned);
  }
  if (!g_fork_handler_installed.exchange(true)) {
    ::pthread_atfork(nullptr, nullptr, &forget_runtime_in_child);
  }
  g_pid.store(pid, std::memory_order_relaxed);
  Runtime* created = RuntimeAccess::create(pid, g_generation.fetch_add(1) + 1);
  g_runtime.store(created, std::memory_order_release);
  return *created;
}

}  // namespace

namespace {

// The CPUs this process may run on (a taskset or a container's limit), which
// can be far fewer than the machine has.
std::size_t usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t default_context_count() noexcept {
  if (const char* text = std::getenv("MARLUNE_RUNTIME_THREADS"); text != nullptr) {
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && at == end && value >= 1 && value <= kMaxContexts) return value;
  }
  return std::clamp<std::size_t>(usable_cpus(), 1, 4);
}

namespace {
constexpr unsigned kMaxWorkerSpinMicros = 1000;
constexpr std::chrono::microseconds kDefaultWorkerSpin{100};
}  // namespace

std::chrono::microseconds worker_spin() noexcept {
  if (const char* text = std::getenv("MARLUNE_WORKER_SPIN_US"); text != nullptr) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && at == end && value <= kMaxWorkerSpinMicros) return std::chrono::microseconds(value);
  }
  return kDefaultWorkerSpin;
}

Runtime::Runtime(int pid, std::uint64_t generation, std::size_t count)
    : slots_(new Slot[count]), count_(count), pid_(pid), generation_(generation) {
  SignalMaskForWorkers mask;
  for (std::size_t i = 0; i < count_; ++i) {
    // Concurrency hint 1: the worker runs the reactor itself and handlers it
    // posts to its own context skip the shared queue's lock.
    slots_[i].context = new asio::io_context(1);
    slots_[i].work_guard = new WorkGuard(slots_[i].context->get_executor());
  }
  const auto spin = worker_spin();
  for (std::size_t i = 0; i < count_; ++i) {
    try {
      std::thread(worker_loop, this, i, slots_[i].context, &slots_[i].load, spin).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Fewer workers than hoped still make a working run time: the contexts
      // without one are never chosen.
      break;
    }
  }
}

asio::io_context& Runtime::context(std::size_t index) noexcept { return *slots_[index].context; }

asio::any_io_executor Runtime::executor(std::size_t index) const noexcept {
  return slots_[index].context->get_executor();
}

Placement Runtime::place() {
  // Only contexts with a worker; a plain scan, as N is small.
  std::size_t best = 0;
  std::int64_t lowest = slots_[0].load.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < threads_ && lowest > 0; ++i) {
    const std::int64_t load = slots_[i].load.load(std::memory_order_relaxed);
    if (load < lowest) {
      lowest = load;
      best = i;
    }
  }
  slots_[best].load.fetch_add(1, std::memory_order_relaxed);
  return Placement(this, best);
}

std::optional<std::size_t> Runtime::current_index() const noexcept {
  if (t_worker.runtime != this) return std::nullopt;
  return t_worker.index;
}

asio::any_io_executor Runtime::executor() noexcept {
  if (auto own = current_index()) return executor(*own);
  std::size_t best = 0;
  for (std::size_t i = 1; i < threads_; ++i) {
    if (slots_[i].load.load(std::memory_order_relaxed) < slots_[best].load.load(std::memory_order_relaxed)) best = i;
  }
  return executor(best);
}

std::int64_t Runtime::load(std::size_t index) const noexcept {
  return slots_[index].load.load(std::memory_order_relaxed);
}

Placement& Placement::operator=(Placement&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::exchange(other.runtime_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

void Placement::release() noexcept {
  if (runtime_ == nullptr) return;
  runtime_->slots_[index_].load.fetch_sub(1, std::memory_order_relaxed);
  runtime_ = nullptr;
}

Placement Placement::again() const noexcept {
  if (runtime_ == nullptr) return {};
  runtime_->slots_[index_].load.fetch_add(1, std::memory_order_relaxed);
  return Placement(runtime_, index_);
}

asio::any_io_executor Placement::executor() const { return runtime_->executor(index_); }

asio::io_context& Placement::context() const { return runtime_->context(index_); }

std::uint64_t fork_epoch() noexcept { return g_fork_epoch.load(std::memory_order_relaxed); }

Runtime& runtime() {
  Runtime* current = g_runtime.load(std::memory_order_acquire);
  if (current != nullptr && RuntimeAccess::pid(*current) == g_pid.load(std::memory_order_relaxed)) [[likely]] {
    return *current;
  }
  return create_runtime();
}

namespace detail {

struct SpawnState {
  explicit SpawnState(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // only touched on `executor`'s one thread
};

Error error_from_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return Error{ErrorKind::Cancelled, "operation cancelled"};
    return Error{ErrorKind::Internal, e.what()};
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::Internal, "out of memory"};
  } catch (const std::exception& e) {
    return Error{ErrorKind::Internal, e.what()};
  } catch (...) {
    return Error{ErrorKind::Internal, "unknown exception"};
  }
}

}  // namespace detail

CancelHandle spawn_placed(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto state = std::make_shared<detail::SpawnState>(std::move(executor));
  asio::co_spawn(state->executor, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return CancelHandle(std::move(state));
}

void CancelHandle::cancel() const noexcept {
  if (!state_) return;
  try {
    asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  } catch (...) {
    // Posting only fails when memory is exhausted; the body then simply runs on.
  }
}

asio::awaitable<Result<void>> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Cancelled, "sleep cancelled");
  co_return Result<void>{};
}

}  // namespace marlune::net
