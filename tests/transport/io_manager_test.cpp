/*
 * Tests TIOManager, which runs requests on THTTPIO exchanges and keeps these in an idle list for
 * reuse, against loopback servers. The fixture names the main thread, installs a scheduler in the
 * global JobManager and only then builds the pool, which registers its cleanup job there; teardown
 * frees the pool first. Completion is bound as the callback of a run and records what it finds,
 * while WaitFor serves the main thread's queue until enough calls have come. On this base the
 * tests check when an exchange becomes idle, which one is chosen, when it is freed, and what
 * happens if the pool goes away during a run or from inside a callback.
 */
#include "transport/io_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "support/loopback_server.h"
#include "support/test_requests.h"
#include "transport/job_manager.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;
using namespace std::chrono_literals;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Makes the client drop its connection, so the exchange becomes idle without one.
const std::string kOkClose = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";

// A negative start_delay makes the pool finish the request before its Execute returns. Zero or
// more runs it in the background as long as AsyncIO is on.
THTTPConnRec Request(const std::string& url, std::int32_t start_delay = 0) {
  return testing::KeptAliveRequest(url, "GET", start_delay);
}

struct Completion {
  // Raised near the end of Done, so whoever sees the new count also finds the other fields
  // written.
  std::atomic<int> calls{0};
  bool on_main_thread = true;
  bool throws = false;
  bool in_idle_list = false;
  TIOManager* pool = nullptr;
  // When set, the completion frees the pool, as the exchange client's shutdown does.
  std::unique_ptr<TIOManager>* frees_pool = nullptr;
  std::chrono::steady_clock::duration freeing_took{};
  THTTPIO* last = nullptr;
  std::string message;
  void Done(THTTPIO& io) {
    // Once false it stays false, so a single call on another thread is not hidden by later ones.
    on_main_thread = on_main_thread && MainThreadQueue::Instance().IsMainThread();
    last = &io;
    // Copied now because the exchange may be freed further down, together with its pool.
    message = io.ErrorMessage;
    in_idle_list = false;
    // Looks for this exchange among the idle ones at the moment of the callback. Without a pool
    // the search is skipped.
    for (std::size_t i = 0; pool != nullptr && i < pool->IdleCount(); ++i) {
      in_idle_list = in_idle_list || pool->IdleAt(i) == &io;
    }
    if (frees_pool != nullptr) {
      const auto started = std::chrono::steady_clock::now();
      // Destroys the pool while it is still calling this method. From here on neither io nor the
      // pool pointer may be used.
      frees_pool->reset();
      freeing_took = std::chrono::steady_clock::now() - started;
    }
    calls.fetch_add(1);
    // Lets a waiting ServeUntil look at its condition again.
    MainThreadQueue::Instance().Wake();
    // Thrown last, so a failing completion has already been counted and WaitFor still ends.
    if (throws) throw std::runtime_error("completion failed");
  }
  THTTPIOEvent Event() { return BindIOEvent<&Completion::Done>(this); }
  bool WaitFor(int count) {
    return MainThreadQueue::Instance().ServeUntil([&] { return calls.load() >= count; }, 30s);
  }
};

class IOPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must name the test's own thread, since that is the one which later serves the queue and runs
    // the completions.
    MainThreadQueue::Instance().SetMainThread();
    scheduler_ = std::make_unique<TJobManager>(false);
    JobManager = scheduler_.get();
    pool_ = std::make_unique<TIOManager>(&MakeIO<THTTPIO>);
    completion_.pool = pool_.get();
  }
  void TearDown() override {
    // The pool goes while the scheduler still exists, because its destruction takes its cleanup
    // job out of there.
    pool_.reset();
    JobManager = nullptr;
    scheduler_.reset();
    // AsyncIO is global, so a test that turned it off would otherwise change the ones after it.
    AsyncIO.store(true);
  }
  // Runs one request on the pool and serves the main thread until its completion has run.
  void Run(const THTTPConnRec& request, std::int32_t timeout = 0) {
    // The counter runs on through the whole test, so the wait is for one call more than before.
    const int before = completion_.calls.load();
    pool_->Execute(request, completion_.Event(), timeout);
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(completion_.WaitFor(before + 1));
  }

  std::unique_ptr<TJobManager> scheduler_;
  std::unique_ptr<TIOManager> pool_;
  Completion completion_;
};

