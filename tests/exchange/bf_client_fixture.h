// The exchange client as the program runs it, against the fake exchange on loopback: the
// scheduler driven by the test's ticks, the client's globals made by its start-up, the exchange's
// hosts pointed at the fake and the test CA trusted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_client.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "support/fake_exchange.h"
#include "support/test_ca.h"
#include "transport/job_manager.h"

namespace varnel::testing {

class ClientFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TrustTestCA(); }
  void SetUp() override {
    MainThreadQueue::Instance().SetMainThread();
    scheduler_ = std::make_unique<TJobManager>(false);
    JobManager = scheduler_.get();
    exchange_ = std::make_unique<FakeExchange>();
    exchange_->PointClientHere();
    AppKey = "bot-app-key";
    Locale = "EN";
    bfObjectsInit();
  }
  void TearDown() override {
    bfObjectsFinal();
    exchange_.reset();
    JobManager = nullptr;
    scheduler_.reset();
    Locale = "RU";
    CurrencyCode = "USD";
    AccountDetailsTicks.store(50);
    AccountFundsTicks.store(50);
    KeepAliveTicks.store(5400);
    AsyncIO.store(true);
  }
  void Tick(int count) {
    for (int i = 0; i < count; ++i) JobManager->TickForTest();
  }
  static bool ServeUntil(const std::function<bool()>& done) {
    return MainThreadQueue::Instance().ServeUntil(done, std::chrono::seconds(30));
  }
  // Calls of one method recorded so far.
  std::size_t CallsOf(const std::string& method) const {
    std::size_t count = 0;
    for (const Call& call : exchange_->Calls()) count += call.method == method ? 1 : 0;
    return count;
  }

  std::unique_ptr<TJobManager> scheduler_;
  std::unique_ptr<FakeExchange> exchange_;
};

inline nlohmann::json FundsResult(double available, double exposure) {
  return {{"availableToBetBalance", available},
          {"exposure", exposure},
          {"retainedCommission", 0.0},
          {"exposureLimit", -10000.0},
          {"discountRate", 0.0},
          {"pointsBalance", 10},
          {"wallet", "UK"}};
}

inline nlohmann::json DetailsResult(const std::string& currency, const std::string& locale) {
  return {{"currencyCode", currency}, {"firstName", "A"},    {"lastName", "B"},
          {"localeCode", locale},     {"region", "GBR"},     {"timezone", "GMT"},
          {"discountRate", 0.0},      {"pointsBalance", 10}, {"countryCode", "GB"}};
}

}  // namespace varnel::testing
