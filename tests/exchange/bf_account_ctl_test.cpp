/*
 * Drives an account control through login, keep-alive, funds refresh, wallet choice and logout
 * against a scripted exchange that records the calls it gets. A login has the details in before it
 * returns but leaves the funds request running, so tests wait with ServeUntil until the funds
 * operation is idle before they compare call counts or destroy the control. Ticks are advanced by
 * hand, which makes the periodic calls predictable. Locale, LoginURL and the session token are
 * global state, so a case that changes one must restore it where later steps depend on it.
 */
#include "exchange/bf_account_ctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "exchange/bf_account_items.h"
#include "exchange/bf_client_fixture.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_session.h"

namespace varnel {
namespace {

using testing::Call;
using testing::DetailsResult;
using testing::FundsResult;
using testing::Reply;

constexpr char kDetails[] = "AccountAPING/v1.0/getAccountDetails";
constexpr char kFunds[] = "AccountAPING/v1.0/getAccountFunds";

class AccountCtlTest : public testing::ClientFixture {
 protected:
  // These default replies go in before a test logs in. A test that needs another answer installs
  // its own handler under the same call name.
  void SetUp() override {
    ClientFixture::SetUp();
    exchange_->On(kDetails, [](const Call&) { return Reply::Result(DetailsResult("GBP", "en")); });
    exchange_->On(kFunds, [](const Call&) { return Reply::Result(FundsResult(100, -25.5)); });
  }
  // The job is looked up by method and control together, so the answer comes from the job manager
  // and not from the control's own login state.
  bool KeepAliveEnabled() {
    TJobRec rec;
    JobManager->GetJob(rec, BindJob<&TBFAccountCtl::KeepAliveJob>(AccountCtl));
    return rec.Enabled;
  }
};

TEST_F(AccountCtlTest, LoginFetchesTheDetailsAtOnceAndStartsTheFunds) {
  // The intervals are set before the login. At -1 the details get no refresh (RefreshTicks 0),
  // funds at 2 come round every 3 ticks and the keep-alive at 1 every 2.
  AccountDetailsTicks.store(-1);
  AccountFundsTicks.store(2);
  KeepAliveTicks.store(1);
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  EXPECT_TRUE(AccountCtl->LoggedIn());
  EXPECT_EQ(AccountCtl->LastError, "");
  // Synchronous: the details are in before the login returns.
  EXPECT_EQ(CallsOf(kDetails), 1u);
  EXPECT_TRUE(AccountCtl->DetailsOp->Succeeded());
  EXPECT_EQ(AccountCtl->DetailsOp->RefreshTicks, 0);  // no periodic details
  EXPECT_TRUE(KeepAliveEnabled());
  ASSERT_TRUE(ServeUntil([&] { return !AccountCtl->FundsOp->Busy(); }));
  ASSERT_EQ(AccountCtl->FundsOp->ItemCount(), 1);
  const auto* funds = dynamic_cast<TBFAccountFunds*>(AccountCtl->FundsOp->GetItem(0));
  ASSERT_NE(funds, nullptr);
  // Amounts are held in ten-thousandths with their sign: -25.5 becomes -255000.
  EXPECT_EQ(funds->Exposure, -255000);

  // The keep-alive and the funds refresh on their timers: every interval + 1 ticks.
  EXPECT_EQ(CallsOf("keepAlive"), 0u);
  // Two ticks make the keep-alive due (1 + 1) but not the funds (2 + 1), whose single call is
  // still the one from the login. The third tick brings the second funds call.
  Tick(2);
  EXPECT_TRUE(ServeUntil([&] { return CallsOf("keepAlive") == 1; }));
  EXPECT_EQ(CallsOf(kFunds), 1u);
  Tick(1);
  EXPECT_TRUE(ServeUntil([&] { return CallsOf(kFunds) == 2 && !AccountCtl->FundsOp->Busy(); }));
}

TEST_F(AccountCtlTest, AFailedLoginSaysWhyAndStaysInactive) {
  // A refused login stops before the details are requested, and it leaves both the keep-alive job
  // and the funds refresh switched off.
  EXPECT_FALSE(AccountCtl->Login("bot-user", "wrong"));
  EXPECT_FALSE(AccountCtl->LoggedIn());
  EXPECT_EQ(AccountCtl->LastError, "Application: INVALID_USERNAME_OR_PASSWORD");
  EXPECT_FALSE(KeepAliveEnabled());
  EXPECT_FALSE(AccountCtl->FundsOp->AutoRefresh);
  EXPECT_EQ(CallsOf(kDetails), 0u);
}

TEST_F(AccountCtlTest, EveryFailedLoginLeavesItsReason) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeExchange&)> arrange;
    const char* password;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused", [](testing::FakeExchange&) {}, "wrong",
       "Application: INVALID_USERNAME_OR_PASSWORD"},
      {"success without a token",
       [](testing::FakeExchange& fake) {
         // A token of one blank counts as no token, even though the status says SUCCESS.
         fake.On("login", [](const Call&) {
           return Reply::Result(
               {{"token", " "}, {"product", "bot-app-key"}, {"status", "SUCCESS"}, {"error", ""}});
         });
       },
       "bot-password", "Application: no session token in the reply"},
      {"nothing listening",
       [](testing::FakeExchange&) { LoginURL = "https://127.0.0.1:1/api/login"; }, "bot-password",
       "Socket: 111,Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // LoginURL is global and one case redirects it, so it is saved here and put back before the
    // next case.
    const std::string login_url = LoginURL;
    c.arrange(*exchange_);
    // A reason of an earlier attempt must not stand for this one's.
    AccountCtl->LastError = "an earlier reason";
    EXPECT_FALSE(AccountCtl->Login("bot-user", c.password));
    EXPECT_EQ(AccountCtl->LastError, c.reason);
    EXPECT_FALSE(AccountCtl->LoggedIn());
    LoginURL = login_url;
    // A null handler removes the case's own reply; the successful login after the loop depends on
    // the default answer being back.
    exchange_->On("login", nullptr);
  }
  EXPECT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  EXPECT_EQ(AccountCtl->LastError, "");
}

