/*
 * Checks how TBFio turns a reply into a value or an error. The BfioDecode tests put a body
 * straight into ResponseBody and call ParseJSON, which leaves its outcome in JSON, ErrorLevel and
 * ErrorMessage; TakeOperationResult then narrows the value to what one operation returns and moves
 * Request.FromRecord for paging. The BfioExchange tests expect the same outcomes from Execute and
 * from pooled or standalone runs over TLS. Those need the hosts, the app key and the session token
 * in place before a request is made, and all three are process-wide state.
 */
#include "exchange/bf_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/global_settings.h"
#include "common/main_thread.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "support/fake_exchange.h"
#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "transport/io_manager.h"

namespace varnel {
namespace {

using testing::Call;
using testing::Completions;
using testing::FakeExchange;
using testing::Reply;
using namespace std::chrono_literals;

// "nil" stands for no decoded value at all and so stays distinct from "null", which is a JSON null
// that was read successfully. The text is written without whitespace, so the layout of a reply
// does not affect comparisons.
std::string Minified(const TBFio& io) {
  return io.JSON ? simdjson::to_string(io.JSON->Value()) : "nil";
}

// A list of `count` orders as an order listing carries them.
std::string Orders(int count) {
  std::string list = "[";
  // The std::string on the right makes this a string concatenation, as two character pointers
  // cannot be added. A count of 0 gives "[]". The ids are all alike because paging depends on the
  // number of orders alone.
  for (int i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + std::string(R"({"betId":"1"})");
  return list + "]";
}

// Reply bodies as they come off the wire, decoded without any I/O.
TEST(BfioDecode, EveryReplyFormGivesItsLevelTextAndValue) {
  const struct {
    const char* name;
    std::string body;
    THTTPIOErrorLevel level;
    std::string message;
    const char* json;
  } cases[] = {
      {"result array", R"({"jsonrpc":"2.0","result":[{"id":"1"},{"id":"2"},{"id":"3"}],"id":1})",
       elNone, "", R"([{"id":"1"},{"id":"2"},{"id":"3"}])"},
      {"result of another kind", R"({"jsonrpc":"2.0","result":false,"id":1})", elNone, "", "false"},
      // The reply itself is never taken for the result.
      {"rpc without result or error", R"({"jsonrpc":"2.0","id":1})", elApplication,
       "Application: JSON-RPC reply without result or error", "nil"},
      {"rpc with a list but without result", R"({"jsonrpc":"2.0","currentOrders":[],"id":1})",
       elApplication, "Application: JSON-RPC reply without result or error", "nil"},
      {"null result", R"({"jsonrpc":"2.0","result":null,"id":1})", elNone, "", "null"},
      {"betting exception",
       R"({"jsonrpc":"2.0","error":{"code":-32099,"message":"ANGX-0003","data":{"APINGException":)"
       R"({"errorCode":" INVALID_SESSION_INFORMATION ","errorDetails":""},)"
       R"("exceptionname":"APINGException"}},"id":1})",
       elApplication, "Application: INVALID_SESSION_INFORMATION", "nil"},
      {"account exception",
       R"({"jsonrpc":"2.0","error":{"code":-32099,"data":{"AccountAPINGException":)"
       R"({"errorCode":"INVALID_APP_KEY"}}},"id":1})",
       elApplication, "Application: INVALID_APP_KEY", "nil"},
      {"betting exception read first",
       R"({"jsonrpc":"2.0","error":{"data":{"AccountAPINGException":{"errorCode":"B"},)"
       R"("APINGException":{"errorCode":"A"}}}})",
       elApplication, "Application: A", "nil"},
      {"exception without code", R"({"jsonrpc":"2.0","error":{"data":{"APINGException":{}}}})",
       elApplication, "Application: ", "nil"},
      {"exception not an object",
       R"({"jsonrpc":"2.0","error":{"data":{"APINGException":"TOO_MUCH_DATA"}}})", elApplication,
       "Application: ", "nil"},
      {"error without data",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":" Parse error "},"id":null})",
       elApplication, "Application: Parse error (code:-32700)", "nil"},
      {"error without data or message", R"({"jsonrpc":"2.0","error":{"code":-32700}})",
       elApplication, "Application: (code:-32700)", "nil"},
      {"error that is no object", R"({"jsonrpc":"2.0","error":"broken"})", elApplication,
       "Application: (code:0)", "nil"},
      {"error with a code of another kind",
       R"({"jsonrpc":"2.0","error":{"code":"-1","message":"m"}})", elApplication,
       "Application: m (code:0)", "nil"},
      {"error data with some other object",
       R"({"jsonrpc":"2.0","error":{"code":-32099,"data":{"SomeException":{"errorCode":"X"}}}})",
       elApplication, "Application: Unrecognized error recieved", "nil"},
      {"error data that is no object", R"({"jsonrpc":"2.0","error":{"data":"X"}})", elApplication,
       "Application: Unrecognized error recieved", "nil"},
      // The other side's texts reach the log lines cleaned of control bytes and cut short.
      {"error code with control bytes",
       R"({"jsonrpc":"2.0","error":{"data":{"APINGException":)"
       R"({"errorCode":"TOO\u001b[2J_MUCH\u0000\u0085DATA\n"}}}})",
       elApplication, "Application: TOO?[2J_MUCH??DATA", "nil"},
      {"long error code",
       R"({"jsonrpc":"2.0","error":{"data":{"APINGException":{"errorCode":")" +
           std::string(300, 'E') + R"("}}}})",
       elApplication, "Application: " + std::string(117, 'E') + "...", "nil"},
      {"message with control bytes and letters of other scripts",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse\r\nerror\u0007 \u00e9\u4e2d"}})",
       elApplication, "Application: Parse??error? \u00e9\u4e2d (code:-32700)", "nil"},
      {"login error with control bytes", R"({"token":"","status":"FAIL","error":"BAD\u0000\tX"})",
       elApplication, "Application: BAD??X", "nil"},
      {"fault string with control bytes", R"({"faultstring":"DSC\u001b-0018","detail":{}})",
       elApplication, "Application: DSC?-0018", "nil"},
      {"login success", R"({"token":"t","product":"k","status":"SUCCESS","error":""})", elNone, "",
       R"({"token":"t","product":"k","status":"SUCCESS","error":""})"},
      {"login status trimmed", R"({"token":"t","status":" SUCCESS "})", elNone, "",
       R"({"token":"t","status":" SUCCESS "})"},
      {"login failure",
       R"({"token":"","product":"k","status":"FAIL","error":"INVALID_USERNAME_OR_PASSWORD"})",
       elApplication, "Application: INVALID_USERNAME_OR_PASSWORD", "nil"},
      {"login failure without error", R"({"token":"","status":"FAIL"})", elApplication,
       "Application: ", "nil"},
      {"identity reply without status", R"({"token":"t"})", elApplication, "Application: ", "nil"},
      {"status is case sensitive", R"({"token":"t","status":"success"})", elApplication,
       "Application: ", "nil"},
      {"fault with exception",
       R"({"faultcode":"Client","faultstring":"ANGX-0003","detail":{"APINGException":)"
       R"({"errorCode":"INVALID_INPUT_DATA"}}})",
       elApplication, "Application: INVALID_INPUT_DATA", "nil"},
      {"fault with account exception",
       R"({"detail":{"AccountAPINGException":{"errorCode":"NO_SESSION"}}})", elApplication,
       "Application: NO_SESSION", "nil"},
      {"fault with fault string", R"({"faultstring":"DSC-0018","detail":{}})", elApplication,
       "Application: DSC-0018", "nil"},
      {"fault without either", R"({"detail":{"x":1}})", elNone, "", R"({"detail":{"x":1}})"},
      {"plain object", R"({"available":10.5})", elNone, "", R"({"available":10.5})"},
      {"jsonrpc wins over token", R"({"jsonrpc":"2.0","token":"t","status":"FAIL"})",
       elApplication, "Application: JSON-RPC reply without result or error", "nil"},
      {"jsonrpc wins over token, with a result",
       R"({"jsonrpc":"2.0","token":"t","status":"FAIL","result":{"a":1}})", elNone, "",
       R"({"a":1})"},
      {"top-level array", R"([{"eventType":{"id":"1"}}])", elNone, "",
       R"([{"eventType":{"id":"1"}}])"},
      {"top-level string", R"("text")", elNone, "", R"("text")"},
      {"top-level number", "42", elNone, "", "42"},
      {"top-level null", "null", elNone, "", "null"},
      {"only the first value is read", R"({"a":1} {"b":2})", elNone, "", R"({"a":1})"},
      {"empty body", "", elApplication, "Application: Error reading JSON data", "nil"},
      {"blank body", " \r\n", elApplication, "Application: Error reading JSON data", "nil"},
      {"unparsable body", R"({"jsonrpc":)", elApplication, "Application: Error reading JSON data",
       "nil"},
      {"HTML body", "<html></html>", elApplication, "Application: Error reading JSON data", "nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so neither an error nor a value of the row before can make this
    // one pass.
    TBFio io(nullptr);
    io.ResponseBody = c.body;
    EXPECT_EQ(io.ParseJSON(), c.level == elNone);
    EXPECT_EQ(io.ErrorLevel, c.level);
    EXPECT_EQ(io.ErrorMessage, c.message);
    EXPECT_EQ(Minified(io), c.json);
    // Decoding alone does not page; the position moves only when TakeOperationResult accepts an
    // order page.
    EXPECT_EQ(io.Request.FromRecord, 0);
  }
}