TEST_F(IOPool, RegistersItsCleanupWithTheScheduler) {
  TJobRec job;
  JobManager->GetJob(job, BindJob<&TIOManager::Cleanup>(pool_.get()));
  EXPECT_EQ(job.Interval, IOCleanupTicks.load());
  EXPECT_EQ(job.Priority, PriorityLowest);
  EXPECT_TRUE(job.Enabled);
  pool_.reset();
  EXPECT_EQ(JobManager->JobCountForTest(), 0u);
}

TEST_F(IOPool, AsynchronousRunJoinsTheIdleListOnlyAfterItsCompletion) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  pool_->Execute(Request(server.Url("/")), completion_.Event(), 0);
  // The completion needs the main thread, which serves nothing before WaitFor. The counts
  // therefore hold here even if the server has answered already.
  EXPECT_EQ(pool_->IdleCount(), 0u);
  EXPECT_EQ(pool_->RunningCount(), 1u);
  ASSERT_TRUE(completion_.WaitFor(1));
  EXPECT_TRUE(completion_.on_main_thread);
  EXPECT_FALSE(completion_.in_idle_list);
  EXPECT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(pool_->RunningCount(), 0u);
}

TEST_F(IOPool, SynchronousRunIsIdleFromTheStartAndCompletesBeforeReturning) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  pool_->Execute(Request(server.Url("/"), -1), completion_.Event(), 0);
  // No waiting is needed: the callback has run inside Execute, on an exchange that was already in
  // the idle list.
  EXPECT_EQ(completion_.calls.load(), 1);
  EXPECT_TRUE(completion_.in_idle_list);
  EXPECT_EQ(pool_->IdleCount(), 1u);
}

TEST_F(IOPool, WithAsyncIOOffEveryRunIsSynchronous) {
  AsyncIO.store(false);
  LoopbackServer server(LoopbackServer::Answer(kOk));
  pool_->Execute(Request(server.Url("/"), 0), completion_.Event(), 0);
  EXPECT_EQ(completion_.calls.load(), 1);
}

TEST_F(IOPool, RequestsToOneServerReuseOneConnection) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  // Each run ends before the next begins, so the one idle exchange can be taken again with its
  // open connection.
  for (int i = 0; i < 3; ++i) Run(Request(server.Url("/")));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(pool_->IdleCount(), 1u);
}

TEST_F(IOPool, PicksTheExchangeConnectedToTheRequestedServer) {
  LoopbackServer a(LoopbackServer::Answer(kOk));
  LoopbackServer b(LoopbackServer::Answer(kOk));
  // Both out at once, so the pool makes two exchanges.
  pool_->Execute(Request(a.Url("/")), completion_.Event(), 0);
  pool_->Execute(Request(b.Url("/")), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(2));
  ASSERT_EQ(pool_->IdleCount(), 2u);
  // The two runs may finish in either order, so the port of the stored request tells which server
  // this exchange belongs to.
  THTTPIO* second = pool_->IdleAt(1);
  LoopbackServer& second_server = second->Request.Port == a.PortText() ? a : b;
  Run(Request(second_server.Url("/")));
  EXPECT_EQ(completion_.last, second);
  // The chosen exchange was at the back and returns to the front after its run.
  EXPECT_EQ(pool_->IdleAt(0), second);
  EXPECT_EQ(a.Connections() + b.Connections(), 2);
}

TEST_F(IOPool, FrontExchangeWhenNoneScores) {
  {
    LoopbackServer a(LoopbackServer::Answer(kOkClose));
    LoopbackServer b(LoopbackServer::Answer(kOkClose));
    pool_->Execute(Request(a.Url("/")), completion_.Event(), 0);
    pool_->Execute(Request(b.Url("/")), completion_.Event(), 0);
    ASSERT_TRUE(completion_.WaitFor(2));
  }
  ASSERT_EQ(pool_->IdleCount(), 2u);
  // This address matches neither exchange, so there is no score to go by and the first one is
  // taken.
  EXPECT_EQ(pool_->FindBest(Request("http://127.0.0.1:1/")), pool_->IdleAt(0));
}

