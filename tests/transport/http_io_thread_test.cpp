/*
 * Checks how a pooled exchange behaves on its worker thread: the start delay, exceptions on either
 * side, a thread that fails to start and the order of the log lines. A TIOManager creates the
 * exchange through MakeIO, runs it on a worker and hands the completion to the main thread, so
 * tests serve MainThreadQueue until the completion has counted itself. The pool's idle and running
 * counts then show whether the exchange was given back. ThrowingIO replaces the transaction where
 * no network is wanted.
 */
#include "transport/http_io_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "common/main_thread.h"
#include "support/error_lines.h"
#include "support/loopback_server.h"
#include "transport/io_manager.h"
#include "transport/thread_start.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Completion {
  std::atomic<int> calls{0};
  THTTPIOErrorLevel level = elNone;
  std::string message;
  Clock::time_point at;
  // Records the outcome and the time first and raises the counter afterwards, as the counter is
  // what WaitFor watches.
  void Done(THTTPIO& io) {
    level = io.ErrorLevel;
    message = io.ErrorMessage;
    at = Clock::now();
    calls.fetch_add(1);
    MainThreadQueue::Instance().Wake();
  }
  THTTPIOEvent Event() { return BindIOEvent<&Completion::Done>(this); }
  bool WaitFor(int count) {
    return MainThreadQueue::Instance().ServeUntil([&] { return calls.load() >= count; }, 30s);
  }
};

// An exchange whose transaction fails with an exception on its worker.
class ThrowingIO : public THTTPIO {
 public:
  using THTTPIO::THTTPIO;
  // Fails before anything is sent, so tests using this class can name an address where nobody
  // listens.
  bool Transact() override { throw std::runtime_error("decoder broke"); }
};

class ExchangeWorker : public ::testing::Test {
 protected:
  void SetUp() override { MainThreadQueue::Instance().SetMainThread(); }
  // The switch is global; resetting it here also covers a test that left early through a failed
  // assertion.
  void TearDown() override { SetThreadStartFailsForTest(false); }
  // Sets the two fields that decide about the delay: how long to wait, in milliseconds, and the
  // record from which a paged query continues.
  THTTPConnRec Request(const std::string& url, std::int32_t delay, std::int32_t from_record) {
    THTTPConnRec request;
    ParseURL(request, url, "GET");
    request.StartDelay = delay;
    request.FromRecord = from_record;
    return request;
  }
  // A fixture member, so it outlives a pool local to the test body and the event's pointer stays
  // valid until the pool is gone.
  Completion completion_;
};

TEST_F(ExchangeWorker, WaitsOutTheStartDelayBeforeSending) {
  std::promise<Clock::time_point> arrived;
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    arrived.set_value(Clock::now());
    connection.Send(kOk);
    connection.WaitForPeerClose(20s);
  });
  TIOManager pool(&MakeIO<THTTPIO>);
  // Taken before Execute, so the measured span includes the whole delay and can only come out
  // longer than 300 ms.
  const auto started = Clock::now();
  pool.Execute(Request(server.Url("/"), 300, 0), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(1));
  EXPECT_GE(arrived.get_future().get() - started, 300ms);
  EXPECT_EQ(completion_.level, elNone) << completion_.message;
}

TEST_F(ExchangeWorker, ContinuationPageSkipsTheStartDelay) {
  LoopbackServer server(LoopbackServer::Answer(kOk));
  TIOManager pool(&MakeIO<THTTPIO>);
  const auto started = Clock::now();
  // With a start record of 200, the delay of 60 s must be ignored. Were it observed, the 30 s wait
  // below would run out first.
  pool.Execute(Request(server.Url("/"), 60000, 200), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(1));
  EXPECT_LT(completion_.at - started, 30s);
  EXPECT_EQ(completion_.level, elNone) << completion_.message;
}

