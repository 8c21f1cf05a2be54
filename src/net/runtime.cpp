#include "net/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include <boost/asio/strand.hpp>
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

struct RuntimeAccess {
  static Runtime* create(int pid, std::uint64_t generation) { return new Runtime(pid, generation); }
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
Runtime* g_abandoned = nullptr;  // only touched while creating, or in the single-threaded child

// Runs in the child right after fork(), when only the forking thread exists:
// nothing here may allocate or lock.
void forget_runtime_in_child() {
  if (Runtime* old = g_runtime.exchange(nullptr, std::memory_order_relaxed)) {
    RuntimeAccess::abandon(old, g_abandoned);
  }
  g_creating.clear();
  g_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed);
}

class CreationLock {
 public:
  CreationLock() {
    while (g_creating.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~CreationLock() { g_creating.clear(std::memory_order_release); }
};

void worker_loop(asio::io_context* context) {
  ::pthread_setname_np(::pthread_self(), "marlune-net");
  for (;;) {
    try {
      context->run();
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

Runtime::Runtime(int pid, std::uint64_t generation) : pid_(pid), generation_(generation) {
  const std::size_t wanted = std::max(1u, std::thread::hardware_concurrency());
  context_ = new asio::io_context(static_cast<int>(wanted));
  work_guard_ = new WorkGuard(context_->get_executor());
  SignalMaskForWorkers mask;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      std::thread(worker_loop, context_).detach();
      ++threads_;
    } catch (const std::system_error&) {
      break;  // fewer workers than hoped still make a working run time
    }
  }
}

asio::any_io_executor Runtime::executor() const noexcept { return context_->get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(*context_); }

Runtime& runtime() {
  Runtime* current = g_runtime.load(std::memory_order_acquire);
  if (current != nullptr && RuntimeAccess::pid(*current) == g_pid.load(std::memory_order_relaxed)) [[likely]] {
    return *current;
  }
  return create_runtime();
}

namespace detail {

struct SpawnState {
  explicit SpawnState(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // only touched on `strand`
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

CancelHandle spawn_on_strand(asio::awaitable<void> body) {
  auto state = std::make_shared<detail::SpawnState>(runtime().make_strand());
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return CancelHandle(std::move(state));
}

void CancelHandle::cancel() const noexcept {
  if (!state_) return;
  try {
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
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
