/*
 * Drives TBFOrdersCtl through whole placeOrders runs against a scripted exchange. A test sets the
 * reply for kPlace, binds an Owner to OnOrderDone, places an order and then serves the main thread
 * until the Owner has been called. The Owner copies what it needs out of the finished operation,
 * since that operation may be freed right after the handler. Leaks are found by comparing the
 * number of live run links with the number taken once the login had settled.
 */
#include "exchange/bf_orders_ctl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/bf_client_fixture.h"
#include "exchange/bf_execution_report.h"
#include "exchange/bf_run_link.h"

namespace varnel {
namespace {

using nlohmann::json;
using testing::Call;
using testing::Reply;

constexpr char kPlace[] = "SportsAPING/v1.0/placeOrders";

// Builds a placeOrders result with one instruction report. Status and error code exist on two
// levels, the whole report and the instruction, so a test can tell which one it reads back. An
// empty error leaves its errorCode member out, and a betId appears only when the instruction
// itself succeeded.
json Report(const std::string& status, const std::string& error, const std::string& instr_status,
            const std::string& instr_error, const std::string& ref) {
  json instruction = {{"status", instr_status}};
  if (!instr_error.empty()) instruction["errorCode"] = instr_error;
  if (instr_status == "SUCCESS") instruction["betId"] = "31242";
  json report = {{"customerRef", ref},
                 {"status", status},
                 {"marketId", "1.234"},
                 {"instructionReports", json::array({instruction})}};
  if (!error.empty()) report["errorCode"] = error;
  return report;
}

// The owner's side: sees every finished order and may keep or free it.
struct Owner {
  int calls = 0;
  // Starts at -1 so that a handler that never ran differs from one that ran with no report, which
  // sets 0.
  std::int32_t reports = -1;
  bool frees = false;
  bool success = false;
  bool not_written = false;
  std::string id, error, instr_error, op_error;
  // Copies everything into the Owner's own fields, because the operation is gone once this
  // returns, or earlier when frees is set. The report fields keep their defaults when the run
  // brought no report.
  void Done(TBFOperation* sender) {
    ++calls;
    op_error = sender->ErrorMsg;
    not_written = sender->NotWritten();
    reports = sender->ItemCount();
    if (sender->ItemCount() > 0) {
      const auto* report = dynamic_cast<TBFOrderExecutionReport*>(sender->GetItem(0));
      success = report->Success;
      id = report->Id;
      error = report->ErrorCode;
      instr_error = report->InstrErrorCode;
    }
    MainThreadQueue::Instance().Wake();
    // Comes last because nothing may touch sender afterwards. Set frees only together with the
    // control's HandlerOwnsOps; without that flag the control deletes the operation itself.
    if (frees) delete sender;
  }
  // The event carries this object's address, so the Owner has to stay in place while an order can
  // still finish.
  TBFNotifyEvent Event() { return BindNotify<&Owner::Done>(this); }
};

class OrdersCtlTest : public testing::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ASSERT_TRUE(AccountCtl->Login("bot-user", "bot-password"));
    // The login also starts a funds operation. If it were still running here, its link would be
    // counted in links_, and OrdersGone would wait for a number the orders alone do not bring
    // back.
    ASSERT_TRUE(ServeUntil([] { return !AccountCtl->FundsOp->Busy(); }));
    links_ = TBFRunLink::LiveCountForTest();
  }
  // Every order operation has been freed, and with it its link.
  bool OrdersGone() {
    return ServeUntil([&] { return TBFRunLink::LiveCountForTest() == links_; });
  }
  // Amounts are in ten-thousandths: a price of 30500 is 3.05 and a size of 25000 is 2.5. The
  // default TWriteBy does not hold the order back.
  bool Place(TBFOrdersCtl& control, const std::string& market, TMoney size,
             std::string* error = nullptr) {
    return control.PlaceOrder(market, 47972, osLAY, size, 30500, true, "new_0000000000001", 0,
                              TWriteBy{}, error);
  }

  // Live links after the login, the level to which each test's orders have to return.
  std::size_t links_ = 0;
};

TEST_F(OrdersCtlTest, OneLimitLayOrderAsTheExchangeWantsIt) {
  exchange_->On(kPlace, [](const Call&) {
    return Reply::Result(Report("SUCCESS", "", "SUCCESS", "", "new_0000000000001"));
  });
  TBFOrdersCtl control;
  Owner owner;
  control.OnOrderDone = owner.Event();
  ASSERT_TRUE(Place(control, "1.234", 25000));
  ASSERT_TRUE(ServeUntil([&] { return owner.calls > 0; }));
  // The control freed the operation after the owner's handler: nothing is left over.
  EXPECT_TRUE(OrdersGone());
  EXPECT_TRUE(owner.success);
  EXPECT_EQ(owner.id, "new_0000000000001");

  const Call call = exchange_->Calls().back();
  EXPECT_EQ(call.method, kPlace);
  // Compares raw text, so member order, spacing and quoting count as well as values: size and
  // price travel as strings without trailing zeros, while selectionId is a bare number. Searching
  // for a part leaves the rest of the JSON-RPC envelope open.
  EXPECT_NE(call.body.find(R"("params" : { "instructions" : [{ "orderType" : "LIMIT", )"
                           R"("side" : "LAY", "selectionId" : 47972, )"
                           R"("customerOrderRef" : "new_0000000000001", "limitOrder" : )"
                           R"({ "size" : "2.5", "price" : "3.05", "persistenceType" : "PERSIST" )"
                           R"(} }], "marketId" : "1.234", "customerRef" : "new_0000000000001" })"),
            std::string::npos)
      << call.body;
}