TEST_F(IOPool, EqualScoresBelowTheMaximumGoToTheNearerFront) {
  LoopbackServer server(LoopbackServer::Answer(kOkClose));
  pool_->Execute(Request(server.Url("/")), completion_.Event(), 0);
  pool_->Execute(Request(server.Url("/")), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(2));
  ASSERT_EQ(pool_->IdleCount(), 2u);
  std::int32_t maximum = 0;
  // Both exchanges score 2 out of 3 because their connections are closed. With equal scores,
  // position decides.
  EXPECT_EQ(pool_->Score(*pool_->IdleAt(0), Request(server.Url("/")), maximum), 2);
  EXPECT_EQ(maximum, 3);
  EXPECT_EQ(pool_->Score(*pool_->IdleAt(1), Request(server.Url("/")), maximum), 2);
  EXPECT_EQ(pool_->FindBest(Request(server.Url("/"))), pool_->IdleAt(0));
}

TEST_F(IOPool, ThrowingCompletionLeavesThePoolSound) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  completion_.throws = true;
  Run(Request(server.Url("/")));
  EXPECT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(pool_->RunningCount(), 0u);
  completion_.throws = false;
  Run(Request(server.Url("/")));
  EXPECT_EQ(completion_.message, "");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(IOPool, TimeOutGivenOnceStaysWithTheExchange) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  Run(Request(server.Url("/")), 5000);
  EXPECT_EQ(pool_->IdleAt(0)->Timeout, 5000);
  // A time-out of 0 means none was given, and the exchange keeps its 5000.
  Run(Request(server.Url("/")), 0);
  EXPECT_EQ(pool_->IdleAt(0)->Timeout, 5000);
}

TEST_F(IOPool, CleanupFreesAnExchangeAtTheFifthRoundAfterItsLastRun) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  // Both requests are out at once, which forces the pool to make two exchanges.
  pool_->Execute(Request(server.Url("/a")), completion_.Event(), 0);
  pool_->Execute(Request(server.Url("/b")), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(2));
  ASSERT_EQ(pool_->IdleCount(), 2u);
  THTTPIO* busy = pool_->IdleAt(0);
  // Stops one round short of the limit. With a limit of 5, four rounds must leave both exchanges
  // in place.
  for (int round = 1; round <= IOIdleRounds.load() - 1; ++round) {
    pool_->Cleanup(nullptr);
    ASSERT_EQ(pool_->IdleCount(), 2u) << round;
    // The front exchange is used again at every round; its rounds start afresh.
    Run(Request(busy->Request.URL));
    ASSERT_EQ(completion_.last, busy);
  }
  // The round that reaches the limit frees the unused exchange. The other one ran after the
  // previous round, so this is only its first.
  pool_->Cleanup(nullptr);
  ASSERT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(pool_->IdleAt(0), busy);
  for (int round = 1; round <= IOIdleRounds.load(); ++round) pool_->Cleanup(nullptr);
  EXPECT_EQ(pool_->IdleCount(), 0u);
}

TEST_F(IOPool, TakeFromPoolChecksTheStoredIndex) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  pool_->Execute(Request(server.Url("/a")), completion_.Event(), 0);
  pool_->Execute(Request(server.Url("/b")), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(2));
  THTTPIO* front = pool_->IdleAt(0);
  THTTPIO* back = pool_->IdleAt(1);
  back->PoolIndex = 0;  // stale: index 0 holds the other exchange
  // Trusting the stored index would remove the front exchange. The pool has to notice the mismatch
  // and find the right one.
  pool_->TakeFromPool(back);
  ASSERT_EQ(pool_->IdleCount(), 1u);
  EXPECT_EQ(pool_->IdleAt(0), front);
  // Taking it out left the exchange outside the idle list, so it is handed back, which puts it at
  // the front.
  pool_->ReturnToPool(back);
  EXPECT_EQ(pool_->IdleAt(0), back);
  EXPECT_EQ(back->PoolIndex, -1);
  EXPECT_EQ(pool_->IdleCount(), 2u);
}