// Each operation takes only its own result shape; an order page moves the request to the next one.
TEST(BfioDecode, EachOperationTakesItsOwnResultShape) {
  const std::string page_of_1000 = Orders(1000);
  const char* const no_current = "Application: listCurrentOrders reply has no currentOrders list";
  const char* const no_cleared = "Application: listClearedOrders reply has no clearedOrders list";
  // When more orders are available the next position is the old one plus the orders listed: 1000
  // and 3 give 1003. The last page sets it to 0, and so does a refused reply, so 0 means the end
  // only if the call returned true. The sum may just reach the largest 32-bit value: INT32_MAX - 2
  // with two orders is taken, while INT32_MAX - 1 with two would overflow and is refused.
  const struct {
    const char* name;
    TBFAPINGOperation op;
    std::string result;
    std::int32_t from_before;
    std::int32_t from_after;
    std::string message;  // empty: the result is taken
    std::string json;
  } cases[] = {
      {"first page of more", bfboListCurrentOrders,
       R"({"currentOrders":)" + page_of_1000 + R"(,"moreAvailable":true})", 0, 1000, "",
       page_of_1000},
      {"last page", bfboListCurrentOrders,
       R"({"currentOrders":)" + Orders(2) + R"(,"moreAvailable":false})", 1000, 0, "", Orders(2)},
      {"a later page of cleared orders", bfboListClearedOrders,
       R"({"clearedOrders":)" + Orders(3) + R"(,"moreAvailable":true})", 1000, 1003, "",
       Orders(3)},
      {"the operation's own list beside the other one", bfboListCurrentOrders,
       R"({"clearedOrders":[],"currentOrders":)" + Orders(1) + R"(,"moreAvailable":true})", 5, 6, "",
       Orders(1)},
      // A page that cannot be paged on from is no last page either.
      {"more available not a boolean", bfboListCurrentOrders,
       R"({"currentOrders":)" + Orders(4) + R"(,"moreAvailable":"true"})", 7, 0,
       "Application: listCurrentOrders reply has no moreAvailable flag", "nil"},
      {"more available absent", bfboListClearedOrders, R"({"clearedOrders":[]})", 7, 0,
       "Application: listClearedOrders reply has no moreAvailable flag", "nil"},
      {"more available, no orders", bfboListClearedOrders,
       R"({"clearedOrders":[],"moreAvailable":true})", 7, 0,
       "Application: listClearedOrders reply says more orders are available but lists none",
       "nil"},
      {"a next page past the counter's end", bfboListClearedOrders,
       R"({"clearedOrders":)" + Orders(2) + R"(,"moreAvailable":true})", INT32_MAX - 1, 0,
       "Application: listClearedOrders reply says more orders are available past the last "
       "position that can be asked for",
       "nil"},
      {"a next page at the counter's end", bfboListClearedOrders,
       R"({"clearedOrders":)" + Orders(2) + R"(,"moreAvailable":true})", INT32_MAX - 2,
       INT32_MAX, "", Orders(2)},
      {"the other listing's list", bfboListCurrentOrders, R"({"clearedOrders":[]})", 7, 0,
       no_current, "nil"},
      {"the other listing's list, cleared", bfboListClearedOrders,
       R"({"currentOrders":)" + Orders(1) + R"(,"moreAvailable":true})", 7, 0, no_cleared, "nil"},
      {"an array where the object is due", bfboListCurrentOrders, Orders(1), 7, 0, no_current,
       "nil"},
      {"an empty array where the object is due", bfboListClearedOrders, "[]", 7, 0, no_cleared,
       "nil"},
      {"the list not an array", bfboListCurrentOrders, R"({"currentOrders":{}})", 0, 0, no_current,
       "nil"},
      {"a listing's array", bfboListEvents, "[]", 0, 0, "", "[]"},
      {"an object where an array is due", bfboListEvents, R"({"clearedOrders":[]})", 0, 0,
       "Application: listEvents reply is not a list", "nil"},
      {"a report", bfboPlaceOrders, R"({"status":"SUCCESS"})", 0, 0, "",
       R"({"status":"SUCCESS"})"},
      {"an array where a report is due", bfboPlaceOrders, R"([{"status":"SUCCESS"}])", 0, 0,
       "Application: placeOrders reply is not an object", "nil"},
      {"a text where the funds are due", bfaoGetAccountFunds, R"("funds")", 0, 0,
       "Application: getAccountFunds reply is not an object", "nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBFio io(nullptr);
    io.Request.FromRecord = c.from_before;
    // Each result is wrapped as a JSON-RPC reply because TakeOperationResult works on what
    // ParseJSON has already unwrapped. All the rows decode without error, so a refusal comes from
    // the shape check alone.
    io.ResponseBody = R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":1})";
    ASSERT_TRUE(io.ParseJSON());
    // An empty message in the row stands for acceptance. On refusal the decoded value is dropped
    // too, which is why those rows expect "nil" although ParseJSON had produced one.
    EXPECT_EQ(io.TakeOperationResult(c.op), c.message.empty());
    EXPECT_EQ(io.ErrorMessage, c.message);
    EXPECT_EQ(io.Request.FromRecord, c.from_after);
    EXPECT_EQ(Minified(io), c.json);
  }
}

TEST(BfioDecode, FailedDecodingKeepsAnEarlierHTTPMessageOnlyWhenItFoundNoText) {
  TBFio io(nullptr);
  // This is the state of an exchange whose HTTP status was an error before its body is decoded.
  // The empty data object that follows would otherwise read "Unrecognized error recieved", which
  // says less than the status does.
  io.SetError(elHTTP, "Bad Request");
  io.ResponseBody = R"({"jsonrpc":"2.0","error":{"data":{}}})";
  EXPECT_FALSE(io.ParseJSON());
  EXPECT_EQ(io.ErrorMessage, "HTTP: Bad Request");
  // The same object still carries the HTTP error, but this body names a code of its own, so both
  // the level prefix and the text are replaced.
  io.ResponseBody = R"({"jsonrpc":"2.0","error":{"data":{"APINGException":{"errorCode":"E"}}}})";
  EXPECT_FALSE(io.ParseJSON());
  EXPECT_EQ(io.ErrorMessage, "Application: E");
}

TEST(BfioDecode, ResetFreesTheDecodedReply) {
  TBFio io(nullptr);
  io.ResponseBody = R"({"jsonrpc":"2.0","result":[1],"id":1})";
  ASSERT_TRUE(io.ParseJSON());
  ASSERT_NE(io.JSON, nullptr);
  // Values read from io.JSON belong to the decoded document, so nothing taken from it may be used
  // after this call.
  io.Reset();
  EXPECT_EQ(io.JSON, nullptr);
}

// Serves both as the method in the request body and as the key under which the fake's handlers are
// set, so the two cannot drift apart.
const char kListEventTypes[] = "SportsAPING/v1.0/listEventTypes";

// `status` is everything after the protocol version, so "502" alone makes a status line without a
// reason. The length is computed from the body, which keeps the reply complete even when the body
// is empty.
std::string RawResponse(const std::string& status, const std::string& content_type,
                        const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Exchanges of the client's kind against the fake exchange over verified TLS.
class BfioExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestCA(); }
  void SetUp() override {
    // Completions are expected on the main thread, so the queue has to know that the test's thread
    // is the one.
    MainThreadQueue::Instance().SetMainThread();
    // ApiRequest reads EndpointURL when it is called, so the hosts must point at the fake before
    // any test builds a request.
    fake_.PointClientHere();
    AppKey = "bot-app-key";
    SetSessionToken("bot-session-token");
  }
  // Token and key are globals that outlive the fixture; clearing them keeps a later test from
  // running with this one's session.
  void TearDown() override {
    SetSessionToken("");
    AppKey.clear();
  }

  // Builds a new record on each call from the current endpoint table, so a test may change its
  // copy, as the one with the unreachable host does.
  THTTPConnRec ApiRequest() {
    THTTPConnRec request;
    SetupRequest(request, EndpointURL[bfatBetting][bfltUK][bfrtRPC]);
    request.Body = std::string(R"({"jsonrpc":"2.0","method":")") + kListEventTypes +
                   R"(","params":{"filter":{}},"id":1})";
    return request;
  }

  FakeExchange fake_;
  Completions completions_;
};

