/*
 * Checks how TBFOperation turns an operation, a location and a request style into a URL, a
 * parameter tree and a request body. Callers name a parameter by a path of enum values; the
 * setters create the nodes on that path, CheckRequiredParams adds defaults and reports what is
 * missing, and RequestBody writes the tree as text. The lookup tables are global and are built
 * before each test and the request info freed after it, and Locale is global too, so the fixture
 * restores it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/global_settings.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_operation.h"
#include "exchange/bf_request_info.h"

namespace varnel {
namespace {

class OperationParams : public ::testing::Test {
 protected:
  // The tables must exist before the first TBFOperation of a test is constructed, so operations
  // are created in test bodies and not as fixture members.
  void SetUp() override {
    BuildEndpoints();
    BuildRequestInfo();
  }
  void TearDown() override {
    FreeRequestInfo();
    // RequestBodiesAsSent changes this global, and the value would otherwise carry over into later
    // tests.
    Locale = "RU";
  }
};

// The bodies the bot's operations send, byte for byte: the envelope's member order, the escaped
// slashes of the method and the parameters as the callers set them plus the defaults the check
// adds.
TEST_F(OperationParams, RequestBodiesAsSent) {
  // The check copies this into the parameters of listEvents and listMarketCatalogue, where the
  // expected bodies show it as the last parameter.
  Locale = "EN";
  struct Case {
    TBFAPINGOperation op;
    TBFAPINGEndpointLocationType location;
    // A plain function pointer, so the lambdas below cannot capture anything and work only on the
    // operation they are given.
    void (*fill)(TBFOperation&);
    std::string body;
  };
  // Member order in the expected text follows the order of the setter calls, with defaults after
  // them. The wallet default depends on the location: "UK" for bfltUK and "AUSTRALIAN" for bfltAU.
  // Operations without defaults, such as getAccountDetails, send "params" as it stands.
  const Case cases[] = {
      {bfboListEvents, bfltUK,
       [](TBFOperation& op) {
         op.SetParamArray({boptfilter, bopteventTypeIds}, {"1"}, true);
         op.SetParamArray({boptfilter, boptmarketTypeCodes}, {"MATCH_ODDS"}, true);
         op.SetParamStrings({boptfilter, boptmarketStartTime}, {boptfrom}, {"2026-12-17T07:00:00"});
         // Reaches the marketStartTime object made by the previous call and adds "to" beside
         // "from"; it does not replace the object.
         op.SetParamStrings({boptfilter, boptmarketStartTime}, {boptto}, {"2026-12-18T07:00:00"});
       },
       R"({ "jsonrpc" : "2.0", "method" : "SportsAPING\/v1.0\/listEvents", "params" : { "filter" : )"
       R"({ "eventTypeIds" : ["1"], "marketTypeCodes" : ["MATCH_ODDS"], "marketStartTime" : )"
       R"({ "from" : "2026-12-17T07:00:00", "to" : "2026-12-18T07:00:00" } }, "locale" : "EN" }, )"
       R"("id" : 1 })"},
      {bfboListMarketCatalogue, bfltUK,
       [](TBFOperation& op) {
         // The blanks around 30002 are trimmed before it is stored, as the expected body shows.
         op.SetParamArray({boptfilter, bopteventIds}, {"30001", " 30002 "}, true);
         op.SetParamArray({boptmarketProjection}, {"EVENT", "MARKET_START_TIME"}, true);
         op.SetParamInts({}, {boptmaxResults}, {50});  // the defaults set it back to 200
       },
       R"({ "jsonrpc" : "2.0", "method" : "SportsAPING\/v1.0\/listMarketCatalogue", "params" : )"
       R"({ "filter" : { "eventIds" : ["30001", "30002"] }, "marketProjection" : ["EVENT", )"
       R"("MARKET_START_TIME"], "maxResults" : 200, "locale" : "EN" }, "id" : 1 })"},
      {bfboListClearedOrders, bfltUK,
       [](TBFOperation& op) {
         op.SetParamStrings({}, {boptbetStatus}, {"SETTLED"});
         op.SetParamArray({boptbetIds}, {"1.1", "1.2"}, true);
       },
       R"({ "jsonrpc" : "2.0", "method" : "SportsAPING\/v1.0\/listClearedOrders", "params" : )"
       R"({ "betStatus" : "SETTLED", "betIds" : ["1.1", "1.2"] }, "id" : 1 })"},
      {bfboPlaceOrders, bfltUK,
       [](TBFOperation& op) {
         op.SetParamStrings({}, {boptmarketId}, {"1.234"});
         TJSONDoc* list = op.GetParamNode({boptinstructions});
         list->push_back(TJSONDoc::object());
         // Taken after the push, since growing an array can move its elements and leave an earlier
         // pointer dangling.
         TJSONDoc* instruction = &list->back();
         op.SetParamInts({}, {boptselectionId}, {47972}, instruction);
         op.SetParamStrings({}, {boptside, boptorderType}, {"LAY", "LIMIT"}, instruction);
         // The path starts at the given instruction and not at the top of the parameters, so
         // limitOrder is created inside it. Values set as strings stay quoted in the body, as in
         // "2.5", while SetParamInts writes 47972 bare.
         op.SetParamStrings({boptlimitOrder}, {boptsize, boptprice, boptpersistenceType},
                            {"2.5", "3.1", "PERSIST"}, instruction);
         op.SetParamStrings({}, {boptcustomerRef}, {"new_0000000000001"});
       },
       R"({ "jsonrpc" : "2.0", "method" : "SportsAPING\/v1.0\/placeOrders", "params" : )"
       R"({ "marketId" : "1.234", "instructions" : [{ "selectionId" : 47972, "side" : "LAY", )"
       R"("orderType" : "LIMIT", "limitOrder" : { "size" : "2.5", "price" : "3.1", )"
       R"("persistenceType" : "PERSIST" } }], "customerRef" : "new_0000000000001" }, "id" : 1 })"},
      {bfaoGetAccountFunds, bfltUK, [](TBFOperation&) {},
       R"({ "jsonrpc" : "2.0", "method" : "AccountAPING\/v1.0\/getAccountFunds", "params" : )"
       R"({ "wallet" : "UK" }, "id" : 1 })"},
      {bfaoGetAccountFunds, bfltAU, [](TBFOperation&) {},
       R"({ "jsonrpc" : "2.0", "method" : "AccountAPING\/v1.0\/getAccountFunds", "params" : )"
       R"({ "wallet" : "AUSTRALIAN" }, "id" : 1 })"},
      {bfaoGetAccountDetails, bfltUK, [](TBFOperation&) {},
       R"({ "jsonrpc" : "2.0", "method" : "AccountAPING\/v1.0\/getAccountDetails", "params" : {}, )"
       R"("id" : 1 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OperationName[c.op]);
    TBFOperation op(c.location, bfrtRPC, c.op);
    c.fill(op);
    // Has to come before RequestBody, because this call is what adds the locale, maxResults and
    // wallet defaults.
    ASSERT_TRUE(op.CheckRequiredParams(true)) << op.ErrorMsg;
    EXPECT_EQ(op.RequestBody(), c.body);
  }
}

TEST_F(OperationParams, UrlFollowsFamilyLocationAndStyle) {
  TBFOperation funds(bfltAU, bfrtRPC, bfaoGetAccountFunds);
  EXPECT_EQ(funds.URL, EndpointURL[bfatAccount][bfltAU][bfrtRPC]);
  TBFOperation rest(bfltUK, bfrtREST, bfboListEvents);
  // REST puts the operation's name in the URL, followed by a slash. An RPC URL has no name, since
  // the envelope's "method" carries it.
  EXPECT_EQ(rest.URL, EndpointURL[bfatBetting][bfltUK][bfrtREST] + "listEvents/");
  rest.SetParamStrings({}, {boptlocale}, {"EN"});
  // A REST body is the bare parameters without the envelope. The check is not run here, so it
  // holds only the locale set by hand.
  EXPECT_EQ(rest.RequestBody(), R"({ "locale" : "EN" })");

  // A new location keeps the parameters; a new endpoint discards them.
  TBFOperation op(bfltUK, bfrtRPC, bfboListEvents);
  op.SetParamArray({boptfilter, bopteventIds}, {"1"}, true);
  op.SetLocation(bfltAU);
  EXPECT_EQ(op.URL, EndpointURL[bfatBetting][bfltAU][bfrtRPC]);
  EXPECT_NE(op.FindParamNode({boptfilter, bopteventIds}), nullptr);
  op.SetEndpoint(bfltAU, bfrtRPC, bfboListMarketCatalogue);
  EXPECT_EQ(op.FindParamNode({boptfilter}), nullptr);
  // What kind of items the reply holds follows the operation, so it changes along with the
  // endpoint.
  EXPECT_EQ(op.ItemClass, ikMarket);
}

TEST_F(OperationParams, PathsWalkIntoObjectsAndBackOut) {
  TBFOperation op(bfltUK, bfrtRPC, bfboListEvents);
  // Two steps after an object name a member inside it, a sibling after a non-object, and the
  // end marker climbs back to the top.
  ASSERT_NE(op.GetParamNode({boptfilter, bopteventIds, boptmarketTypeCodes}), nullptr);
  ASSERT_NE(op.GetParamNode({boptfilter, boptEndOfParams, boptlocale}), nullptr);
  // The new nodes start empty in the kind that suits each parameter: an array for eventIds, a text
  // for locale. This dump is compact, unlike the spaced text of RequestBody.
  EXPECT_EQ(op.Params().dump(), R"({"filter":{"eventIds":[],"marketTypeCodes":[]},"locale":""})");

  // Blank strings leave an empty array, which is removed again; the filter stays.
  TBFOperation blank(bfltUK, bfrtRPC, bfboListEvents);
  blank.SetParamArray({boptfilter, bopteventTypeIds}, {" ", "\t"}, true);
  EXPECT_EQ(blank.Params().dump(), R"({"filter":{}})");

  // Setting again keeps the member's place; strings replace members of any kind.
  TBFOperation order(bfltUK, bfrtRPC, bfboListEvents);
  order.SetParamStrings({}, {boptlocale, boptbetStatus}, {"A", "B"});
  // The number takes over the slot of the text "A", so locale stays ahead of betStatus.
  order.SetParamInts({}, {boptlocale}, {7});
  EXPECT_EQ(order.Params().dump(), R"({"locale":7,"betStatus":"B"})");

  // Finding creates nothing; deleting and clearing the root.
  EXPECT_EQ(order.FindParamNode({boptfilter, boptmarketStartTime}), nullptr);
  EXPECT_EQ(order.Params().dump(), R"({"locale":7,"betStatus":"B"})");
  // marketId was never set; deleting an absent member does nothing.
  order.DeleteParams({}, {boptlocale, boptmarketId});
  EXPECT_EQ(order.Params().dump(), R"({"betStatus":"B"})");
  // The null root selects the operation's own parameters, and the last argument empties them
  // first, which is why betStatus is gone from the dump below.
  TJSONDoc* fresh = order.GetParamNode({boptinstructions}, nullptr, true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->is_array());
  EXPECT_EQ(order.Params().dump(), R"({"instructions":[]})");

  // A root that is no object yields nothing and writes nothing.
  TJSONDoc text = "x";
  EXPECT_EQ(order.GetParamNode({boptfilter}, &text), nullptr);
  order.SetParamStrings({}, {boptlocale}, {"x"}, &text);
  EXPECT_EQ(text, "x");
}

// The wording depends on the argument. With true, missing nodes are created and then found empty,
// giving "got empty"; with false nothing is created and the report says "missing". Checking stops
// at the first problem, so placeOrders names marketId although its instructions are absent too.
TEST_F(OperationParams, RequiredParameterErrors) {
  struct Case {
    TBFAPINGOperation op;
    bool create_missing;
    std::string error;  // empty: the check passes
  };
  const Case cases[] = {
      {bfboPlaceOrders, true, "For operation placeOrders got empty required param marketId"},
      {bfboPlaceOrders, false, "For operation placeOrders missing required param marketId"},
      {bfboListMarketBook, true, "For operation listMarketBook got empty required param marketIds"},
      {bfboListTimeRanges, true,
       "For operation listTimeRanges got empty required param granularity"},
      {bfboListEvents, true, ""},           // an empty filter passes
      {bfboListMarketCatalogue, true, ""},  // maxResults comes with the defaults
      {bfboCancelOrders, false, ""},
      {bfboListClearedOrders, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(OperationName[c.op]) + (c.create_missing ? " create" : " find"));
    TBFOperation op(bfltUK, bfrtRPC, c.op);
    EXPECT_EQ(op.CheckRequiredParams(c.create_missing), c.error.empty());
    // When the check passes, the message must also be empty.
    EXPECT_EQ(op.ErrorMsg, c.error);
  }

  // A market id alone still lacks instructions; created empty nodes stay.
  TBFOperation place(bfltUK, bfrtRPC, bfboPlaceOrders);
  place.SetParamStrings({}, {boptmarketId}, {"1.2"});
  EXPECT_FALSE(place.CheckRequiredParams(true));
  EXPECT_EQ(place.ErrorMsg, "For operation placeOrders got empty required param instructions");
  EXPECT_EQ(place.Params().dump(), R"({"marketId":"1.2","instructions":[]})");

  TBFOperation deep(bfltUK, bfrtRPC, bfboListEvents);
  // Called directly to show how a nested path is reported: its names are joined with dots after
  // the operation's name and the given text.
  deep.SetParamError("missing required param", {boptfilter, boptmarketStartTime});
  EXPECT_EQ(deep.ErrorMsg,
            "For operation listEvents missing required param filter.marketStartTime");
}

}  // namespace
}  // namespace varnel