TEST_F(IOPool, ShutdownWithRunsInFlightNeitherHangsNorCompletes) {
  std::atomic<int> received{0};
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    received.fetch_add(1);
    // The count changes on the server's side, so the main thread has to be woken to look at it.
    MainThreadQueue::Instance().Wake();
    connection.WaitForPeerClose(60s);
  });
  pool_->Execute(Request(server.Url("/")), completion_.Event(), 60000);
  pool_->Execute(Request(server.Url("/")), completion_.Event(), 60000);
  // This run is still waiting for its start delay when the pool goes, which is why only two
  // requests are expected at the servers.
  pool_->Execute(Request(server.Url("/"), 60000), completion_.Event(), 60000);
  ASSERT_TRUE(MainThreadQueue::Instance().ServeUntil([&] { return received.load() == 2; }, 30s));
  const auto started = std::chrono::steady_clock::now();
  pool_.reset();
  // The waits in play are 60 seconds long, so a shutdown that sat one of them out would exceed
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(completion_.calls.load(), 0);
  EXPECT_EQ(THTTPIO::RunningCount(), 0u);
}

// An exchange that counts its frees and fills its memory with ones as it goes, so that a read of
// the freed exchange goes wrong in every build (a pool pointer of ones cannot be followed), not
// only under the address sanitizer.
class PoisonedIO : public THTTPIO {
 public:
  using THTTPIO::THTTPIO;
  ~PoisonedIO() override { freed.fetch_add(1); }
  static void operator delete(void* memory, std::size_t size) {
    // Runs after the destructors. As the destructor is virtual, the size is that of the whole
    // object even when it is deleted through a base pointer.
    std::memset(memory, 1, size);
    ::operator delete(memory);
  }
  static inline std::atomic<int> freed{0};
};

struct FreeingCase {
  const char* name;
  bool async_io;
  std::int32_t start_delay;
};

class CompletionFreesThePool : public IOPool, public ::testing::WithParamInterface<FreeingCase> {};

TEST_P(CompletionFreesThePool, WithoutTouchingTheFreedExchangeOrWaitingForItself) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  AsyncIO.store(GetParam().async_io);
  // The new pool is built before the assignment frees the fixture's first one.
  pool_ = std::make_unique<TIOManager>(&MakeIO<PoisonedIO>);
  completion_.pool = pool_.get();
  completion_.frees_pool = &pool_;
  // The counter is static and shared by all the parameter rows, so it starts afresh here.
  PoisonedIO::freed.store(0);
  pool_->Execute(Request(server.Url("/"), GetParam().start_delay), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(1));
  EXPECT_EQ(pool_, nullptr);
  // Exactly one: the exchange must neither leak nor be freed a second time when the call returns
  // into the pool.
  EXPECT_EQ(PoisonedIO::freed.load(), 1);
  EXPECT_EQ(THTTPIO::RunningCount(), 0u);
  // The pool's shutdown waits for runs in flight; the run whose completion frees it is not one.
  EXPECT_LT(completion_.freeing_took, TIOManager::kShutdownWait / 2);
}

INSTANTIATE_TEST_SUITE_P(Runs, CompletionFreesThePool,
                         ::testing::Values(FreeingCase{"asynchronous", true, 0},
                                           FreeingCase{"async_io_off", false, 0},
                                           FreeingCase{"negative_start_delay", true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IOPoolTick, DeltaIsTheDistanceEitherWay) {
  EXPECT_EQ(TIOManager::TickDelta(5, 5), 0u);
  EXPECT_EQ(TIOManager::TickDelta(5, 12), 7u);
  // The arguments are unsigned, so a plain 5 - 12 would wrap round to a huge number. The distance
  // is 7 in both directions.
  EXPECT_EQ(TIOManager::TickDelta(12, 5), 7u);
  EXPECT_LT(TIOManager::GetTick(), 86400000u);
}

}  // namespace
}  // namespace varnel
