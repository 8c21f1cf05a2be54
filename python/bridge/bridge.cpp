// The one file of the module that includes the run time (and so Asio).
//
// Delivery. A call creates a future on the caller's running loop and a
// PendingCall that holds the future, a copy of the caller's context, the
// body's launch (with its cancel handle) and, later, its outcome. The body runs on a worker;
// when it finishes, the worker stores the outcome in the PendingCall and
// pushes it onto the loop's completion queue (a lock-free stack). Only the
// push that finds the queue empty writes to the loop's eventfd, so a burst of
// completions costs one wake-up. The loop watches the eventfd with
// add_reader; its reader drains the whole queue in one go and, on the loop
// thread, turns each outcome into a Python object and completes the future.
//
// Launching. The loop thread places each call on one context of the run time
// (the least busy) and the call stays there to its end. It does not post each
// body itself: waking a worker costs a system call of several microseconds,
// which would dominate a call. Bodies go onto their context's launch stack
// instead; only the push that finds it empty posts a launcher, which starts,
// on that context's worker, every body queued there by then. A body thus
// starts at once, while a burst of calls costs the loop thread one wake-up
// per context it reaches, and a body never hops from the launcher's thread
// to another.
//
// Ownership. The PendingCall is also the future's done callback, which is how
// a cancelled future reaches the body's cancel handle (through the Launch, the
// control block shared with the launcher, since the body may not have been
// started yet when the future is cancelled). The worker holds one
// reference to it, handed back through the queue, so a worker never has to
// release a Python object; the reader drops it with the GIL held.
//
// Loops that close. A queue is kept per event loop in a registry (GIL held).
// When a new loop registers, loops that have closed since are retired: their
// queued calls are dropped quietly. Calls still running then finish into the
// retired queue, which, once the last of them is done, hands what it holds to
// an orphan list that the next bridge activity releases with the GIL.
#include "bridge/bridge.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime.hpp"
#include "py/types.hpp"

namespace marlune::python {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

PyObject* Outcome::produce() {
  return std::visit(Overloaded{
                        [](None&) -> PyObject* { Py_RETURN_NONE; },
                        [](Make& make) -> PyObject* { return make(); },
                        [](ErrorValue& error) -> PyObject* {
                          error.raise();
                          return nullptr;
                        },
                    },
                    v_);
}

namespace {

using py::Ref;

std::atomic<std::int64_t> g_running_bodies{0};
std::atomic<std::int64_t> g_pending_calls{0};
// Advanced in every forked child: tells the calls of this process from those
// it inherited, whose bodies live in a parent's run time.
std::atomic<std::uint32_t> g_fork_epoch{0};

class LoopQueue;

// A body on its way to the run time, and afterwards the handle that cancels it.
struct Launch {
  enum State : std::uint8_t { Waiting, Launched, CancelledEarly };

  std::optional<Body> body;
  PyObject* call = nullptr;  // the worker's reference to the PendingCall
  std::shared_ptr<LoopQueue> queue;
  std::atomic<std::uint8_t> state{Waiting};
  net::Placement placement;  // the context the body runs on, chosen by the loop thread
  net::CancelHandle handle;  // written by the launcher before `state` becomes Launched
  Launch* next = nullptr;
  std::shared_ptr<Launch> self;  // the launch stack's ownership, taken back by the launcher
  std::uint32_t epoch = g_fork_epoch.load(std::memory_order_relaxed);

  // Loop thread, when the future is cancelled.
  void cancel() noexcept {
    // An inherited call: its body is in the parent's run time, which this
    // process must not touch (a worker of the parent may have held its locks
    // at the fork, and they stay held here for good).
    if (epoch != g_fork_epoch.load(std::memory_order_relaxed)) return;
    std::uint8_t expected = Waiting;
    if (!state.compare_exchange_strong(expected, CancelledEarly, std::memory_order_acq_rel) && expected == Launched)
      handle.cancel();
  }
};

struct PendingCall {
  PyObject* future = nullptr;   // strong
  PyObject* context = nullptr;  // strong
  std::shared_ptr<Launch> launch;
  std::optional<net::Result<Outcome>> outcome;  // written by the worker before the push
  PyObject* next = nullptr;                     // link in a completion queue or the orphan list

