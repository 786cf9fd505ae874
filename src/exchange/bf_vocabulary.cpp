#include "exchange/bf_vocabulary.h"

#include <cstddef>

namespace varnel {

namespace {

// The tables are defined constexpr (their earlier extern declarations keep them external), so that
// a row left out, which the compiler would silently fill with null, fails the build instead.
template <std::size_t N>
constexpr bool AllNamed(const char* const (&names)[N], std::size_t from = 0) {
  for (std::size_t i = from; i < N; ++i) {
    if (names[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

// The last value of each enumeration must be the last row of its table.
static_assert(bfatAccount == 1 && bfltAU == 1 && bfrtRPC == 1);
static_assert(bfaoListCurrencyRates + 1 == kOperationCount);
static_assert(boptcustomerOrderRefs + 1 == kParamCount);
static_assert(mpRUNNER_METADATA + 1 == 7 && poEX_TRADED + 1 == 5 && osNone + 1 == 3);
static_assert(opEXECUTION_COMPLETE + 1 == 4 && bsCANCELLED + 1 == 4 && msCLOSED + 1 == 4);
static_assert(rsHIDDEN + 1 == 6 && ootUpdate + 1 == 4 && etgOther + 1 == 3);

constexpr const char* const ApiPrefix[2] = {"SportsAPING/v1.0/", "AccountAPING/v1.0/"};
constexpr const char* const WalletName[2] = {"UK", "AUSTRALIAN"};

constexpr const char* const OperationName[kOperationCount] = {
    "listCompetitions",    "listCountries",       "listCurrentOrders",
    "listClearedOrders",   "listEvents",          "listEventTypes",
    "listMarketBook",      "listMarketCatalogue", "listMarketProfitAndLoss",
    "listMarketTypes",     "listTimeRanges",      "listVenues",
    "placeOrders",         "cancelOrders",        "replaceOrders",
    "updateOrders",        "getAccountDetails",   "getAccountFunds",
    "getAccountStatement", "listCurrencyRates",
};
static_assert(AllNamed(OperationName));

constexpr TBFAPINGapiType OperationApiType[kOperationCount] = {
    bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting,
    bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting, bfatBetting,
    bfatBetting, bfatBetting, bfatAccount, bfatAccount, bfatAccount, bfatAccount,
};
static_assert(OperationApiType[bfboUpdateOrders] == bfatBetting &&
              OperationApiType[bfaoGetAccountDetails] == bfatAccount &&
              OperationApiType[bfaoListCurrencyRates] == bfatAccount);

constexpr TBFItemKind OperationItemClass[kOperationCount] = {
    ikCompetition,           // listCompetitions
    ikCountry,               // listCountries
    ikCurrentOrder,          // listCurrentOrders
    ikClearedOrder,          // listClearedOrders
    ikEvent,                 // listEvents
    ikEventType,             // listEventTypes
    ikMarketBook,            // listMarketBook
    ikMarket,                // listMarketCatalogue
    ikResultsItem,           // listMarketProfitAndLoss
    ikMarketType,            // listMarketTypes
    ikResultsItem,           // listTimeRanges
    ikVenue,                 // listVenues
    ikOrderExecutionReport,  // placeOrders
    ikOrderExecutionReport,  // cancelOrders
    ikOrderExecutionReport,  // replaceOrders
    ikOrderExecutionReport,  // updateOrders
    ikAccountDetails,        // getAccountDetails
    ikAccountFunds,          // getAccountFunds
    ikResultsItem,           // getAccountStatement
    ikResultsItem,           // listCurrencyRates
};

constexpr const char* const OperationResultList[kOperationCount] = {
    "",               // listCompetitions
    "",               // listCountries
    "currentOrders",  // listCurrentOrders
    "clearedOrders",  // listClearedOrders
    "",               // listEvents
    "",               // listEventTypes
    "",               // listMarketBook
    "",               // listMarketCatalogue
    "",               // listMarketProfitAndLoss
    "",               // listMarketTypes
    "",               // listTimeRanges
    "",               // listVenues
    nullptr,          // placeOrders
    nullptr,          // cancelOrders
    nullptr,          // replaceOrders
    nullptr,          // updateOrders
    nullptr,          // getAccountDetails
    nullptr,          // getAccountFunds
    nullptr,          // getAccountStatement
    "",               // listCurrencyRates
};
// Null is a real entry here, so a table left short is caught by its last row, which is a list.
static_assert(OperationResultList[bfaoListCurrencyRates] != nullptr);

constexpr const char* const ParamName[kParamCount] = {
    "",  // boptEndOfParams names no member
    "filter",
    "locale",
    "betIds",
    "marketIds",
    "orderProjection",
    "dateRange",
    "orderBy",
    "sortDir",
    "fromRecord",
    "recordCount",
    "betStatus",
    "eventTypeIds",
    "eventIds",
    "runnerIds",
    "side",
    "settledDateRange",
    "groupBy",
    "includeItemDescription",
    "priceProjection",
    "matchProjection",
    "currencyCode",
    "marketProjection",
    "sort",
    "maxResults",
    "includeSettledBets",
    "includeBspBets",
    "netOfCommission",
    "granularity",
    "marketId",
    "instructions",
    "customerRef",
    "orderType",
    "selectionId",
    "limitOrder",
    "size",
    "price",
    "persistenceType",
    "betId",
    "sizeReduction",
    "newPersistenceType",
    "newPrice",
    "itemDateRange",
    "includeItem",
    "wallet",
    "fromCurrency",
    "textQuery",
    "exchangeIds",
    "competitionIds",
    "venues",
    "bspOnly",
    "turnInPlayEnabled",
    "inPlayOnly",
    "marketBettingTypes",
    "marketCountries",
    "marketTypeCodes",
    "marketStartTime",
    "withOrders",
    "from",
    "to",
    "priceData",
    "exBestOffersOverrides",
    "virtualise",
    "bestPricesDepth",
    "rollupModel",
    "rollupLimit",
    "customerOrderRef",
    "customerOrderRefs",
};
static_assert(AllNamed(ParamName));

// Amounts (size, price, sizeReduction, newPrice) are text: they are sent as decimal text.
constexpr TBFParamClass ParamClass[kParamCount] = {
    pcString,   // EndOfParams: never made into a node
    pcObject,   // filter
    pcString,   // locale
    pcArray,    // betIds
    pcArray,    // marketIds
    pcString,   // orderProjection
    pcObject,   // dateRange
    pcString,   // orderBy
    pcString,   // sortDir
    pcInteger,  // fromRecord
    pcInteger,  // recordCount
    pcString,   // betStatus
    pcArray,    // eventTypeIds
    pcArray,    // eventIds
    pcArray,    // runnerIds
    pcString,   // side
    pcObject,   // settledDateRange
    pcString,   // groupBy
    pcBoolean,  // includeItemDescription
    pcObject,   // priceProjection
    pcString,   // matchProjection
    pcString,   // currencyCode
    pcArray,    // marketProjection
    pcString,   // sort
    pcInteger,  // maxResults
    pcBoolean,  // includeSettledBets
    pcBoolean,  // includeBspBets
    pcBoolean,  // netOfCommission
    pcString,   // granularity
    pcString,   // marketId
    pcArray,    // instructions
    pcString,   // customerRef
    pcString,   // orderType
    pcInteger,  // selectionId
    pcObject,   // limitOrder
    pcString,   // size
    pcString,   // price
    pcString,   // persistenceType
    pcString,   // betId
    pcString,   // sizeReduction
    pcString,   // newPersistenceType
    pcString,   // newPrice
    pcObject,   // itemDateRange
    pcString,   // includeItem
    pcString,   // wallet
    pcString,   // fromCurrency
    pcString,   // textQuery
    pcArray,    // exchangeIds
    pcArray,    // competitionIds
    pcArray,    // venues
    pcBoolean,  // bspOnly
    pcBoolean,  // turnInPlayEnabled
    pcBoolean,  // inPlayOnly
    pcArray,    // marketBettingTypes
    pcArray,    // marketCountries
    pcArray,    // marketTypeCodes
    pcObject,   // marketStartTime
    pcArray,    // withOrders
    pcString,   // from
    pcString,   // to
    pcArray,    // priceData
    pcObject,   // exBestOffersOverrides
    pcBoolean,  // virtualise
    pcInteger,  // bestPricesDepth
    pcString,   // rollupModel
    pcInteger,  // rollupLimit
    pcString,   // customerOrderRef
    pcArray,    // customerOrderRefs
};
static_assert(ParamClass[boptcustomerOrderRefs] == pcArray);

constexpr const char* const MarketProjectionName[7] = {
    "COMPETITION",        "EVENT",
    "EVENT_TYPE",         "MARKET_START_TIME",
    "MARKET_DESCRIPTION", "RUNNER_DESCRIPTION",
    "RUNNER_METADATA",
};
static_assert(AllNamed(MarketProjectionName));
constexpr std::int32_t MarketProjectionWeight[7] = {0, 0, 0, 0, 1, 0, 1};

constexpr const char* const PriceOptionName[5] = {
    "SP_AVAILABLE", "SP_TRADED", "EX_BEST_OFFERS", "EX_ALL_OFFERS", "EX_TRADED",
};
static_assert(AllNamed(PriceOptionName));
constexpr std::int32_t PriceOptionWeight[5] = {3, 7, 5, 17, 17};

constexpr const char* const SideName[3] = {"BACK", "LAY", ""};
constexpr const char* const OrderProjectionName[4] = {"", "ALL", "EXECUTABLE",
                                                      "EXECUTION_COMPLETE"};
constexpr const char* const BetStatusName[4] = {"SETTLED", "VOIDED", "LAPSED", "CANCELLED"};
constexpr const char* const MarketStatusName[4] = {"INACTIVE", "OPEN", "SUSPENDED", "CLOSED"};
constexpr const char* const RunnerStatusName[6] = {"ACTIVE",         "WINNER",  "LOSER",
                                                   "REMOVED_VACANT", "REMOVED", "HIDDEN"};
constexpr const char* const OrderOperationName[4] = {"Place", "RePlace", "Cancel", "Update"};
constexpr const char* const EventTypeGroupName[3] = {"Sport", "Racing", "Other"};
constexpr const char* const GroupMarketType[3] = {"MATCH_ODDS", "WIN", ""};
constexpr const char* const PersistenceName[2] = {"LAPSE", "PERSIST"};
static_assert(AllNamed(SideName) && AllNamed(OrderProjectionName) && AllNamed(BetStatusName) &&
              AllNamed(MarketStatusName) && AllNamed(RunnerStatusName) &&
              AllNamed(OrderOperationName) && AllNamed(EventTypeGroupName) &&
              AllNamed(GroupMarketType));

// There is no built-in application key: it comes from the configuration before each login.
std::string AppKey;
TBFAPINGEndpointLocationType DefaultLocation = bfltUK;
constexpr TBFAPINGRequestType DefaultRequestType = bfrtRPC;
constexpr const char* const JSONContentType = "application/json";
std::string CurrencyCode = "USD";

}  // namespace varnel
