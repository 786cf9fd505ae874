// The exchange's vocabulary: its operations with their method names, API families and result item
// kinds, the request parameter names with the JSON node kind of each, the other enumerations of the
// API with their wire names and data weights, and the client's process-wide settings and limits.
//
// The tables are constant; the settings are written on the main thread only (AppKey before each
// login, DefaultLocation when the bot chooses its wallet) and read there, where every request is
// built. JSONContentType is also read by the exchanges' workers, and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel {

enum TBFAPINGapiType : std::int32_t { bfatBetting, bfatAccount };
enum TBFAPINGEndpointLocationType : std::int32_t { bfltUK, bfltAU };
enum TBFAPINGRequestType : std::int32_t { bfrtREST, bfrtRPC };

enum TBFAPINGOperation : std::int32_t {
  bfboListCompetitions,
  bfboListCountries,
  bfboListCurrentOrders,
  bfboListClearedOrders,
  bfboListEvents,
  bfboListEventTypes,
  bfboListMarketBook,
  bfboListMarketCatalogue,
  bfboListMarketProfitAndLoss,
  bfboListMarketTypes,
  bfboListTimeRanges,
  bfboListVenues,
  bfboPlaceOrders,
  bfboCancelOrders,
  bfboReplaceOrders,
  bfboUpdateOrders,
  bfaoGetAccountDetails,
  bfaoGetAccountFunds,
  bfaoGetAccountStatement,
  bfaoListCurrencyRates,
};
inline constexpr int kOperationCount = 20;

// The result item class of each operation, as a kind: items are made by CreateResultsItem.
enum TBFItemKind : std::int32_t {
  ikResultsItem,
  ikCompetition,
  ikCountry,
  ikCurrentOrder,
  ikClearedOrder,
  ikEvent,
  ikEventType,
  ikMarketBook,
  ikMarket,
  ikMarketType,
  ikVenue,
  ikOrderExecutionReport,
  ikAccountDetails,
  ikAccountFunds,
};

// Request parameter names: "bopt" followed by the JSON member name. boptEndOfParams names no
// member; inside a path it closes the object the steps were walking in.
enum TBFAPINGOperationParam : std::int32_t {
  boptEndOfParams,
  boptfilter,
  boptlocale,
  boptbetIds,
  boptmarketIds,
  boptorderProjection,
  boptdateRange,
  boptorderBy,
  boptsortDir,
  boptfromRecord,
  boptrecordCount,
  boptbetStatus,
  bopteventTypeIds,
  bopteventIds,
  boptrunnerIds,
  boptside,
  boptsettledDateRange,
  boptgroupBy,
  boptincludeItemDescription,
  boptpriceProjection,
  boptmatchProjection,
  boptcurrencyCode,
  boptmarketProjection,
  boptsort,
  boptmaxResults,
  boptincludeSettledBets,
  boptincludeBspBets,
  boptnetOfCommission,
  boptgranularity,
  boptmarketId,
  boptinstructions,
  boptcustomerRef,
  boptorderType,
  boptselectionId,
  boptlimitOrder,
  boptsize,
  boptprice,
  boptpersistenceType,
  boptbetId,
  boptsizeReduction,
  boptnewPersistenceType,
  boptnewPrice,
  boptitemDateRange,
  boptincludeItem,
  boptwallet,
  boptfromCurrency,
  bopttextQuery,
  boptexchangeIds,
  boptcompetitionIds,
  boptvenues,
  boptbspOnly,
  boptturnInPlayEnabled,
  boptinPlayOnly,
  boptmarketBettingTypes,
  boptmarketCountries,
  boptmarketTypeCodes,
  boptmarketStartTime,
  boptwithOrders,
  boptfrom,
  boptto,
  boptpriceData,
  boptexBestOffersOverrides,
  boptvirtualise,
  boptbestPricesDepth,
  boptrollupModel,
  boptrollupLimit,
  // The order's own reference inside a place instruction, and the listings' filter by it.
  boptcustomerOrderRef,
  boptcustomerOrderRefs,
};
inline constexpr int kParamCount = 68;