  PendingCall() noexcept { g_pending_calls.fetch_add(1, std::memory_order_relaxed); }
  PendingCall(PendingCall&& other) noexcept
      : future(std::exchange(other.future, nullptr)),
        context(std::exchange(other.context, nullptr)),
        launch(std::move(other.launch)),
        outcome(std::move(other.outcome)) {
    g_pending_calls.fetch_add(1, std::memory_order_relaxed);
  }
  PendingCall& operator=(PendingCall&&) = delete;
  // Runs in tp_dealloc, so with the GIL held. Releasing the future can run
  // Python code (its finaliser reports an exception nobody retrieved).
  ~PendingCall() noexcept(false) {
    Py_XDECREF(future);
    Py_XDECREF(context);
    g_pending_calls.fetch_sub(1, std::memory_order_relaxed);
  }

  // Breaks the cycle future -> callback -> future of a call that will never be completed.
  void detach() {
    Py_CLEAR(future);
    Py_CLEAR(context);
    outcome.reset();
  }
};

PendingCall& pending(PyObject* call) noexcept { return py::payload<PendingCall>(call); }

// A lock-free stack of PendingCall objects linked through `next`.
class CallStack {
 public:
  // Returns true when the stack was empty before.
  bool push(PyObject* call) noexcept {
    PyObject* old = head_.load(std::memory_order_relaxed);
    do {
      pending(call).next = old;
    } while (!head_.compare_exchange_weak(old, call, std::memory_order_release, std::memory_order_relaxed));
    return old == nullptr;
  }

  // Everything pushed so far, oldest first.
  PyObject* take_all() noexcept {
    PyObject* newest_first = head_.exchange(nullptr, std::memory_order_acquire);
    PyObject* oldest_first = nullptr;
    while (newest_first != nullptr) {
      PyObject* next = pending(newest_first).next;
      pending(newest_first).next = oldest_first;
      oldest_first = newest_first;
      newest_first = next;
    }
    return oldest_first;
  }

  bool empty() const noexcept { return head_.load(std::memory_order_relaxed) == nullptr; }

 private:
  std::atomic<PyObject*> head_{nullptr};
};

// Calls of retired loops, released by the next thread in the bridge with the GIL.
CallStack g_orphans;

void release_orphans() {
  if (g_orphans.empty()) return;
  PyObject* call = g_orphans.take_all();
  while (call != nullptr) {
    PyObject* next = std::exchange(pending(call).next, nullptr);
    pending(call).detach();
    Py_DECREF(call);
    call = next;
  }
}

class LoopQueue {
 public:
  LoopQueue(int read_fd, int write_fd) noexcept : read_fd_(read_fd), write_fd_(write_fd) {}
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Runs wherever the last in-flight call lets go of the queue, possibly on a
  // worker: it touches no Python object.
  ~LoopQueue() {
    for (PyObject* list : {std::exchange(held_, nullptr), calls_.take_all()}) {
      PyObject* call = list;
      while (call != nullptr) {
        PyObject* next = std::exchange(pending(call).next, nullptr);
        g_orphans.push(call);
        call = next;
      }
    }
    ::close(read_fd_);
    if (write_fd_ != read_fd_) ::close(write_fd_);
  }

  static py::Result<std::shared_ptr<LoopQueue>> create() {
#ifdef __linux__
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      return py::raised();
    }
    return std::make_shared<LoopQueue>(fd, fd);
#else
    int fds[2];
    if (::pipe(fds) != 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      return py::raised();
    }
    for (int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return std::make_shared<LoopQueue>(fds[0], fds[1]);
#endif
  }

  int fd() const noexcept { return read_fd_; }

  // Any thread.
  void push(PyObject* call) noexcept {
    if (calls_.push(call)) wake();
  }