// An exception must not escape the worker thread, where it would end the process; it arrives at
// the completion as an ordinary error instead.
TEST_F(ExchangeWorker, ExceptionOfTheTransactionBecomesASystemError) {
  TIOManager pool(&MakeIO<ThrowingIO>);
  pool.Execute(Request("http://127.0.0.1:1/", 0, 0), completion_.Event(), 0);
  ASSERT_TRUE(completion_.WaitFor(1));
  EXPECT_EQ(completion_.level, elSystem);
  EXPECT_EQ(completion_.message, "System: decoder broke");
  // A failed exchange goes back to the idle list like a successful one and can be used again.
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.RunningCount(), 0u);
}

TEST_F(ExchangeWorker, ACompletionThatRaisesIsReportedAndTheWorkerEnds) {
  testing::CapturedErrorLines lines;
  TIOManager pool(&MakeIO<ThrowingIO>);
  struct Raising {
    std::atomic<int> calls{0};
    void Done(THTTPIO&) {
      calls.fetch_add(1);
      throw std::runtime_error("handler broke");
    }
  } raising;
  pool.Execute(Request("http://127.0.0.1:1/", 0, 0), BindIOEvent<&Raising::Done>(&raising), 0);
  // The worker reports once the main thread has run the completion and handed its error back.
  const auto deadline = Clock::now() + 30s;
  // Waiting on the call count would stop too early, because the report is written after the
  // completion has thrown. Short turns of serving let the main thread run it and then see the line
  // appear.
  while (lines.Lines().empty() && Clock::now() < deadline) {
    MainThreadQueue::Instance().Serve(10ms);
  }
  EXPECT_EQ(raising.calls.load(), 1);
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_NE(lines.Lines()[0].find("Exchange completion: handler broke"), std::string::npos)
      << lines.Text();
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.RunningCount(), 0u);
}

TEST_F(ExchangeWorker, ThreadThatCannotStartStillCompletesOnce) {
  TIOManager pool(&MakeIO<THTTPIO>);
  SetThreadStartFailsForTest(true);
  pool.Execute(Request("http://127.0.0.1:1/", 0, 0), completion_.Event(), 0);
  // Checked without serving the queue: when no thread starts, the completion runs inside Execute
  // itself.
  EXPECT_EQ(completion_.calls.load(), 1);
  EXPECT_EQ(completion_.level, elSystem);
  EXPECT_EQ(completion_.message, "System: Error starting thread");
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.RunningCount(), 0u);
  // Nothing may be left in the queue, or the same failure would be delivered a second time.
  EXPECT_EQ(MainThreadQueue::Instance().Serve(100ms), 0);
  EXPECT_EQ(completion_.calls.load(), 1);
}

// The log hook's lines of one run, in the order the completion hands them over.
struct LogCapture {
  std::string text;
  static void Line(void* object, std::string_view line) {
    static_cast<LogCapture*>(object)->text += line;
  }
};

TEST_F(ExchangeWorker, LogLinesOfTheStartAndOfTheWorkerComeInOrder) {
  LogCapture capture;
  SetLogProc({&LogCapture::Line, &capture});
  LoopbackServer server(LoopbackServer::Answer(kOk));
  TIOManager pool(&MakeIO<THTTPIO>);
  pool.Execute(Request(server.Url("/"), 0, 0), completion_.Event(), 0);
  // Kept in a variable so that the hook can be removed before the assertion, which may leave the
  // function and destroy the capture.
  const bool completed = completion_.WaitFor(1);
  SetLogProc({});
  ASSERT_TRUE(completed);
  std::size_t at = 0;
  for (const char* line :
       {"Creating new thread ...", "Thread started ...", "HTTP transaction begins.",
        "HTTP transaction completed successfully."}) {
    // Each search starts at the previous hit, so a line that was logged too early is not found and
    // the order is proved.
    const std::size_t found = capture.text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << capture.text;
    at = found;
  }
}

}  // namespace
}  // namespace varnel