TEST_F(BfioExchange, HTTPLevelRepliesEndInTheirLevelAndText) {
  const std::string success = R"({"jsonrpc":"2.0","result":[{"id":"7"}],"id":1})";
  const std::string failure = R"({"jsonrpc":"2.0","error":{"code":-32099,"data":{"APINGException":)"
                              R"({"errorCode":"TOO_MUCH_DATA"}}},"id":1})";
  const struct {
    const char* name;
    std::string response;
    THTTPIOErrorLevel level;
    std::string message;
    const char* json;
  } cases[] = {
      {"exchange's own content type",
       RawResponse("200 OK", "application/json;charset=UTF-8", success), elNone, "",
       R"([{"id":"7"}])"},
      {"content type in capitals", RawResponse("200 OK", "Application/JSON", success), elNone, "",
       R"([{"id":"7"}])"},
      // What the other side said stays in the message: a gateway's page is not the exchange's.
      {"HTML page", RawResponse("200 OK", "text/html", "<html>busy</html>"), elApplication,
       "Application: Unsupported content type recieved (HTTP 200 OK)", "nil"},
      {"a longer type name", RawResponse("200 OK", "application/jsonp", success), elApplication,
       "Application: Unsupported content type recieved (HTTP 200 OK)", "nil"},
      {"no content type",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(success.size()) + "\r\n\r\n" +
           success,
       elApplication, "Application: Unsupported content type recieved (HTTP 200 OK)", "nil"},
      {"empty JSON body", RawResponse("200 OK", "application/json", ""), elApplication,
       "Application: Error reading JSON data", "nil"},
      {"error page", RawResponse("503 Service Unavailable", "text/html", "<html></html>"),
       elApplication,
       "Application: Unsupported content type recieved (HTTP 503 Service Unavailable)", "nil"},
      {"gateway page without a reason", RawResponse("502", "text/html", "<html></html>"),
       elApplication, "Application: Unsupported content type recieved (HTTP 502)", "nil"},
      {"reason with bytes a log line should not carry",
       RawResponse("504 Gate\x1b[2Jway\xc3\xa9 " + std::string(200, 'x'), "text/plain", "late"),
       elApplication,
       // The reason is cut to 120 bytes with its "...", 14 of them before the run of x; a
       // letter of valid UTF-8 stays whole.
       "Application: Unsupported content type recieved (HTTP 504 Gate?[2Jway\xc3\xa9 " +
           std::string(103, 'x') + "...)",
       "nil"},
      {"reason with invalid UTF-8", RawResponse("503 Busy\xc3\x28\xed\xa0\x80\xff", "text/plain", ""),
       elApplication, "Application: Unsupported content type recieved (HTTP 503 Busy?(???"
       "?)",
       "nil"},
      {"JSON error with an error status",
       RawResponse("400 Bad Request", "application/json", failure), elApplication,
       "Application: TOO_MUCH_DATA", "nil"},
      {"JSON success with an error status",
       RawResponse("500 Internal Server Error", "application/json", success), elHTTP,
       "HTTP: Internal Server Error", R"([{"id":"7"}])"},
      {"unrecognised JSON error with an error status",
       RawResponse("500 Internal Server Error", "application/json",
                   R"({"jsonrpc":"2.0","error":{"data":{}}})"),
       elHTTP, "HTTP: Internal Server Error", "nil"},
  };
  // One object runs every row, so Execute also has to clear what the row before left: the HTML
  // page follows a success and must still end with no value.
  TBFio io(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to `c` and is replaced in the next round. Execute returns only when the
    // exchange is over, so it is called while its row is current.
    fake_.On(kListEventTypes, [&](const Call&) { return Reply::Raw(c.response); });
    EXPECT_EQ(io.Execute(ApiRequest()), c.level == elNone);
    EXPECT_EQ(io.ErrorLevel, c.level);
    EXPECT_EQ(io.ErrorMessage, c.message);
    EXPECT_EQ(Minified(io), c.json);
    // The raw body is released once the reply has been dealt with, whether it was decoded or
    // refused for its type. Only the decoded value and the error remain for the caller.
    EXPECT_EQ(io.ResponseBody, "");
  }
}