  // Loop thread: everything queued, the calls held back by take_some first.
  // The wake-up is consumed before the queue is taken, so a push that lands
  // after the take always finds the queue empty and wakes again.
  PyObject* take_all() noexcept {
    clear_wakeup();
    PyObject* fresh = calls_.take_all();
    if (held_ == nullptr) return fresh;
    PyObject* last = held_;
    while (pending(last).next != nullptr) last = pending(last).next;
    pending(last).next = fresh;
    return std::exchange(held_, nullptr);
  }

  // Loop thread: calls taken but not delivered in this turn of the loop, to
  // come first next turn. The eventfd is made readable again, which brings
  // the reader back once the tasks woken in this turn have run.
  void hold(PyObject* rest) noexcept {
    held_ = rest;  // take_all() left nothing held
    wake();
  }

  PyObject* loop = nullptr;  // strong while registered; GIL held

 private:
  void wake() noexcept {
#ifdef __linux__
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(write_fd_, &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] auto written = ::write(write_fd_, &one, 1);
#endif
  }

  void clear_wakeup() noexcept {
#ifdef __linux__
    std::uint64_t count;  // one read resets an eventfd's counter
    [[maybe_unused]] auto got = ::read(read_fd_, &count, sizeof count);
#else
    char buffer[64];
    while (::read(read_fd_, buffer, sizeof buffer) > 0) {
    }
#endif
  }

