/*
 * Pins the vocabulary of the exchange API (operations, parameters, enumerations, start-up settings
 * and event types) to literal expected values. Most of it sits in arrays indexed by an enumerator,
 * so a test reads an entry directly and compares its text or number. RequestInfo and EventTypes
 * are different: they are globals filled by a Build function and reset to null by a Free function.
 * The tests that read them therefore call Build first, check the contents, and check the reset
 * last.
 */
#include "exchange/bf_vocabulary.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exchange/bf_event_types.h"
#include "exchange/bf_request_info.h"

namespace varnel {
namespace {

using Required = std::vector<std::pair<TBFAPINGOperationParam, bool>>;  // param, may be empty

// What one operation must look like across four parallel tables: its method name, its API family,
// the kind of item it yields and the parameters its request must carry.
struct OperationRow {
  TBFAPINGOperation op;
  const char* method;
  TBFAPINGapiType family;
  TBFItemKind kind;
  // Compared position by position with Paths and AllowEmpty, so the order counts. An empty list
  // requires that the operation has no entry in either.
  Required required;
};

// These two lists must stay above kOperations, which copies them: objects in one source file are
// initialised in the order of their definitions, so a later definition would be copied before it
// is constructed.
const Required kFilter = {{boptfilter, true}};
const Required kMarketAndInstructions = {{boptmarketId, false}, {boptinstructions, false}};

// The row index doubles as the operation's value, so rows must follow the enumerator order. A new
// operation needs its row at that same position, not just at the end.
const OperationRow kOperations[] = {
    {bfboListCompetitions, "listCompetitions", bfatBetting, ikCompetition, kFilter},
    {bfboListCountries, "listCountries", bfatBetting, ikCountry, kFilter},
    {bfboListCurrentOrders, "listCurrentOrders", bfatBetting, ikCurrentOrder, {}},
    {bfboListClearedOrders, "listClearedOrders", bfatBetting, ikClearedOrder, {}},
    {bfboListEvents, "listEvents", bfatBetting, ikEvent, kFilter},
    {bfboListEventTypes, "listEventTypes", bfatBetting, ikEventType, kFilter},
    {bfboListMarketBook, "listMarketBook", bfatBetting, ikMarketBook, {{boptmarketIds, false}}},
    {bfboListMarketCatalogue,
     "listMarketCatalogue",
     bfatBetting,
     ikMarket,
     {{boptfilter, true}, {boptmaxResults, false}}},
    {bfboListMarketProfitAndLoss, "listMarketProfitAndLoss", bfatBetting, ikResultsItem, {}},
    {bfboListMarketTypes, "listMarketTypes", bfatBetting, ikMarketType, kFilter},
    {bfboListTimeRanges,
     "listTimeRanges",
     bfatBetting,
     ikResultsItem,
     {{boptfilter, true}, {boptgranularity, false}}},
    {bfboListVenues, "listVenues", bfatBetting, ikVenue, kFilter},
    {bfboPlaceOrders, "placeOrders", bfatBetting, ikOrderExecutionReport, kMarketAndInstructions},
    {bfboCancelOrders, "cancelOrders", bfatBetting, ikOrderExecutionReport, {}},
    {bfboReplaceOrders, "replaceOrders", bfatBetting, ikOrderExecutionReport,
     kMarketAndInstructions},
    {bfboUpdateOrders, "updateOrders", bfatBetting, ikOrderExecutionReport, kMarketAndInstructions},
    {bfaoGetAccountDetails, "getAccountDetails", bfatAccount, ikAccountDetails, {}},
    {bfaoGetAccountFunds, "getAccountFunds", bfatAccount, ikAccountFunds, {}},
    {bfaoGetAccountStatement, "getAccountStatement", bfatAccount, ikResultsItem, {}},
    {bfaoListCurrencyRates, "listCurrencyRates", bfatAccount, ikResultsItem, {}},
};

TEST(BfVocabulary, MethodFamilyItemKindAndRequiredParameters) {
  // A missing or surplus row stops the build instead of leaving an operation unchecked.
  static_assert(std::size(kOperations) == kOperationCount);
  BuildRequestInfo();
  for (int i = 0; i < kOperationCount; ++i) {
    const OperationRow& row = kOperations[i];
    SCOPED_TRACE(row.method);
    // A misplaced row ends the test here, because the checks below would otherwise compare it with
    // another operation's entries.
    ASSERT_EQ(row.op, i);
    EXPECT_STREQ(OperationName[i], row.method);
    EXPECT_EQ(OperationApiType[i], row.family);
    EXPECT_EQ(OperationItemClass[i], row.kind);
    ASSERT_NE(RequestInfo[i], nullptr);
    const TBFOpReqInfo& info = *RequestInfo[i];
    // Both lengths are asserted before the loop, which indexes Paths and AllowEmpty by the
    // position in the expected list.
    ASSERT_EQ(info.Paths.size(), row.required.size());
    ASSERT_EQ(info.AllowEmpty.size(), row.required.size());
    for (std::size_t p = 0; p < row.required.size(); ++p) {
      // The expected path is built from a single parameter, so a required parameter nested inside
      // another would not match.
      EXPECT_EQ(info.Paths[p], TBFParamPath{row.required[p].first}) << p;
      EXPECT_EQ(info.AllowEmpty[p], row.required[p].second) << p;
    }
  }
  FreeRequestInfo();
  // Freeing must also set each slot back to null, so that a stale pointer cannot be mistaken for a
  // built entry.
  for (const auto& info : RequestInfo) EXPECT_EQ(info, nullptr);
}

TEST(BfVocabulary, JsonRpcMethodIsTheFamilyPrefixAndTheName) {
  const std::pair<TBFAPINGOperation, const char*> cases[] = {
      {bfboListEvents, "SportsAPING/v1.0/listEvents"},
      {bfboUpdateOrders, "SportsAPING/v1.0/updateOrders"},
      {bfaoGetAccountFunds, "AccountAPING/v1.0/getAccountFunds"},
      {bfaoListCurrencyRates, "AccountAPING/v1.0/listCurrencyRates"},
  };
  for (const auto& [op, method] : cases) {
    // The prefix is found in two steps, from operation to family and from family to prefix:
    // bfboListEvents gives bfatBetting, whose prefix "SportsAPING/v1.0/" goes before "listEvents".
    // The std::string is what makes + join text, since two C strings cannot be added.
    EXPECT_EQ(std::string(ApiPrefix[OperationApiType[op]]) + OperationName[op], method);
  }
  EXPECT_STREQ(WalletName[bfltUK], "UK");
  EXPECT_STREQ(WalletName[bfltAU], "AUSTRALIAN");
}

TEST(BfVocabulary, ParamNamesAreDistinctMembersAndEndOfParamsHasNone) {
  EXPECT_STREQ(ParamName[boptEndOfParams], "");
  std::set<std::string> seen;
  for (int p = 1; p < kParamCount; ++p) {
    // The null check has to end the test, because the insert below builds a std::string from this
    // pointer.
    ASSERT_NE(ParamName[p], nullptr) << p;
    EXPECT_STRNE(ParamName[p], "") << p;
    // The set compares text, not addresses, and insert reports false in second when the name is
    // already there, so two parameters that share a name fail here.
    EXPECT_TRUE(seen.insert(ParamName[p]).second) << ParamName[p];
  }
}

TEST(BfVocabulary, ParamNameAndNodeKindSpotChecks) {
  const struct {
    TBFAPINGOperationParam param;
    const char* name;
    TBFParamClass kind;
  } cases[] = {
      {boptfilter, "filter", pcObject},
      {boptlocale, "locale", pcString},
      {bopteventTypeIds, "eventTypeIds", pcArray},
      {boptincludeItemDescription, "includeItemDescription", pcBoolean},
      {boptmaxResults, "maxResults", pcInteger},
      {boptmarketId, "marketId", pcString},
      {boptinstructions, "instructions", pcArray},
      {boptselectionId, "selectionId", pcInteger},
      {boptlimitOrder, "limitOrder", pcObject},
      {boptsize, "size", pcString},  // amounts travel as decimal text
      {boptprice, "price", pcString},
      {boptsizeReduction, "sizeReduction", pcString},
      {boptnewPrice, "newPrice", pcString},
      {boptmarketStartTime, "marketStartTime", pcObject},
      {boptfrom, "from", pcString},
      {boptto, "to", pcString},
      {boptexBestOffersOverrides, "exBestOffersOverrides", pcObject},
      {boptvirtualise, "virtualise", pcBoolean},
      {boptbestPricesDepth, "bestPricesDepth", pcInteger},
      {boptrollupModel, "rollupModel", pcString},
      {boptrollupLimit, "rollupLimit", pcInteger},
      {boptcustomerOrderRef, "customerOrderRef", pcString},
      {boptcustomerOrderRefs, "customerOrderRefs", pcArray},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ParamName[c.param], c.name);
    EXPECT_EQ(ParamClass[c.param], c.kind) << c.name;
  }
}

TEST(BfVocabulary, EachParamNodeKindHasItsNumberOfNames) {
  // One counter for each node kind, indexed by the kind's value. A sixth kind would need a longer
  // array and its own expected count.
  int count[5] = {};
  for (int p = 1; p < kParamCount; ++p) ++count[ParamClass[p]];
  // The five expected counts add up to 67. As the loop starts at 1, they can all hold only when
  // kParamCount is 68, so a new parameter means raising one of them.
  EXPECT_EQ(count[pcObject], 8);
  EXPECT_EQ(count[pcArray], 16);
  EXPECT_EQ(count[pcInteger], 6);
  EXPECT_EQ(count[pcBoolean], 8);
  EXPECT_EQ(count[pcString], 29);
}

TEST(BfVocabulary, EnumerationWireNamesAndWeights) {
  // The expected text is not always the enumerator's spelling: etgRACING gives "Racing" and
  // ootRePlace gives "RePlace". Entries without a name must be an empty string, since EXPECT_STREQ
  // treats null and "" as different.
  const std::pair<const char*, const char*> names[] = {
      {MarketProjectionName[mpCOMPETITION], "COMPETITION"},
      {MarketProjectionName[mpMARKET_START_TIME], "MARKET_START_TIME"},
      {MarketProjectionName[mpRUNNER_METADATA], "RUNNER_METADATA"},
      {PriceOptionName[poSP_AVAILABLE], "SP_AVAILABLE"},
      {PriceOptionName[poEX_TRADED], "EX_TRADED"},
      {SideName[osBACK], "BACK"},
      {SideName[osLAY], "LAY"},
      {SideName[osNone], ""},
      {OrderProjectionName[opNone], ""},
      {OrderProjectionName[opALL], "ALL"},
      {OrderProjectionName[opEXECUTION_COMPLETE], "EXECUTION_COMPLETE"},
      {BetStatusName[bsSETTLED], "SETTLED"},
      {BetStatusName[bsCANCELLED], "CANCELLED"},
      {MarketStatusName[msINACTIVE], "INACTIVE"},
      {MarketStatusName[msCLOSED], "CLOSED"},
      {RunnerStatusName[rsREMOVED_VACANT], "REMOVED_VACANT"},
      {RunnerStatusName[rsHIDDEN], "HIDDEN"},
      {OrderOperationName[ootRePlace], "RePlace"},
      {OrderOperationName[ootUpdate], "Update"},
      {EventTypeGroupName[etgRACING], "Racing"},
      {GroupMarketType[etgSPORT], "MATCH_ODDS"},
      {GroupMarketType[etgRACING], "WIN"},
      {GroupMarketType[etgOther], ""},
      {PersistenceName[false], "LAPSE"},
      {PersistenceName[true], "PERSIST"},
  };
  for (const auto& [actual, expected] : names) EXPECT_STREQ(actual, expected);

  // Copying the array into a vector makes the comparison cover its length as well as its values,
  // so an added projection fails until its weight is listed here.
  const std::vector<std::int32_t> market_weights(std::begin(MarketProjectionWeight),
                                                 std::end(MarketProjectionWeight));
  EXPECT_EQ(market_weights, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 0, 1}));
  const std::vector<std::int32_t> price_weights(std::begin(PriceOptionWeight),
                                                std::end(PriceOptionWeight));
  EXPECT_EQ(price_weights, (std::vector<std::int32_t>{3, 7, 5, 17, 17}));
}