TEST_F(BfioExchange, APICallsKeepTheirConnectionAlive) {
  // The inner braces make one object with a single pair and the outer ones the list around it,
  // giving [{"marketCount":3}].
  fake_.On(kListEventTypes, [](const Call&) {
    return Reply::Result(nlohmann::json::array({{{"marketCount", 3}}}));
  });
  // The same object makes both calls; a new one for each call would not show that a connection is
  // carried over from one Execute to the next.
  TBFio io(nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(io.Execute(ApiRequest())) << io.ErrorMessage;
    EXPECT_EQ(Minified(io), R"([{"marketCount":3}])");
  }
  const auto calls = fake_.Calls();
  // Has to be an ASSERT, because the lines below index both calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Header("connection"), "keep-alive");
  EXPECT_EQ(calls[0].Header("keep-alive"), "360");
  // Equal connection numbers tie the two calls together, and the total of 1 rules out a further
  // connection that was opened and left unused.
  EXPECT_EQ(calls[1].connection, calls[0].connection);
  EXPECT_EQ(fake_.Connections(), 1);
}

TEST_F(BfioExchange, ExchangeRefusesTheSessionItDoesNotKnow) {
  // No handler is set in this test, so the refusals are the fake's own answers to a token other
  // than the one the fixture set.
  SetSessionToken("stale-token");
  TBFio io(nullptr);
  EXPECT_FALSE(io.Execute(ApiRequest()));
  EXPECT_EQ(io.ErrorMessage, "Application: INVALID_SESSION_INFORMATION");
  // The second request goes to the other API family and the other location, and must read the same
  // although it runs on an object that has just failed.
  THTTPConnRec account;
  SetupRequest(account, EndpointURL[bfatAccount][bfltAU][bfrtRPC]);
  account.Body = R"({"jsonrpc":"2.0","method":"AccountAPING/v1.0/getAccountFunds","id":1})";
  EXPECT_FALSE(io.Execute(account));
  EXPECT_EQ(io.ErrorMessage, "Application: INVALID_SESSION_INFORMATION");
}