  int read_fd_;
  int write_fd_;
  CallStack calls_;
  PyObject* held_ = nullptr;  // taken but not yet delivered; loop thread, GIL held
};

// The registry; heap-allocated and never destroyed, so that nothing in it
// runs at interpreter exit. A forked child starts a new one. GIL held.
std::vector<std::shared_ptr<LoopQueue>>* g_registry = nullptr;

std::vector<std::shared_ptr<LoopQueue>>& registry() {
  if (g_registry == nullptr) g_registry = new std::vector<std::shared_ptr<LoopQueue>>();
  return *g_registry;
}

// Interned names of the asyncio methods called per completion.
struct Names {
  PyObject* done = py::interned("done");
  PyObject* cancelled = py::interned("cancelled");
  PyObject* set_result = py::interned("set_result");
  PyObject* set_exception = py::interned("set_exception");
  PyObject* add_done_callback = py::interned("add_done_callback");
  PyObject* remove_done_callback = py::interned("remove_done_callback");
  PyObject* create_future = py::interned("create_future");
  PyObject* add_reader = py::interned("add_reader");
  PyObject* is_closed = py::interned("is_closed");
};

const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// ---------------------------------------------------------------------------
// The PendingCall class: the future's done callback.

PyObject* on_future_done(PyObject* self, PyObject*, PyObject*) {
  return py::guard([&]() -> PyObject* {
    PendingCall& call = pending(self);
    if (call.future != nullptr) {
      auto cancelled = py::call_method0(call.future, names().cancelled);
      if (!cancelled) return nullptr;
      if (cancelled->get() == Py_True && call.launch) call.launch->cancel();
    }
    Py_RETURN_NONE;
  });
}

py::ClassSpec describe_pending_call() {
  auto spec = py::class_spec<PendingCall>("_marlune_client.PendingCall", "An awaitable call in flight.");
  spec.call = &on_future_done;
  return spec;
}

py::TypeCell g_pending_call_type(&describe_pending_call);

// ---------------------------------------------------------------------------
// Delivery on the loop thread

bool future_done(PyObject* future) {
  auto done = py::call_method0(future, names().done);
  if (!done) {
    PyErr_WriteUnraisable(future);
    return true;  // a future we cannot even ask is left alone
  }
  return done->get() == Py_True;
}

void deliver(PyObject* self) {
  PendingCall& call = pending(self);
  if (call.future == nullptr) return;
  std::optional<net::Result<Outcome>> outcome = std::move(call.outcome);
  call.outcome.reset();
  if (future_done(call.future)) return;  // cancelled: the outcome is dropped here, with the GIL

  PyObject* result = nullptr;
  Ref exception;
  if (!outcome) {
    py::runtime_error("the operation ended without a result");
  } else if (!*outcome) {
    py::runtime_error((*outcome).error().message);
  } else {
    const bool entered = call.context != nullptr && PyContext_Enter(call.context) == 0;
    if (!entered) PyErr_Clear();
    result = py::guard([&] { return (*outcome)->produce(); });
    if (result == nullptr) exception = py::fetch_exception();
    if (entered) PyContext_Exit(call.context);
  }
  if (result == nullptr && !exception) exception = py::fetch_exception();
  outcome.reset();

  // Without our callback the future schedules nothing extra when it completes.
  if (auto removed = py::call_method1(call.future, names().remove_done_callback, self); !removed) PyErr_Clear();

  auto completed = result != nullptr
                       ? py::call_method1(call.future, names().set_result, result)
                       : py::call_method1(call.future, names().set_exception, exception ? exception.get() : Py_None);
  Py_XDECREF(result);
  if (!completed) {
    // Completed by someone else meanwhile (Python code ran during the conversion).
    if (future_done(call.future)) PyErr_Clear();
    else PyErr_WriteUnraisable(call.future);
  }
}

void fail_future(PyObject* self) {
  py::set_error_from_current_exception();
  Ref exception = py::fetch_exception();
  PendingCall& call = pending(self);
  if (call.future == nullptr || !exception || future_done(call.future)) return;
  if (auto set = py::call_method1(call.future, names().set_exception, exception.get()); !set)
    PyErr_WriteUnraisable(call.future);
}

// ---------------------------------------------------------------------------
// The completion reader registered with add_reader.

using QueueHandle = std::shared_ptr<LoopQueue>;

// Time spent building results per turn of the event loop. Past it, the rest
// wait for the next turn, so the tasks woken so far run (and let go of their
// results) first: a burst of large answers is never converted all at once,
// while a burst of small ones still completes in one turn.
constexpr auto kDeliveryTurn = std::chrono::microseconds(500);

PyObject* drain(PyObject* self, PyObject*, PyObject*) {
  return py::guard([&]() -> PyObject* {
    LoopQueue& queue = *py::payload<QueueHandle>(self);
    PyObject* call = queue.take_all();
    const auto turn_ends = std::chrono::steady_clock::now() + kDeliveryTurn;
    while (call != nullptr) {
      PyObject* next = std::exchange(pending(call).next, nullptr);
      try {
        deliver(call);
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended at interpreter exit
      } catch (...) {
        fail_future(call);  // out of memory while delivering: the caller still gets an answer
      }
      Py_DECREF(call);  // the reference the worker handed back
      call = next;
      if (call != nullptr && std::chrono::steady_clock::now() >= turn_ends) {
        queue.hold(call);
        break;
      }
    }
    release_orphans();
    py::release_pending();
    Py_RETURN_NONE;
  });
}

py::ClassSpec describe_reader() {
  auto spec = py::class_spec<QueueHandle>("_marlune_client.CompletionReader", "Completes the futures of one event loop.");
  spec.call = &drain;
  return spec;
}

py::TypeCell g_reader_type(&describe_reader);

// ---------------------------------------------------------------------------
// Registry

void retire(LoopQueue& queue) {
  PyObject* call = queue.take_all();
  while (call != nullptr) {
    PyObject* next = std::exchange(pending(call).next, nullptr);
    pending(call).detach();
    Py_DECREF(call);
    call = next;
  }
  Py_CLEAR(queue.loop);
}

// Loops closed since the last look lose their queues (and pending results).
void retire_closed_loops() {
  auto& queues = registry();
  // is_closed() is Python code: work on a snapshot, another thread may register meanwhile.
  std::vector<QueueHandle> snapshot = queues;
  for (auto& queue : snapshot) {
    if (queue->loop == nullptr) continue;
    auto closed = py::call_method0(queue->loop, names().is_closed);
    if (!closed) {
      PyErr_Clear();
      continue;
    }
    if (closed->get() != Py_True) continue;
    std::erase(queues, queue);
    retire(*queue);
  }
}

py::Result<QueueHandle> queue_for(PyObject* loop) {
  for (auto& queue : registry())
    if (queue->loop == loop) return queue;

  retire_closed_loops();
  auto reader_type = g_reader_type.get();
  if (!reader_type) return py::raised();
  auto queue = LoopQueue::create();
  if (!queue) return py::raised();
  auto reader = py::make_instance<QueueHandle>(*reader_type, *queue);
  if (!reader) return py::raised();
  auto fd = Ref::checked(PyLong_FromLong((*queue)->fd()));
  if (!fd) return py::raised();
  PyObject* call_args[] = {loop, fd->get(), reader->get()};
  auto added = Ref::checked(PyObject_VectorcallMethod(names().add_reader, call_args, 3, nullptr));
  if (!added) return py::raised();
  // add_reader ran Python code: the same loop cannot have registered meanwhile,
  // since only its own thread asks for it.
  Py_INCREF(loop);
  (*queue)->loop = loop;
  registry().push_back(*queue);
  return *queue;
}

py::Result<Ref> running_loop() {
  static PyObject* get_running_loop = nullptr;
  if (get_running_loop == nullptr) {
    auto asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    if (!asyncio) return py::raised();
    PyObject* function = PyObject_GetAttrString(asyncio->get(), "get_running_loop");
    if (function == nullptr) return py::raised();
    if (get_running_loop == nullptr) get_running_loop = function;
    else Py_DECREF(function);
  }
  return Ref::checked(PyObject_CallNoArgs(get_running_loop));
}

// The stock event loops' create_future() is Python code that only makes
// asyncio.Future(loop=loop): a Python frame on every call, the largest single
// part of what starting a call cost the loop thread. The future is made
// directly while the loop's create_future is still that method; a loop with
// one of its own (uvloop, a subclass, an instance patched by a test) is asked.
py::Result<Ref> new_future(PyObject* loop) {
  struct Stock {
    PyObject* create_future = nullptr;  // BaseEventLoop.create_future, a plain function
    PyObject* future_type = nullptr;    // asyncio.Future
    PyObject* loop_keyword = nullptr;   // ("loop",)
  };
  static Stock stock;
  if (stock.loop_keyword == nullptr) {
    auto base_events = Ref::checked(PyImport_ImportModule("asyncio.base_events"));
    if (!base_events) return py::raised();
    auto base_loop = Ref::checked(PyObject_GetAttrString(base_events->get(), "BaseEventLoop"));
    if (!base_loop) return py::raised();
    auto method = Ref::checked(PyObject_GetAttr(base_loop->get(), names().create_future));
    if (!method) return py::raised();
    auto asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    if (!asyncio) return py::raised();
    auto future_type = Ref::checked(PyObject_GetAttrString(asyncio->get(), "Future"));
    if (!future_type) return py::raised();
    auto keyword = Ref::checked(Py_BuildValue("(O)", py::interned("loop")));
    if (!keyword) return py::raised();
    stock.create_future = method->release();
    stock.future_type = future_type->release();
    stock.loop_keyword = keyword->release();
  }
  auto bound = Ref::checked(PyObject_GetAttr(loop, names().create_future));
  if (!bound) return py::raised();
  if (!PyMethod_Check(bound->get()) || PyMethod_GET_FUNCTION(bound->get()) != stock.create_future)
    return Ref::checked(PyObject_CallNoArgs(bound->get()));
  PyObject* args[] = {loop};
  return Ref::checked(PyObject_Vectorcall(stock.future_type, args, 0, stock.loop_keyword));
}

// ---------------------------------------------------------------------------
// Launching on the run time

// Reports a body that ends without running (cancelled before it started, or
// no worker to run it). Any thread.
void finish_unstarted(Launch& launch, net::Error error) noexcept {
  pending(launch.call).outcome.emplace(std::unexpected(std::move(error)));
  g_running_bodies.fetch_sub(1, std::memory_order_relaxed);
  std::shared_ptr<LoopQueue> queue = std::move(launch.queue);
  queue->push(launch.call);
}

// Runs on a worker (or, without workers, on the caller's thread).
void launch_now(Launch& launch) noexcept {
  if (launch.state.load(std::memory_order_acquire) == Launch::CancelledEarly) {
    launch.body.reset();
    finish_unstarted(launch, net::Error{net::ErrorKind::Cancelled, "cancelled before it started"});
    return;
  }
  // The queue moves on with the body: the Launch stays with the PendingCall,
  // which must not keep its own queue alive (a retired queue is freed by its
  // last running body).
  std::shared_ptr<LoopQueue> queue = std::move(launch.queue);
  try {
    launch.handle = net::spawn(std::move(launch.placement), std::move(*launch.body),
                               [queue, call = launch.call](net::Result<Outcome> outcome) mutable noexcept {
                                 pending(call).outcome.emplace(std::move(outcome));
                                 g_running_bodies.fetch_sub(1, std::memory_order_relaxed);
                                 queue->push(call);
                               });
  } catch (...) {
    launch.body.reset();
    launch.queue = std::move(queue);
    finish_unstarted(launch, net::detail::error_from_exception(std::current_exception()));
    return;
  }
  launch.body.reset();
  std::uint8_t expected = Launch::Waiting;
  if (!launch.state.compare_exchange_strong(expected, Launch::Launched, std::memory_order_acq_rel))
    launch.handle.cancel();  // cancelled while it was being started
}

// One launch stack per context of the run time (at most 64, the run time's own bound).
struct alignas(64) LaunchStack {
  std::atomic<Launch*> head{nullptr};
};
constexpr std::size_t kLaunchStacks = 64;
LaunchStack g_launches[kLaunchStacks];

void run_launches(std::size_t index) noexcept {
  Launch* newest_first = g_launches[index].head.exchange(nullptr, std::memory_order_acquire);
  Launch* oldest_first = nullptr;
  while (newest_first != nullptr) {
    Launch* next = std::exchange(newest_first->next, oldest_first);
    oldest_first = newest_first;
    newest_first = next;
  }
  while (oldest_first != nullptr) {
    Launch* next = std::exchange(oldest_first->next, nullptr);
    std::shared_ptr<Launch> owned = std::move(oldest_first->self);
    launch_now(*owned);
    oldest_first = next;
  }
}

// Runs in a forked child right after fork(), when only the forking thread
// exists: nothing here may allocate or lock.
//
// The parent's calls in flight stay behind. Their bodies ran, or were about to
// run, on workers that do not exist here; a launch left on the stack would
// make every later call wait for a launcher that nobody posts. The loop queues
// stay behind too: each one's eventfd is shared with the parent (whose loop
// would take the child's wake-ups), and their loops belong to threads that do
// not exist here. All of it is left allocated and untouched, since releasing
// it would run Python code here. No body runs here, so that count restarts at
// zero; the count of PendingCall objects stays, as those objects exist here
// too. The orphan stack and the references queued for release are kept: they
// are this process's own copies, released with the GIL by the next call as
// they would have been in the parent.
void forget_calls_in_child() {
  g_fork_epoch.fetch_add(1, std::memory_order_relaxed);
  for (auto& stack : g_launches) stack.head.store(nullptr, std::memory_order_relaxed);
  g_running_bodies.store(0, std::memory_order_relaxed);
  g_registry = nullptr;
}

void install_fork_handler() {
  static const bool installed = [] { return ::pthread_atfork(nullptr, nullptr, &forget_calls_in_child) == 0; }();
  (void)installed;
}

void submit(std::shared_ptr<Launch> launch, net::Placement where) noexcept {
  auto& runtime = net::runtime();
  if (runtime.thread_count() == 0) {
    launch_now(*launch);  // net::spawn reports the missing workers as the outcome
    return;
  }
  launch->placement = where ? std::move(where) : runtime.place();
  const std::size_t index = launch->placement.index() % kLaunchStacks;
  LaunchStack& stack = g_launches[index];
  Launch* raw = launch.get();
  raw->self = std::move(launch);
  Launch* old = stack.head.load(std::memory_order_relaxed);
  do {
    raw->next = old;
  } while (!stack.head.compare_exchange_weak(old, raw, std::memory_order_release, std::memory_order_relaxed));
  if (old != nullptr) return;  // a launcher is already on its way to that context
  try {
    boost::asio::post(runtime.executor(index), [index] { run_launches(index); });
  } catch (...) {
    run_launches(index);  // could not queue the launcher: start the bodies from here
  }
}

}  // namespace

PyObject* start(Body body, net::Placement where) {
  release_orphans();
  py::release_pending();

  auto loop = running_loop();
  if (!loop) return nullptr;
  auto call_type = g_pending_call_type.get();
  if (!call_type) return nullptr;
  auto queue = queue_for(loop->get());
  if (!queue) return nullptr;
  auto context = Ref::checked(PyContext_CopyCurrent());
  if (!context) return nullptr;
  auto future = new_future(loop->get());
  if (!future) return nullptr;

  auto call = py::make_instance(*call_type, PendingCall{});
  if (!call) return nullptr;
  PyObject* self = call->get();
  pending(self).future = future->share().release();
  pending(self).context = context->release();
  if (auto added = py::call_method1(future->get(), names().add_done_callback, self); !added) {
    pending(self).detach();
    return nullptr;
  }

  std::shared_ptr<Launch> launch;
  try {
    install_fork_handler();
    net::runtime();  // made on the first call of the process
    launch = std::make_shared<Launch>();
    launch->body.emplace(std::move(body));
  } catch (...) {
    pending(self).detach();
    throw;
  }
  // The worker's reference to the call; it comes back through the queue.
  Py_INCREF(self);
  launch->call = self;
  launch->queue = std::move(*queue);
  pending(self).launch = launch;
  g_running_bodies.fetch_add(1, std::memory_order_relaxed);
  submit(std::move(launch), std::move(where));
  return future->release();
}

PyObject* start_watched(Body body, std::shared_ptr<FutureWatch> watch) {
  PyObject* future = start(std::move(body));
  // The body cannot look before this: it needs the GIL, which this thread
  // holds until it returns the future to its caller.
  if (future != nullptr) watch->future_ = HeldObject(Ref::borrow(future));
  return future;
}

bool FutureWatch::done() const {
  if (future_.get() == nullptr) return false;
  static PyObject* const name = py::interned("done");
  auto done = py::call_method0(future_.get(), name);
  if (!done) {
    PyErr_Clear();
    return true;  // a future that cannot answer is taken as gone
  }
  return done->get() == Py_True;
}

namespace {

// At interpreter exit, taking the lock (here, or again inside the call when
// its Python code lets go of it) ends this thread with a forced unwind. The
// lock is then not given back: the thread does not hold it, and giving it
// back in that state is a fatal error of the interpreter.
bool call_holding_gil(std::move_only_function<void()>& call) {
  if (py::interpreter_finalizing()) return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  try {
    call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyGILState_Release(state);
    throw;
  }
  PyGILState_Release(state);
  return true;
}

}  // namespace

boost::asio::awaitable<bool> with_gil(std::move_only_function<void()> call) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary of the await: g++ 12 may destroy those twice.
  auto initiation = [executor](auto handler, std::move_only_function<void()> call) {
    asio::post(executor, [handler = std::move(handler), call = std::move(call)]() mutable {
      const bool ran = call_holding_gil(call);
      std::move(handler)(ran);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                     asio::use_awaitable,
                                                                                     std::move(call));
}

BridgeStats bridge_stats() noexcept {
  return BridgeStats{g_running_bodies.load(std::memory_order_relaxed), g_pending_calls.load(std::memory_order_relaxed),
                     registry().size()};
}

Body sleep_body(std::uint64_t millis, std::int64_t value) {
  auto slept = co_await net::sleep_for(std::chrono::milliseconds(millis));
  if (!slept) co_return ErrorValue::runtime("sleep interrupted: " + slept.error().message);
  co_return Outcome([value]() -> PyObject* { return PyLong_FromLongLong(value); });
}

}  // namespace marlune::python