// The order's write-by window reaches its request: past it nothing goes out, and the owner learns
// that the order was never written, which a run that failed after sending never says.
TEST_F(OrdersCtlTest, AnOrderPastItsWriteByWindowIsNeverWrittenAndSaysSo) {
  // An empty reply makes the open case fail too, but only after its request was sent. Both runs
  // thus end without a report, and NotWritten is what tells them apart.
  exchange_->On(kPlace, [](const Call&) { return Reply::Raw(""); });
  const struct Case {
    const char* what;
    TWriteBy window;
    bool written;
  } cases[] = {
      {"closed", TWriteBy::Closed(), false},
      {"open", TWriteBy::Within(std::chrono::minutes(1), std::chrono::steady_clock::now(),
                                NowLocal()),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The exchange keeps its calls across both cases, so each case counts only the calls added
    // since this point.
    const std::size_t calls = exchange_->Calls().size();
    TBFOrdersCtl control;
    Owner owner;
    control.OnOrderDone = owner.Event();
    // A closed window is no refused start: PlaceOrder still returns true, and the outcome arrives
    // through the handler.
    ASSERT_TRUE(control.PlaceOrder("1.234", 47972, osLAY, 25000, 30500, true, "new_1", 0,
                                   c.window));
    ASSERT_TRUE(ServeUntil([&] { return owner.calls > 0; }));
    EXPECT_EQ(owner.reports, 0);
    EXPECT_EQ(owner.not_written, !c.written) << owner.op_error;
    EXPECT_EQ(exchange_->Calls().size() - calls, c.written ? 1u : 0u);
  }
}

TEST_F(OrdersCtlTest, TheInstructionCarriesTheReferenceOnlyWhenTheExchangeCanKeepIt) {
  // Echoes the customerRef of the request, so the report fits each reference in the table without
  // a handler per case.
  exchange_->On(kPlace, [](const Call& call) {
    return Reply::Result(
        Report("SUCCESS", "", "SUCCESS", "", call.params.value("customerRef", "")));
  });
  const struct Case {
    std::string ref;
    bool in_instruction;
  } cases[] = {
      {"new_0000000000001", true},
      {std::string(32, 'r'), true},
      {std::string(33, 'r'), false},  // longer than the exchange keeps: sent as customerRef only
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    TBFOrdersCtl control;
    Owner owner;
    control.OnOrderDone = owner.Event();
    ASSERT_TRUE(control.PlaceOrder("1.234", 47972, osLAY, 25000, 30500, true, c.ref, 0));
    ASSERT_TRUE(ServeUntil([&] { return owner.calls > 0; }));
    const json instruction = exchange_->Calls().back().params["instructions"][0];
    EXPECT_EQ(instruction.contains("customerOrderRef"), c.in_instruction);
    // The reference is read only when present, because operator[] on a const json object requires
    // the key to exist.
    if (c.in_instruction) {
      EXPECT_EQ(instruction["customerOrderRef"], c.ref);
    }
  }
  EXPECT_TRUE(OrdersGone());
}

TEST_F(OrdersCtlTest, SizesAreRoundedToTwoDecimalsAsSent) {
  exchange_->On(kPlace, [](const Call&) {
    return Reply::Result(Report("SUCCESS", "", "SUCCESS", "", "new_0000000000001"));
  });
  // Sizes in ten-thousandths with the text expected: 33333 is 3.3333 and goes out as 3.33, 33360
  // is 3.336 and becomes 3.34. The two exact halves go different ways, 2.125 down to 2.12 and
  // 0.045 up to 0.05, so neither plain half-up nor half-to-even rounding would pass.
  const struct {
    TMoney size;
    const char* sent;
  } cases[] = {{33333, "3.33"}, {33360, "3.34"}, {70000, "7"}, {21250, "2.12"}, {450, "0.05"}};
  TBFOrdersCtl control;
  for (const auto& c : cases) {
    // Waiting for one call more than before makes sure that back() is this order's request and not
    // the previous one's.
    const std::size_t before = exchange_->Calls().size();
    ASSERT_TRUE(Place(control, "1.234", c.size));
    ASSERT_TRUE(exchange_->WaitForCalls(before + 1));
    EXPECT_EQ(exchange_->Calls().back().params["instructions"][0]["limitOrder"]["size"], c.sent);
  }
  // The loop waited for requests only, so replies may still be under way; they are served here
  // while the control exists.
  ASSERT_TRUE(OrdersGone());
}

TEST_F(OrdersCtlTest, ARefusalReachesTheOwnerWithBothCodes) {
  exchange_->On(kPlace, [](const Call&) {
    return Reply::Result(
        Report("FAILURE", "MARKET_SUSPENDED", "FAILURE", "ERROR_IN_ORDER", "new_0000000000001"));
  });
  TBFOrdersCtl control;
  // Hands the finished operation to the handler, which deletes it because frees is set; one
  // without the other would leak it or free it twice.
  control.HandlerOwnsOps = true;
  Owner owner;
  owner.frees = true;
  control.OnOrderDone = owner.Event();
  ASSERT_TRUE(Place(control, "1.234", 25000));
  ASSERT_TRUE(ServeUntil([&] { return owner.calls > 0; }));
  // False is also the Owner's starting value, so it is the two codes below that prove the report
  // arrived.
  EXPECT_FALSE(owner.success);
  EXPECT_EQ(owner.error, "MARKET_SUSPENDED");
  EXPECT_EQ(owner.instr_error, "ERROR_IN_ORDER");
}

// Puts the report's members at the top level of the reply, next to jsonrpc and id, so that valid
// report data is there but no result member.
std::string ReportBesideResult(json report) {
  report["jsonrpc"] = "2.0";
  report["id"] = 1;
  return report.dump();
}

// A reply that does not carry the execution report in its place says nothing about the order:
// the run fails without a report, which the bot keeps as an order never answered.
TEST_F(OrdersCtlTest, AReplyWithoutItsReportFailsTheRunWithoutAReport) {
  const json report = Report("SUCCESS", "", "SUCCESS", "", "new_0000000000001");
  const struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"neither result nor error", R"({"jsonrpc":"2.0","id":1})",
       "Application: JSON-RPC reply without result or error"},
      // A report whose bet id would otherwise be taken for the order's.
      {"the report beside the place of the result", ReportBesideResult(report),
       "Application: JSON-RPC reply without result or error"},
      {"reports in an array", json{{"jsonrpc", "2.0"}, {"result", {report}}, {"id", 1}}.dump(),
       "Application: placeOrders reply is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_->On(kPlace, [&c](const Call&) { return Reply::Raw(testing::JSONResponse(c.body)); });
    TBFOrdersCtl control;
    control.HandlerOwnsOps = true;
    Owner owner;
    owner.frees = true;
    control.OnOrderDone = owner.Event();
    ASSERT_TRUE(Place(control, "1.234", 25000));
    ASSERT_TRUE(ServeUntil([&] { return owner.calls > 0; }));
    // Zero, not -1: the handler did run, and the operation it received held no report.
    EXPECT_EQ(owner.reports, 0);
    EXPECT_EQ(owner.op_error, c.error);
    EXPECT_TRUE(OrdersGone());
  }
}