TEST_F(BfioExchange, PooledExchangesDecodeOnTheirWorker) {
  fake_.On(kListEventTypes, [](const Call&) { return Reply::Error("TOO_MANY_REQUESTS"); });
  // The pool makes its exchanges through this factory, so its workers run TBFio and the replies
  // arrive decoded. Being a local, the pool is destroyed before the fixture's completions_ and
  // fake_, which its requests use.
  TIOManager pool(&MakeIO<TBFio>);
  pool.Execute(ApiRequest(), completions_.Event(), 0);
  ASSERT_TRUE(completions_.WaitFor(1));
  // Decoding happens on the worker, yet the completion is delivered on the main thread, where
  // callers may touch their own state.
  EXPECT_TRUE(completions_.Last().on_main_thread);
  EXPECT_EQ(completions_.Last().message, "Application: TOO_MANY_REQUESTS");
  // Replaced only after the first completion has arrived; any earlier, and the first request might
  // already get this reply.
  fake_.On(kListEventTypes, [](const Call&) { return Reply::Result(nlohmann::json::array()); });
  pool.Execute(ApiRequest(), completions_.Event(), 0);
  // Completions are counted from the start of the test, so 2 means one more than before.
  ASSERT_TRUE(completions_.WaitFor(2));
  // The error of the first run must not show up in the second, whichever exchange of the pool
  // carries it.
  EXPECT_EQ(completions_.Last().level, elNone);
  EXPECT_EQ(completions_.Last().json, "[]");
}

