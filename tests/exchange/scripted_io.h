// Exchanges of the client's kind whose replies a test scripts, so that operation runs (parts,
// pages, background parses, handlers) can be driven without a network in the way. The replies are
// still parsed and decoded as real ones are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_io.h"
#include "exchange/bf_request_info.h"
#include "exchange/bf_session.h"
#include "transport/io_manager.h"
#include "transport/job_manager.h"

namespace varnel::testing {

// What the scripted exchanges answer. Any thread; the exchanges' workers read it.
class Script {
 public:
  struct Reply {
    std::string json;   // the reply body
    std::string error;  // when set, the exchange fails with this application error instead
  };
  using Responder = std::function<Reply(const std::string& body, int index)>;

  static Script& Instance() {
    static Script script;
    return script;
  }
  void Set(Responder responder) {
    std::lock_guard<std::mutex> lock(lock_);
    responder_ = std::move(responder);
    bodies_.clear();
    held_ = false;
  }
  // Replies wait until Release while held.
  void Hold() {
    std::lock_guard<std::mutex> lock(lock_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool WaitForRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return bodies_.size() >= count; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(lock_);
    return bodies_;
  }
  Reply Answer(const std::string& body) {
    std::unique_lock<std::mutex> lock(lock_);
    const int index = static_cast<int>(bodies_.size());
    bodies_.push_back(body);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return responder_ ? responder_(body, index) : Reply{"[]", ""};
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  Responder responder_;
  std::vector<std::string> bodies_;
  bool held_ = false;
};

// An exchange of the client's kind that answers from the script instead of the network; the
// reply is still parsed and decoded as a real one is.
class ScriptedIO : public TBFio {
 public:
  using TBFio::TBFio;
  bool Transact() override {
    if (!Active) Reset();
    const Script::Reply reply = Script::Instance().Answer(Request.Body);
    if (!reply.error.empty()) {
      SetError(elApplication, reply.error);
      return false;
    }
    ResultCode = 200;
    ResponseContentType = "application/json";
    ResponseBody = reply.json;
    const bool decoded = ParseJSON();
    ResponseBody.clear();
    return decoded;
  }
};

// Operations run over a pool of scripted exchanges of class IO, with the scheduler driven by the
// test's ticks and a session in place.
template <class IO = ScriptedIO>
class ScriptedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainThreadQueue::Instance().SetMainThread();
    BuildEndpoints();
    BuildRequestInfo();
    scheduler_ = std::make_unique<TJobManager>(false);
    JobManager = scheduler_.get();
    pool_ = std::make_unique<TIOManager>(&MakeIO<IO>);
    IOManager = pool_.get();
    SetSessionToken("test-session");
    Script::Instance().Set(nullptr);
  }
  void TearDown() override {
    Script::Instance().Release();
    IOManager = nullptr;
    pool_.reset();
    JobManager = nullptr;
    scheduler_.reset();
    SetSessionToken("");
    FreeRequestInfo();
    AsyncIO.store(true);
  }
  static bool ServeUntil(const std::function<bool()>& done) {
    return MainThreadQueue::Instance().ServeUntil(done, std::chrono::seconds(30));
  }

  std::unique_ptr<TJobManager> scheduler_;
  std::unique_ptr<TIOManager> pool_;
};

}  // namespace varnel::testing