// The JSON node kind with which a missing parameter node is made.
enum TBFParamClass : std::int32_t { pcObject, pcArray, pcString, pcInteger, pcBoolean };

enum TBFAPINGMarketProjection : std::int32_t {
  mpCOMPETITION,
  mpEVENT,
  mpEVENT_TYPE,
  mpMARKET_START_TIME,
  mpMARKET_DESCRIPTION,
  mpRUNNER_DESCRIPTION,
  mpRUNNER_METADATA,
};
// A set of market projections: value n is bit n.
using TBFAPINGMarketProjections = std::uint32_t;

enum TBFAPINGPriceOption : std::int32_t {
  poSP_AVAILABLE,
  poSP_TRADED,
  poEX_BEST_OFFERS,
  poEX_ALL_OFFERS,
  poEX_TRADED,
};
using TBFAPINGPriceOptions = std::uint32_t;

enum TBFAPINGPriceSide : std::int32_t { osBACK, osLAY, osNone };
enum TBFAPINGOrderProjection : std::int32_t { opNone, opALL, opEXECUTABLE, opEXECUTION_COMPLETE };
enum TBFAPINGBetStatus : std::int32_t { bsSETTLED, bsVOIDED, bsLAPSED, bsCANCELLED };
enum TBFAPINGMarketStatus : std::int32_t { msINACTIVE, msOPEN, msSUSPENDED, msCLOSED };
enum TBFAPINGRunnerStatus : std::int32_t {
  rsACTIVE,
  rsWINNER,
  rsLOSER,
  rsREMOVED_VACANT,
  rsREMOVED,
  rsHIDDEN,
};
enum TBFAPINGOrderOperationType : std::int32_t { ootPlace, ootRePlace, ootCancel, ootUpdate };
enum TBFAPINGEventTypeGroup : std::int32_t { etgSPORT, etgRACING, etgOther };

// Tables indexed by enumeration value.
extern const char* const ApiPrefix[2];
extern const char* const WalletName[2];
extern const char* const OperationName[kOperationCount];
extern const TBFAPINGapiType OperationApiType[kOperationCount];
extern const TBFItemKind OperationItemClass[kOperationCount];
// The shape of each operation's result, the only one its runs accept: "" when the result is the
// list itself, the member's name when the result is an object holding it (the reply is narrowed to
// that member), and null for the operations whose result is one object.
extern const char* const OperationResultList[kOperationCount];
// "" for boptEndOfParams.
extern const char* const ParamName[kParamCount];
extern const TBFParamClass ParamClass[kParamCount];
extern const char* const MarketProjectionName[7];
extern const std::int32_t MarketProjectionWeight[7];
extern const char* const PriceOptionName[5];
extern const std::int32_t PriceOptionWeight[5];
// "" for osNone.
extern const char* const SideName[3];
// "" for opNone: no orderProjection is sent.
extern const char* const OrderProjectionName[4];
extern const char* const BetStatusName[4];
extern const char* const MarketStatusName[4];
extern const char* const RunnerStatusName[6];
extern const char* const OrderOperationName[4];
extern const char* const EventTypeGroupName[3];
// "" for etgOther.
extern const char* const GroupMarketType[3];
// Indexed by the persistence flag: false "LAPSE", true "PERSIST".
extern const char* const PersistenceName[2];

// Settings and limits of the client.
// The application key; no built-in value. Main thread only.
extern std::string AppKey;
// Location of every operation created without one. Main thread only.
extern TBFAPINGEndpointLocationType DefaultLocation;
extern const TBFAPINGRequestType DefaultRequestType;
extern const char* const JSONContentType;
inline constexpr std::int32_t MaxResults = 200;
inline constexpr std::int32_t MaxWeight = 200;
inline constexpr std::int32_t MaxBetIds = 250;
// The longest reference the exchange keeps with a bet (an instruction's customerOrderRef).
inline constexpr std::size_t kMaxCustomerOrderRef = 32;
inline constexpr std::int32_t NoPriceDataWeight = 2;
inline constexpr std::int32_t DefaultPriceDepth = 5;
// Sent with listMarketBook; the account details fill it only while it is empty. Main thread only.
extern std::string CurrencyCode;

}  // namespace varnel