TEST_F(BfioExchange, WithoutSessionNothingIsSentAndAnEarlierErrorGoes) {
  TBFio io(nullptr);
  // An earlier run that failed at the socket must not decide how the next one reads.
  THTTPConnRec unreachable = ApiRequest();
  {
    const auto& ca = testing::TestCA::Instance();
    // This server presents a certificate the client does not trust, so the run fails at network
    // level before any HTTP reply. The block ends the server's life before the second half of the
    // test.
    testing::LoopbackServer untrusted(testing::LoopbackServer::Answer(""), ca.untrusted.cert,
                                      ca.untrusted.key);
    unreachable.Host = "localhost";
    unreachable.Port = untrusted.PortText();
    EXPECT_FALSE(io.Execute(unreachable));
  }
  EXPECT_EQ(io.ErrorLevel, elNetwork);

  SetSessionToken("");
  testing::LogCapture log;
  EXPECT_FALSE(io.Execute(ApiRequest()));
  // The level has changed from elNetwork to elApplication, which shows that the missing session is
  // reported as an outcome of its own and not on top of the old error.
  EXPECT_EQ(io.ErrorLevel, elApplication);
  EXPECT_EQ(io.ErrorMessage, "Application: Not logged in");
  EXPECT_NE(log.text.find("Not logged in"), std::string::npos);
  // The first run went to the other server and the second stopped before connecting, so the fake
  // has seen no connection at all.
  EXPECT_EQ(fake_.Connections(), 0);
}