// These checks hold only while no test that ran earlier in the same process has changed one of the
// values.
TEST(BfVocabulary, SettingsAtStartUp) {
  EXPECT_EQ(AppKey, "");
  EXPECT_EQ(DefaultLocation, bfltUK);
  EXPECT_EQ(DefaultRequestType, bfrtRPC);
  EXPECT_STREQ(JSONContentType, "application/json");
  EXPECT_EQ(CurrencyCode, "USD");
  EXPECT_EQ(MaxResults, 200);
  EXPECT_EQ(MaxWeight, 200);
  EXPECT_EQ(MaxBetIds, 250);
  EXPECT_EQ(NoPriceDataWeight, 2);
  EXPECT_EQ(DefaultPriceDepth, 5);
}

// Looks up a record by id in EventTypes, which must be built already. An unknown id records a
// failure and yields a default record, so the caller can go on reading fields. EXPECT is used
// because the ASSERT macros work only in functions that return void.
const TBFEventTypeRec& EventType(const char* id) {
  static const TBFEventTypeRec missing;
  auto* record = static_cast<TBFEventTypeRec*>(EventTypes->Find(id));
  EXPECT_NE(record, nullptr) << id;
  return record != nullptr ? *record : missing;
}

TEST(BfEventTypes, TwentyNineRowsInOrderUnderTheirIds) {
  BuildEventTypes();
  ASSERT_NE(EventTypes, nullptr);
  // Ascending by number, not by text: "10" follows "8", whereas text order would put it before
  // "2".
  const char* const ids[] = {"1",      "2",      "3",       "4",       "5",       "6",
                             "7",      "8",      "10",      "11",      "1477",    "3503",
                             "4339",   "6231",   "6422",    "6423",    "7511",    "7522",
                             "7524",   "72382",  "136332",  "315220",  "451485",  "468328",
                             "998917", "998918", "2152880", "2378961", "26420387"};
  ASSERT_EQ(EventTypes->Count(), 29);
  for (int i = 0; i < 29; ++i) {
    auto* record = static_cast<TBFEventTypeRec*>(EventTypes->Items(i));
    ASSERT_NE(record, nullptr) << i;
    EXPECT_EQ(record->Id, ids[i]);
    // The id is held twice, in the record and as the name the list files it under, and both must
    // agree for a lookup by id to give the right record.
    EXPECT_EQ(EventTypes->NameOfIndex(i), ids[i]);
    EXPECT_EQ(record->Data, 0);
  }

  const struct {
    const char* id;
    TBFAPINGEventTypeGroup group;
    const char* name;
    int attr1, attr2, attr3;
  } rows[] = {
      {"1", etgSPORT, "Футбол", 1, 1, 3},
      {"2", etgSPORT, "Теннис", 0, 3, 2},
      {"3", etgOther, "Гольф", 0, 0, 2},
      {"7", etgRACING, "Скачки", 0, 0, 0},
      {"10", etgOther, "Специальные ставки", 0, 0, 0},
      {"4339", etgRACING, "Собачьи бега", 0, 0, 0},
      {"6231", etgOther, "Финансовые ставки", 0, 0, 0},
      {"2152880", etgOther, "Гельский футбол", 1, 0, 0},
      {"26420387", etgSPORT, "Смеш. боевые искусства", 0, 1, 2},
  };
  for (const auto& row : rows) {
    const TBFEventTypeRec& record = EventType(row.id);
    EXPECT_EQ(record.Group, row.group) << row.id;
    EXPECT_EQ(record.Name, row.name) << row.id;
    EXPECT_EQ(record.Attr1, row.attr1) << row.id;
    EXPECT_EQ(record.Attr2, row.attr2) << row.id;
    EXPECT_EQ(record.Attr3, row.attr3) << row.id;
  }

  FreeEventTypes();
  EXPECT_EQ(EventTypes, nullptr);
}

}  // namespace
}  // namespace varnel