TEST_F(AccountCtlTest, DetailsFillOnlyWhatIsStillEmpty) {
  // Both settings start empty, so the details reply supplies them.
  Locale = "";
  CurrencyCode = "";
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  EXPECT_EQ(Locale, "en");
  EXPECT_EQ(CurrencyCode, "GBP");
  ASSERT_TRUE(AccountCtl->Logout());

  Locale = "EN";
  CurrencyCode = "USD";
  // This details reply holds no item at all. The login still succeeds and the values already set
  // stay as they are.
  exchange_->On(kDetails, [](const Call&) { return Reply::Result(nlohmann::json::array()); });
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  EXPECT_EQ(Locale, "EN");
  EXPECT_EQ(CurrencyCode, "USD");
}

TEST_F(AccountCtlTest, TheWalletChoosesTheAccountEndpointOnlyWhileLoggedOut) {
  const std::string uk = EndpointURL[bfatAccount][bfltUK][bfrtRPC];
  const std::string au = EndpointURL[bfatAccount][bfltAU][bfrtRPC];
  // Wallet numbers 0 and 3 are not accepted and leave the UK address in place.
  for (const std::int16_t ignored : {0, 3}) {
    AccountCtl->SetWallet(ignored);
    EXPECT_EQ(AccountCtl->FundsOp->URL, uk);
  }
  AccountCtl->SetWallet(2);
  EXPECT_EQ(AccountCtl->DetailsOp->URL, au);
  EXPECT_EQ(AccountCtl->FundsOp->URL, au);
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  ASSERT_TRUE(ServeUntil([&] { return !AccountCtl->FundsOp->Busy(); }));
  // Once the funds operation is idle, its request is the last one recorded, so back() shows the
  // wallet that was sent with it.
  EXPECT_EQ(exchange_->Calls().back().params.value("wallet", ""), "AUSTRALIAN");
  // A wallet set during a session does not move the operations to another address.
  AccountCtl->SetWallet(1);
  EXPECT_EQ(AccountCtl->FundsOp->URL, au);
}

TEST_F(AccountCtlTest, AKeepAliveAfterTheSessionIsGoneSendsNothing) {
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  // The funds call must be finished first, or it could raise the count that is compared below.
  ASSERT_TRUE(ServeUntil([&] { return !AccountCtl->FundsOp->Busy(); }));
  SetSessionToken("");
  const std::size_t calls = exchange_->Calls().size();
  AccountCtl->KeepAliveJob(nullptr);
  EXPECT_EQ(exchange_->Calls().size(), calls);
}

TEST_F(AccountCtlTest, DestroyingALoggedInControlLogsOutAndLeavesNoJob) {
  ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
  ASSERT_TRUE(ServeUntil([&] { return !AccountCtl->FundsOp->Busy(); }));
  TBFAccountCtl* control = AccountCtl;
  // The fixture's pointer is cleared before the delete so that it never refers to a destroyed
  // control.
  AccountCtl = nullptr;
  delete control;
  EXPECT_EQ(CallsOf("logout"), 1u);
  EXPECT_FALSE(IsLoggedIn());
  // The keep-alive job and both refresh jobs are gone: the pool's clean-up is all that is left.
  EXPECT_EQ(JobManager->JobCountForTest(), 1u);
}

TEST_F(AccountCtlTest, AFailedLogoutIsNotSentAgainWhenTheControlGoes) {
  const struct {
    const char* name;
    Reply reply;
    std::chrono::seconds delay;  // before the reply comes
  } cases[] = {
      // Far longer than the logout may take, far shorter than the exchange's time-out of 90 s.
      {"never answered in time", Reply::Result({{"status", "SUCCESS"}}), std::chrono::seconds(25)},
      {"closed unanswered", Reply::Raw(""), std::chrono::seconds(0)},
      {"server error",
       Reply::Raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
       std::chrono::seconds(0)},
      {"refused", Reply::Error("NO_SESSION"), std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // By value: a held reply is made after the case, even after the test, has ended.
    exchange_->On("logout", [reply = c.reply](const Call&) { return reply; });
    exchange_->SetReplyDelay("logout", c.delay);
    // Each pass destroys its control, so every pass after the first needs a new one.
    if (AccountCtl == nullptr) AccountCtl = new TBFAccountCtl();
    ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
    ASSERT_TRUE(ServeUntil([&] { return !AccountCtl->FundsOp->Busy(); }));
    // Logout calls add up over the cases, so each case compares with its own starting count.
    const std::size_t logouts = CallsOf("logout");

    // As the bot's stop does it, then the process's end.
    const auto start = std::chrono::steady_clock::now();
    // A failed logout still uses up the one attempt: the destructor that follows must not send
    // another, which is why exactly one more call is expected.
    EXPECT_FALSE(AccountCtl->Logout());
    TBFAccountCtl* control = AccountCtl;
    AccountCtl = nullptr;
    delete control;
    // The time covers both the logout and the destruction, so a second wait in the destructor
    // would show here as well.
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(CallsOf("logout"), logouts + 1);
    // One logout's bound and a generous margin for a slow machine.
    EXPECT_LT(took, std::chrono::duration<double>(kLogoutTimeout).count() + 10.0);
    EXPECT_EQ(JobManager->JobCountForTest(), 1u);
    // The session that may still be open expires at the exchange; the next case logs in afresh.
    SetSessionToken("");
  }
}

}  // namespace
}  // namespace varnel
