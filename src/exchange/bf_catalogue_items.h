// The result items of the catalogue listings (competitions, countries, market types, venues, event
// types, events) and of the market catalogue (markets and their runners), and the decoder of the
// exchange's market and runner status names.
//
// Each item reads one element of a reply as the exchange sends it: members it does not know are
// ignored; a strict member that is missing or unusable raises out of Parse, and the operation then
// fails the part. A market reads what its owner's market projection asked for, so the owner's
// projection must not change while a run is busy.
//
// Items are filled on the thread that reads the replies while their operation is busy and read on
// the main thread afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "exchange/bf_results_item.h"

namespace varnel {

// A market status (TBFAPINGMarketStatus) or a runner status (TBFAPINGRunnerStatus) as its ordinal,
// told apart by the first character alone (and by the length for the two R names); -1 for any
// other text. Case-sensitive.
std::int32_t StatusFromText(std::string_view text);

// listCompetitions, in the wrapper form {"competition":{...},"marketCount":..,
// "competitionRegion":..}; inside a market catalogue the element is the competition itself.
class TBFCompetition : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::string Name;
  std::int32_t MarketCount = 0;   // wrapper form only
  std::string CompetitionRegion;  // wrapper form only
};

// listCountries: Id is the country code.
class TBFCountry : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::int32_t MarketCount = 0;
};

// listMarketTypes: Id is the market type code.
class TBFMarketType : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::int32_t MarketCount = 0;
};

// listVenues: Id is the venue's name.
class TBFVenue : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::int32_t MarketCount = 0;
};

// listEventTypes: {"eventType":{"id":..,"name":..},"marketCount":..}.
class TBFEventType : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::string Name;
  std::int32_t MarketCount = 0;
};

// listEvents, in the wrapper form {"event":{...},"marketCount":..}; inside a market catalogue the
// element is the event itself.
class TBFEvent : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::string Name;
  std::int32_t MarketCount = 0;  // wrapper form only, else 0
  std::string CountryCode;
  std::string Timezone;
  std::string OpenDate;  // the first 19 characters of the exchange's text: "yyyy-mm-ddThh:mm:ss"
  TDateTime OpenDateTime = 0;  // OpenDate shifted by EventTimeOffset minutes
};

// A runner of a market catalogue entry. Sets no Id.
class TBFRunner : public TBFResultsItem {
 public:
  using TBFResultsItem::TBFResultsItem;
  void Parse(TJSONValue data) override;

  std::int32_t SelectionId = 0;
  std::string RunnerName;
  std::int32_t SortPriority = 0;  // 1-based position in its market's Runners
  // Only with mpRUNNER_METADATA. The exchange sends an object of text members; it is kept as
  // "key=value" pairs joined by ";" in reply order, a null value as an empty one and any other
  // non-text value as its JSON text, so that the field stays one readable line.
  std::string Metadata;
};

// listMarketCatalogue. Reads the start time, event, competition and runners only as far as the
// owner, a TBFListMarket, asked for them by its market projection; for any other owner only Id,
// MarketName and TotalMatched.
class TBFMarket : public TBFResultsItem {
 public:
  explicit TBFMarket(TBFOperation* owner);
  ~TBFMarket() override;

  void Parse(TJSONValue data) override;

  // Fills Runners from the JSON array `runners`, each at its sortPriority's position. Raises, and
  // leaves Runners empty, when a runner fails to read or the positions are not exactly
  // 1 .. the number of runners, so that every position of a parsed market holds a runner.
  void ParseRunners(TJSONValue runners);
  std::int32_t RunnerCount() const { return static_cast<std::int32_t>(Runners.size()); }
  void ClearRunners() { Runners.clear(); }

  std::string MarketName;
  std::string MarketStartTime;  // the exchange's text, unconverted
  TMoney TotalMatched = 0;
  std::unique_ptr<TBFEvent> Event;              // never null
  std::unique_ptr<TBFCompetition> Competition;  // never null
  std::vector<std::unique_ptr<TBFRunner>> Runners;
};

}  // namespace varnel
