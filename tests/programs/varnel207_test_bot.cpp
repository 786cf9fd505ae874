// The program's entry with a bot made for the tests, so the command line, the main loop, signals,
// the closing line and the exit statuses can be checked on a real process. VARNEL_TEST_BOT_MODE
// picks the behaviour: "echo" prints what the entry asked for and fails the creation, "fail_start"
// fails the start, anything else runs a bot with a periodic job until a signal stops it.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bot/config_file_name.h"
#include "bot/varnel207.h"
#include "transport/job_manager.h"

namespace {

std::string Mode() {
  const char* mode = std::getenv("VARNEL_TEST_BOT_MODE");
  return mode == nullptr ? "" : mode;
}

class TestBot : public varnel::TEntryBot {
 public:
  TestBot(std::int32_t id, std::string name) : id_(id), name_(std::move(name)) {}

  ~TestBot() override {
    if (varnel::JobManager != nullptr) {
      varnel::JobManager->RemoveJob(varnel::BindJob<&TestBot::Cycle>(this));
    }
    std::cout << "test bot freed after " << (cycles_ > 0 ? "cycles" : "no cycle") << std::endl;
  }

  void SetTestMode(bool test_mode) override { test_mode_ = test_mode; }
  std::string Name() const override { return name_; }

  void Start() override {
    if (Mode() == "fail_start") {
      throw std::runtime_error("Bot #" + std::to_string(id_) + " (" + name_ + ") already running");
    }
    // A short cycle, like the real bot's, keeps the main loop waking up often.
    varnel::JobManager->SetJob(1, varnel::BindJob<&TestBot::Cycle>(this), nullptr, 0, true);
    std::cout << "Bot #" << id_ << " " << name_ << " started" << (test_mode_ ? " in test mode" : "")
              << std::endl;
  }

  void Cycle(void*) {
    if (cycles_++ == 0) std::cout << "first cycle" << std::endl;
  }

 private:
  std::int32_t id_;
  std::string name_;
  bool test_mode_ = false;
  int cycles_ = 0;
};

std::unique_ptr<varnel::TEntryBot> CreateTestBot(std::int32_t bot_id, const std::string& market,
                                                 const std::string& sport, std::int16_t wallet,
                                                 const std::string& name) {
  if (Mode() == "echo") {
    std::cout << "create id=" << bot_id << " market=" << market << " sport=" << sport
              << " wallet=" << wallet << " name=" << name << std::endl;
    if (std::getenv("VARNEL_TEST_BOT_SHOW_CONFIG") != nullptr) {
      std::cout << "config=" << varnel::ConfigFileName << std::endl;
    }
    throw std::runtime_error("creation stopped by the test");
  }
  return std::make_unique<TestBot>(bot_id < 0 ? 1 : bot_id, name.empty() ? "tester" : name);
}

}  // namespace

int main(int argc, char** argv) {
  return varnel::ApplicationMain(argc, argv, CreateTestBot);
}