TEST_F(BfioExchange, WithoutSessionAnAsynchronousRunStillCompletes) {
  SetSessionToken("");
  // The exchange is handed over by unique_ptr, so the test has no object left to ask and learns
  // the outcome only through the completion. If a run refused at the start skipped that event, its
  // caller would wait in vain.
  THTTPIO::ExecuteStandaloneAsync(std::make_unique<TBFio>(nullptr), completions_.Event(),
                                  ApiRequest());
  ASSERT_TRUE(completions_.WaitFor(1));
  EXPECT_TRUE(completions_.Last().on_main_thread);
  EXPECT_EQ(completions_.Last().message, "Application: Not logged in");
  // A run refused before sending must also leave the count of running exchanges, or anything
  // waiting for that count to reach zero would not finish.
  EXPECT_EQ(THTTPIO::RunningCount(), 0u);
  EXPECT_EQ(fake_.Connections(), 0);
}

TEST_F(BfioExchange, ASocketErrorLeavesTheBodyAsRead) {
  // Announces 50 bytes, sends the five of "[1,2," and then drops the connection, so the client
  // sees a correct header and a body that breaks off. A connection that brings no request gets no
  // answer.
  testing::LoopbackServer cut_short([](testing::ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
        "\r\n[1,2,");
    connection.Reset();
  });
  THTTPConnRec request;
  SetupRequest(request, cut_short.Url("/exchange/betting/json-rpc/v1"));
  TBFio io(nullptr);
  EXPECT_FALSE(io.Execute(request));
  EXPECT_EQ(io.ErrorLevel, elNetwork);
  // After a socket error the body is not decoded, since a fragment could be mistaken for a reply.
  // Unlike in the HTTP-level cases, ResponseBody keeps the bytes that arrived.
  EXPECT_EQ(io.JSON, nullptr);
  EXPECT_EQ(io.ResponseBody, "[1,2,");
}

}  // namespace
}  // namespace varnel