TEST_F(OrdersCtlTest, ARunWithoutReportStillEndsInTheHandlers) {
  exchange_->On(kPlace, [](const Call&) { return Reply::Error("INVALID_SESSION_INFORMATION"); });
  TBFOrdersCtl control;
  control.HandlerOwnsOps = true;  // but no owner's handler: the control still frees its orders
  // The start succeeds and the error comes with the reply. With no handler to observe it, the
  // freed link is the only sign that the run ended.
  ASSERT_TRUE(Place(control, "1.234", 25000));
  EXPECT_TRUE(OrdersGone());
}

// An empty market id is caught before anything is sent. PlaceOrder returns false with the reason
// in error, and the handler is not called, so a caller must treat the return value as the final
// word on such an order.
TEST_F(OrdersCtlTest, ARefusedStartIsToldAndLeavesNothingBehind) {
  TBFOrdersCtl control;
  Owner owner;
  control.OnOrderDone = owner.Event();
  std::string error;
  EXPECT_FALSE(Place(control, "", 25000, &error));
  EXPECT_EQ(error, "For operation placeOrders got empty required param marketId");
  EXPECT_EQ(TBFRunLink::LiveCountForTest(), links_);  // the operation is gone already
  EXPECT_EQ(owner.calls, 0);
  EXPECT_EQ(CallsOf(kPlace), 0u);
}

TEST_F(OrdersCtlTest, AControlFreedWithOrdersInFlightDropsTheirReplies) {
  exchange_->On(kPlace, [](const Call&) {
    return Reply::Result(Report("SUCCESS", "", "SUCCESS", "", "new_0000000000001"));
  });
  // Held replies keep the order in flight for as long as the test needs to destroy the control.
  exchange_->HoldReplies();
  Owner owner;
  auto control = std::make_unique<TBFOrdersCtl>();
  control->OnOrderDone = owner.Event();
  const std::size_t before = exchange_->Calls().size();
  ASSERT_TRUE(Place(*control, "1.234", 25000));
  // The request has to reach the exchange before the control goes, otherwise the test would cover
  // an order that was never sent.
  ASSERT_TRUE(exchange_->WaitForCalls(before + 1));
  control.reset();
  exchange_->ReleaseReplies();
  EXPECT_TRUE(OrdersGone());
  EXPECT_EQ(owner.calls, 0);
}

}  // namespace
}  // namespace varnel
