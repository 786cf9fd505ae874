// The real program, frozen (SIGSTOP) while an answer of its hour's settlement listing or of its
// clean-up is held at the exchange, as a stopped process or a suspended machine would be; another
// process claims the bot meanwhile. When the answer comes and the first process goes on, it neither
// sends what would follow the answer nor writes or deletes the order row: it ends with 217 and
// leaves the row to the other process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/schema.h"
#include "support/end_to_end_bot.h"
#include "support/end_to_end_exchange.h"
#include "support/pg_test_database.h"
#include "support/seed_bot_one.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::EndToEndBot;
using testing::EndToEndConfig;
using testing::EndToEndExchange;
using testing::Eventually;
using testing::Reply;

constexpr char kBetId[] = "31900081";

// One held answer: the exchange's thread waits in it until the test lets it go.
class HeldAnswer {
 public:
  // Called on the exchange's thread; returns once released (or after a long while).
  void Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 180s, [this] { return released_; });
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(lock_);
    return holding_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }
  ~HeldAnswer() { Release(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// Whether some connection to the loopback port `port` has bytes waiting to be read: the held
// answer has reached the frozen process, which will find it there when it goes on.
bool AnswerWaitsAtPort(const std::string& port) {
  const unsigned wanted = static_cast<unsigned>(std::stoul(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = remote.rfind(':');
      const std::size_t split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) != wanted) continue;
      if (std::stoul(queues.substr(split + 1), nullptr, 16) > 0) return true;
    }
  }
  return false;
}

std::vector<std::string> BetIdsOf(const Call& call) {
  std::vector<std::string> ids;
  for (const json& id : call.params.value("betIds", json::array())) ids.push_back(id);
  return ids;
}

TEST(OwnRowActsEndToEndTest, AFrozenProcessDoesNothingWithAnAnswerOnceTheRowIsClaimed) {
  const struct Case {
    const char* name;
    // Which request by bet id is held: the n-th of `method`. The hour's settlement listing is the
    // first listClearedOrders, the clean-up's look among the settled bets the second.
    const char* method;
    int nth;
    // What the settled bets list for the bet: a settlement with this profit, or nothing.
    std::optional<double> profit;
  } cases[] = {
      {"the hour's settlement listing, the bet settled", testing::kListClearedOrders, 1, 5.0},
      // The bet lapsed meanwhile: found among neither the current nor the settled bets.
      {"the hour's settlement listing, the bet gone", testing::kListClearedOrders, 1,
       std::nullopt},
      {"the clean-up's current lookup, the bet gone", testing::kListCurrentOrders, 1,
       std::nullopt},
      {"the clean-up's settled lookup, the bet gone", testing::kListClearedOrders, 2,
       std::nullopt},
      {"the clean-up's settled lookup, the bet settled", testing::kListClearedOrders, 2, 5.0},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These outlive the exchange, whose threads use them; the held answer is let go before the
    // exchange joins its threads.
    HeldAnswer held;
    std::mutex asked_lock;
    std::map<std::string, int> asked;  // requests by bet id, by method; guarded by asked_lock
    EndToEndExchange exchange(EndToEndConfig::kUser, EndToEndConfig::kPassword,
                              EndToEndConfig::kAppKey);
    testing::TPgTestDatabase db(kSchemaSql, "varnel_e2e_own_acts_" + std::to_string(++number));
    const testing::EndToEndStore store = testing::SharedStore(db.Name());
    EndToEndConfig config(store);
    // A placed bet past the clean-up delay, its row still without profit.
    testing::StoreStalePlacedBet(store, "30091", kBetId);
    const std::string order_row = "select bf_id, profit, bet_size from orders";
    const std::string row_before = store.Table(order_row);

    const std::unique_ptr<HeldAnswer, void (*)(HeldAnswer*)> release_at_end(
        &held, [](HeldAnswer* answer) { answer->Release(); });
    // The bet's settlement is listed only when the held request asks for it.
    for (const char* method : {testing::kListCurrentOrders, testing::kListClearedOrders}) {
      exchange.Fake().On(method, [&, method](const Call& call) {
        const bool cleared = std::string(method) == testing::kListClearedOrders;
        json orders = json::array();
        if (!BetIdsOf(call).empty()) {
          bool hold = false;
          {
            std::lock_guard<std::mutex> lock(asked_lock);
            hold = c.method == std::string(method) && ++asked[method] == c.nth;
          }
          if (hold) held.Wait();
          if (hold && cleared && c.profit) {
            orders.push_back({{"betId", kBetId},
                              {"marketId", "1.319000091"},
                              {"selectionId", 47972},
                              {"side", "LAY"},
                              {"profit", *c.profit},
                              {"sizeSettled", 5.0},
                              {"priceMatched", 3.0},
                              {"lastMatchedDate", testing::UtcText(-13h) + ".000Z"},
                              {"betOutcome", "WIN"}});
          }
        }
        return Reply::Result(json{{cleared ? "clearedOrders" : "currentOrders", orders},
                                  {"moreAvailable", false}});
      });
    }

    EndToEndBot first(config, exchange.Host(), store, testing::kSeedBotOneArgs);
    ASSERT_TRUE(first.WaitStarted(testing::kSeedBotOneStartLine)) << first.Output();
    ASSERT_TRUE(Eventually([&] { return held.Holding(); })) << first.Output();
    first.Child().Signal(SIGSTOP);
    const std::size_t lookups_sent = exchange.CountOf(testing::kListCurrentOrders) +
                                     exchange.CountOf(testing::kListClearedOrders);

    // Another process's claim.
    ASSERT_TRUE(testing::ClaimBotOneOnceStale(store)) << first.Output();
    const std::string claimed = store.Table("select update_time, run_interval from bots");

    // The answer comes while the first process is still frozen; then it goes on.
    held.Release();
    const std::string port = exchange.Host().substr(exchange.Host().rfind(':') + 1);
    const bool arrived = Eventually([&] { return AnswerWaitsAtPort(port); }, 30s);
    first.Child().Signal(SIGCONT);
    ASSERT_TRUE(arrived);

    ASSERT_EQ(first.Child().Wait(60s), std::optional<int>(217)) << first.Output();
    EXPECT_NE(first.Child().Stderr().find("another process has taken over the bot's row"),
              std::string::npos)
        << first.Output();
    EXPECT_EQ(store.Table(order_row), row_before) << first.Output();
    EXPECT_EQ(store.Table("select update_time, run_interval from bots"), claimed);
    EXPECT_EQ(exchange.CountOf(testing::kListCurrentOrders) +
                  exchange.CountOf(testing::kListClearedOrders),
              lookups_sent)
        << first.Output();
  }
}

}  // namespace
}  // namespace varnel
