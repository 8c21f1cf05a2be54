// The run time and the asynchronous primitives: spawning and cancelling
// bodies, fork(), locks, channels and one-shot values.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/channel.hpp"
#include "net/runtime.hpp"
#include "net/sync.hpp"
#include "support/net_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace marlune::net;
using marlune::net::testing::run;
using marlune::net::testing::start;
using marlune::net::testing::Started;
using marlune::net::testing::fork_quietly;

namespace {

// Lets other coroutines run, the way a real critical section would await.
asio::awaitable<void> yield() {
  // Awaiting a post to the coroutine's own executor suspends the body and queues its resumption
  // behind whatever else is ready, so a competing body gets a turn in between.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Test bodies are plain functions, never capturing lambdas: a lambda
// coroutine keeps its captures in the closure object, which is gone long
// before the body runs on a worker.

asio::awaitable<Result<int>> value_after_sleep(std::chrono::milliseconds d, int value) {
  // A failed sleep, as when the call is cancelled, is returned as the error in place of the value,
  // so a cancelled call reports the sleep's error kind.
  if (auto slept = co_await sleep_for(d); !slept) co_return std::unexpected(slept.error());
  co_return value;
}

// Reports the thread the body ran on, for comparison with the caller's thread or another body's.
asio::awaitable<std::thread::id> worker_id() { co_return std::this_thread::get_id(); }

asio::awaitable<int> ignore_cancelled_sleep(std::atomic<int>& progress) {
  // The test cancels at once, so this hour-long sleep is expected to come back failed; the body
  // notes that and carries on to a second await regardless.
  auto first = co_await sleep_for(3600s);
  EXPECT_FALSE(first);
  progress = 1;
  co_await sleep_for(3600s);  // must not sleep: the body is stopped here
  // Reached only if the second await resumes; the test expects progress to stay at 1, so the run
  // time has to end the body at that await.
  progress = 2;
  co_return 0;
}

// Shared by every body of the contention test and guarded only by the mutex under test: inside
// counts bodies in the section at once, overlaps counts entries that found another body there,
// total counts finished passes.
struct Critical {
  AsyncMutex mutex;
  int inside = 0;
  int overlaps = 0;
  int total = 0;
};

asio::awaitable<void> enter_repeatedly(Critical& c, int times) {
  for (int i = 0; i < times; ++i) {
    // The guard stays alive across the yield and goes out of scope at the end of each pass.
    auto guard = co_await c.mutex.lock();
    EXPECT_TRUE(guard);
    // The increment gives 1 only for a body alone inside; any other count is recorded as an
    // overlap.
    if (++c.inside != 1) ++c.overlaps;
    // Yielding while holding the lock gives the other seven bodies the chance to try it, so a lock
    // that let two in would show up in overlaps.
    co_await yield();
    ++c.total;
    --c.inside;
  }
}

// Take the lock, drop it at once; the outcome says whether it was granted.
template <class Acquire>
asio::awaitable<Result<void>> acquired(Acquire acquire) {
  // A refused acquisition, such as a cancelled wait, is passed on as the error; a granted guard is
  // dropped when the coroutine returns.
  auto guard = co_await acquire();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  co_return Result<void>{};
}
// The lambda is a by-value parameter of acquired, so it lives in that coroutine's frame; only the
// referenced lock has to outlive the body.
asio::awaitable<Result<void>> got_lock(AsyncMutex& mutex) { return acquired([&mutex] { return mutex.lock(); }); }
asio::awaitable<Result<void>> got_write(AsyncRwLock& lock) { return acquired([&lock] { return lock.write(); }); }
asio::awaitable<Result<void>> got_read(AsyncRwLock& lock) { return acquired([&lock] { return lock.read(); }); }

// The flag is set only once the write lock is granted, and the result tells whether it was.
asio::awaitable<bool> write_then_flag(AsyncRwLock& lock, std::atomic<bool>& wrote) {
  auto w = co_await lock.write();
  wrote = true;
  co_return static_cast<bool>(w);
}

// True only if the read was granted and the writer had already set the flag, that is, this reader
// got in after the writer.
asio::awaitable<bool> read_after_flag(AsyncRwLock& lock, const std::atomic<bool>& wrote) {
  auto r = co_await lock.read();
  co_return r && wrote.load();
}

// Taken by value: copies of a Channel share one queue, as the receiver in the test sees what each
// producer's copy sends.
asio::awaitable<void> produce(Channel<std::pair<int, int>> channel, int producer, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await channel.send({producer, i}));
}

// next[p] is the sequence number expected next from producer p; exactly producers × each values
// are read, for example 4 × 1000 = 4000, and any failed receive or out-of-order value ends with
// false.
asio::awaitable<bool> consume_in_order(Channel<std::pair<int, int>> channel, int producers, int each) {
  std::vector<int> next(producers, 0);
  for (int n = 0; n < producers * each; ++n) {
    auto v = co_await channel.receive();
    if (!v || v->second != next[v->first]++) co_return false;
  }
  co_return true;
}

template <class T>
asio::awaitable<Result<T>> receive_once(OneShotReceiver<T>& rx) {
  // The receiver is held by reference so a test can receive from the same one a second time and
  // see what is left.
  co_return co_await rx.receive();
}

// ---- run time ----

TEST(NetRuntime, SpawnReportsTheBodysValueOnAWorker) {
  // The shared run time always has at least one worker thread.
  EXPECT_GE(runtime().thread_count(), 1u);
  const auto caller = std::this_thread::get_id();
  // A result from a thread other than the caller's shows that run does not execute the body
  // inline.
  auto r = run(worker_id());
  ASSERT_TRUE(r);
  EXPECT_NE(*r, caller);
}

// Where a body ran at each step, and where its completion was reported.
struct Steps {
  // One id before each of the five pauses and one at the end, six in all.
  std::vector<std::thread::id> seen;
  std::thread::id reported;
};

// Each round resumes once from a timer and once from a post, two different ways back onto an
// executor, and records the thread before each.
asio::awaitable<Result<int>> record_steps(Steps& steps, std::chrono::milliseconds pause) {
  for (int i = 0; i < 5; ++i) {
    steps.seen.push_back(std::this_thread::get_id());
    if (auto slept = co_await sleep_for(pause); !slept) co_return std::unexpected(slept.error());
    co_await yield();
  }
  steps.seen.push_back(std::this_thread::get_id());
  co_return 0;
}

// Spawns record_steps and waits for it; `steps.reported` is where on_done ran.
Result<int> run_recording(Steps& steps, std::chrono::milliseconds pause) {
  std::promise<Result<int>> done;
  // on_done receives the run time's outcome wrapped around the body's own Result.
  spawn(record_steps(steps, pause), [&](Result<Result<int>> r) {
    steps.reported = std::this_thread::get_id();
    // An outer error from the run time and the body's own error both become the single error of
    // the returned Result.
    done.set_value(r ? std::move(*r) : std::unexpected(r.error()));
  });
  // Blocks the test thread until on_done has set the value, which keeps steps and done alive for
  // the callback.
  return done.get_future().get();
}

TEST(NetRuntime, ABodyStaysOnOneWorkerFromItsFirstStepToItsCompletion) {
  // A zero pause and a real 1 ms timer wait, so the check covers a sleep that is due at once and
  // one that has to wait.
  for (auto pause : {0ms, 1ms}) {
    Steps steps;
    ASSERT_TRUE(run_recording(steps, pause));
    ASSERT_EQ(steps.seen.size(), 6u);
    for (const auto& id : steps.seen) EXPECT_EQ(id, steps.seen.front());
    // on_done runs on the body's worker, never on the test thread, as the next check confirms.
    EXPECT_EQ(steps.reported, steps.seen.front());
    EXPECT_NE(steps.reported, std::this_thread::get_id());
  }
}

TEST(NetRuntime, CallsInFlightTogetherGoToTheLeastBusyContextAndReleaseIt) {
  Runtime& rt = runtime();
  if (rt.thread_count() < 2) GTEST_SKIP() << "a single context";
  // One held placement makes context 0 the busier one: the next call goes elsewhere.
  Placement held = rt.place();
  // With every context idle, a placement goes to index 0, as the assertion requires.
  ASSERT_EQ(held.index(), 0u);
  auto other = start(value_after_sleep(3600s, 1));
  // Context 0 carries only the held placement; the sleeping body went elsewhere.
  EXPECT_EQ(rt.load(0), 1);
  std::int64_t elsewhere = 0;
  for (std::size_t i = 1; i < rt.context_count(); ++i) elsewhere += rt.load(i);
  EXPECT_EQ(elsewhere, 1);
  other.handle.cancel();
  EXPECT_EQ(other.get().error().kind, ErrorKind::Cancelled);
  // Assigning an empty Placement drops the held one and its count on context 0.
  held = Placement();
  // A finished or cancelled body gives its context back.
  for (std::size_t i = 0; i < rt.context_count(); ++i) {
    // Polled for up to about a second rather than read once, allowing a count to drop shortly
    // after get() returns.
    for (int spin = 0; spin < 1000 && rt.load(i) != 0; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rt.load(i), 0) << "context " << i;
  }
  // Bodies placed on two contexts run on two threads; a second claim on a
  // context runs its body on that context's thread.
  Placement first_context = rt.place();
  Placement second_context = rt.place();
  ASSERT_NE(first_context.index(), second_context.index());
  // again() takes a second claim on the same context, raising its load to 2.
  Placement same_as_first = first_context.again();
  EXPECT_EQ(same_as_first.index(), first_context.index());
  EXPECT_EQ(rt.load(first_context.index()), 2);
  auto a = marlune::net::testing::start_on(std::move(first_context), worker_id());
  auto b = marlune::net::testing::start_on(std::move(second_context), worker_id());
  auto c = marlune::net::testing::start_on(std::move(same_as_first), worker_id());
  const auto first_thread = a.get().value();
  EXPECT_NE(first_thread, b.get().value());
  EXPECT_EQ(first_thread, c.get().value());
  // again() on an empty placement yields nothing.
  EXPECT_FALSE(Placement().again());
}

TEST(NetRuntime, TheWorkersSpinFollowsItsVariableWhenItIsSound) {
  using std::chrono::microseconds;
  ::unsetenv("MARLUNE_WORKER_SPIN_US");
  // Read with the variable unset, the fallback is at most 1000 µs.
  const microseconds fallback = worker_spin();
  EXPECT_LE(fallback, microseconds(1000));
  const struct {
    const char* value;
    microseconds expected;
  } cases[] = {{"0", microseconds(0)}, {"40", microseconds(40)}, {"1000", microseconds(1000)},
               {"1001", fallback},     {"-5", fallback},         {"5 ", fallback},
               {"fast", fallback},     {"", fallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("MARLUNE_WORKER_SPIN_US", c.value, 1);
    // worker_spin is read afresh on each call, so a changed variable takes effect without a new
    // run time.
    EXPECT_EQ(worker_spin(), c.expected);
  }
  ::unsetenv("MARLUNE_WORKER_SPIN_US");
}

TEST(NetRuntime, TheNumberOfContextsFollowsItsVariableWhenItIsSound) {
  ::unsetenv("MARLUNE_RUNTIME_THREADS");
  const std::size_t fallback = default_context_count();
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 4u);
  const struct {
    const char* value;
    std::size_t expected;
  } cases[] = {{"1", 1},         {"3", 3},         {"64", 64},        {"0", fallback}, {"65", fallback},
               {"-2", fallback}, {"4 ", fallback}, {"two", fallback}, {"", fallback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("MARLUNE_RUNTIME_THREADS", c.value, 1);
    EXPECT_EQ(default_context_count(), c.expected);
  }
  ::unsetenv("MARLUNE_RUNTIME_THREADS");
}

TEST(NetRuntime, CancelStopsABodyAtItsAwaitAndReportsCancelled) {
  auto started = start(value_after_sleep(3600s, 1));
  started.handle.cancel();
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(NetRuntime, CancelIsHarmlessBeforeStartAndAfterCompletion) {
  auto done = start(value_after_sleep(0ms, 7));
  EXPECT_EQ(done.get().value(), 7);
  // The value was already taken; cancelling afterwards, once or twice, changes nothing.
  done.handle.cancel();  // after completion: nothing happens
  done.handle.cancel();

  // Cancelled from another thread while racing the body's start.
  for (int i = 0; i < 50; ++i) {
    auto s = start(value_after_sleep(3600s, 1));
    // The handle is copied into another thread, so the cancel races the body's start; every one of
    // the fifty rounds must still report Cancelled.
    std::thread([h = s.handle] { h.cancel(); }).join();
    EXPECT_EQ(s.get().error().kind, ErrorKind::Cancelled);
  }
}

TEST(NetRuntime, ABodyThatIgnoresACancelledWaitIsStoppedAtItsNextAwait) {
  std::atomic<int> awaits_after_cancel{0};
  auto s = start(ignore_cancelled_sleep(awaits_after_cancel));
  s.handle.cancel();
  EXPECT_EQ(s.get().error().kind, ErrorKind::Cancelled);
  // 1 means the first sleep returned and the body was stopped at its second await, before it could
  // set 2.
  EXPECT_EQ(awaits_after_cancel.load(), 1);
}

TEST(NetRuntime, ForkedChildGetsAWorkingRunTime) {
  // Makes sure the parent's run time has started before the fork.
  ASSERT_EQ(run(value_after_sleep(1ms, 5)).value(), 5);  // the parent's run time exists and has threads
  const auto parent_generation = runtime().generation();
  const pid_t child = fork_quietly();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this thread exists here; the parent's workers would never run anything.
    const bool fresh = runtime().generation() != parent_generation;
    // In the child, a run time of a new generation has to actually run a body; the exit status
    // carries both checks back to the parent.
    auto r = run(value_after_sleep(1ms, 42));
    ::_exit(fresh && r && *r == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's new run time leaves the parent's generation as it was.
  EXPECT_EQ(runtime().generation(), parent_generation);
}

// ---- mutex ----

TEST(NetMutex, ExcludesAcrossAwaitsUnderContention) {
  Critical c;
  std::vector<Started<void>> workers;
  for (int w = 0; w < 8; ++w) workers.push_back(start(enter_repeatedly(c, 200)));
  for (auto& w : workers) ASSERT_TRUE(w.get());
  EXPECT_EQ(c.overlaps, 0);
  // Eight bodies of 200 passes each give 1600.
  EXPECT_EQ(c.total, 1600);
}

TEST(NetMutex, ACancelledWaiterLeavesWithoutTheLock) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  auto waiter = start(got_lock(mutex));
  waiter.handle.cancel();
  EXPECT_EQ(waiter.get().error().kind, ErrorKind::Cancelled);
  held->release();
  // Succeeds only if the cancelled waiter was not handed the lock on release.
  EXPECT_TRUE(mutex.try_lock());  // nobody took it over
}

// ---- read-write lock ----

TEST(NetRwLock, ReadersShareAndAWriterExcludesThem) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->release();
  // One reader still holding is enough to keep the writer out.
  EXPECT_FALSE(lock.try_write());
  r2->release();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST(NetRwLock, AWaitingWriterHoldsBackNewReadersUntilItIsDone) {
  AsyncRwLock lock;
  auto reader = lock.try_read();
  std::atomic<bool> wrote{false};
  auto writer = start(write_then_flag(lock, wrote));
  while (lock.try_read()) std::this_thread::sleep_for(1ms);  // until the writer is queued
  EXPECT_FALSE(wrote.load());
  // Queued behind the waiting writer, so it can only return true if it is let in after the write.
  auto late_reader = start(read_after_flag(lock, wrote));  // admitted only after the writer
  reader->release();
  EXPECT_TRUE(writer.get().value());
  EXPECT_TRUE(late_reader.get().value());
}

TEST(NetRwLock, ACancelledWriterLetsTheReadersBehindItIn) {
  AsyncRwLock lock;
  auto reader = lock.try_read();
  auto writer = start(got_write(lock));
  while (lock.try_read()) std::this_thread::sleep_for(1ms);  // until the writer is queued
  auto blocked = start(got_read(lock));
  writer.handle.cancel();
  EXPECT_EQ(writer.get().error().kind, ErrorKind::Cancelled);
  // Cancelling the queued writer lifts the hold on readers, so this one gets in beside the first.
  EXPECT_TRUE(blocked.get());  // while the first reader still holds its share
  reader->release();
  EXPECT_TRUE(lock.try_write());
}

// ---- channels ----

TEST(NetChannel, IsBoundedAndKeepsOrder) {
  Channel<std::string> channel(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(channel.try_send(std::move(a)), TrySend::Sent);
  EXPECT_EQ(channel.try_send(std::move(b)), TrySend::Sent);
  EXPECT_EQ(channel.try_send(std::move(c)), TrySend::Full);
  // A refused try_send leaves the moved-from argument untouched.
  EXPECT_EQ(c, "c");  // a refused value stays with the caller
  EXPECT_EQ(channel.try_receive().value(), "a");
  EXPECT_EQ(run(channel.receive()).value(), "b");
  // An empty but open channel yields an empty optional rather than an error; once closed and
  // drained it reports Closed.
  EXPECT_EQ(channel.try_receive().value(), std::nullopt);
}

TEST(NetChannel, SendWaitsForRoomThenDelivers) {
  Channel<int> channel(1);
  ASSERT_EQ(channel.try_send(1), TrySend::Sent);
  auto sender = start(channel.send(2));
  // The waiting sender has not added its value: the channel still holds one item.
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_EQ(run(channel.receive()).value(), 1);
  ASSERT_TRUE(sender.get());
  EXPECT_EQ(run(channel.receive()).value(), 2);
}

TEST(NetChannel, CloseLetsTheReceiverDrainThenReportsClosed) {
  Channel<int> channel(4);
  auto blocked_sender_channel = Channel<int>(1);
  ASSERT_EQ(blocked_sender_channel.try_send(0), TrySend::Sent);
  auto blocked = start(blocked_sender_channel.send(1));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(channel.try_send(int(i)), TrySend::Sent);
  channel.close();
  blocked_sender_channel.close();
  // Closing wakes the blocked sender with Closed.
  EXPECT_EQ(blocked.get().error().kind, ErrorKind::Closed);
  // Values queued before close are still delivered, in order, before Closed.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run(channel.receive()).value(), i);
  EXPECT_EQ(run(channel.receive()).error().kind, ErrorKind::Closed);
  EXPECT_EQ(channel.try_send(9), TrySend::Closed);
  EXPECT_EQ(run(channel.send(9)).error().kind, ErrorKind::Closed);
  EXPECT_EQ(blocked_sender_channel.try_receive().value(), 0);  // the refused send delivered nothing
  EXPECT_EQ(blocked_sender_channel.try_receive().error().kind, ErrorKind::Closed);
}

TEST(NetChannel, AReceiverWaitingOnAnEmptyChannelWakesOnCloseOrValue) {
  Channel<int> channel(1);
  auto waiting = start(channel.receive());
  // A copy of the channel, sent from a plain thread, wakes the receiver waiting on the original.
  std::thread([channel] { ASSERT_EQ(channel.try_send(5), TrySend::Sent); }).join();
  EXPECT_EQ(waiting.get().value(), 5);
  auto waiting_for_close = start(channel.receive());
  channel.close();
  EXPECT_EQ(waiting_for_close.get().error().kind, ErrorKind::Closed);
}

TEST(NetChannel, ACancelledReceiveTakesNothing) {
  Channel<int> channel(1);
  auto receiver = start(channel.receive());
  receiver.handle.cancel();
  EXPECT_EQ(receiver.get().error().kind, ErrorKind::Cancelled);
  ASSERT_EQ(channel.try_send(8), TrySend::Sent);
  // The cancelled receive took nothing, so the later value goes to the next receiver.
  EXPECT_EQ(run(channel.receive()).value(), 8);
}

TEST(NetChannel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4, kEach = 1000;
  // A capacity of 8 against 4000 values keeps producers waiting for room throughout.
  Channel<std::pair<int, int>> channel(8);
  std::vector<Started<void>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(start(produce(channel, p, kEach)));
  auto consumer = start(consume_in_order(channel, kProducers, kEach));
  for (auto& p : producers) ASSERT_TRUE(p.get());
  EXPECT_TRUE(consumer.get().value());
}

// ---- one-shot ----

TEST(NetOneShot, ValueSetFromAPlainThreadIsReceivedOnce) {
  auto [tx, rx] = oneshot<std::string>();
  auto waiting = start(receive_once(rx));
  std::thread([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send("hello"));
    // A one-shot sender accepts only its first value.
    EXPECT_FALSE(tx.send("again"));
  }).join();
  EXPECT_EQ(waiting.get().value(), "hello");
  // Once the value has been taken, a second receive reports Closed.
  EXPECT_EQ(run(receive_once(rx)).error().kind, ErrorKind::Closed);
}

TEST(NetOneShot, DroppedSenderClosesAndCancelledWaitKeepsTheValue) {
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = start(receive_once(rx));
    { auto gone = std::move(tx); }
    // Dropping the sender without a value closes the receiver.
    EXPECT_EQ(waiting.get().error().kind, ErrorKind::Closed);
  }
  auto [tx, rx] = oneshot<int>();
  auto waiting = start(receive_once(rx));
  waiting.handle.cancel();
  EXPECT_EQ(waiting.get().error().kind, ErrorKind::Cancelled);
  tx.send(3);
  // The cancelled wait left the value in place for a later receive.
  EXPECT_EQ(run(receive_once(rx)).value(), 3);
}

}  // namespace
