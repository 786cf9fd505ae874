#include "exchange/bf_catalogue_items.h"

#include <cmath>
#include <optional>
#include <utility>

#include "common/global_settings.h"
#include "exchange/bf_listing_kinds.h"

namespace varnel {
namespace {

constexpr std::size_t kOpenDateLength = 19;  // "yyyy-mm-ddThh:mm:ss"
constexpr double kMinutesPerDay = 1440.0;

// The market projection of the item's owner; nothing when the owner is no market listing, whose
// items then read only what every market reply holds.
const TBFListMarket* ListMarketOwner(TBFOperation* owner) {
  return dynamic_cast<const TBFListMarket*>(owner);
}

// `value` moved by `minutes`. Before the origin a date-time's fraction counts backwards (-1.25 is
// the day before the origin's eve at 06:00), so the shift goes through the continuous time line.
TDateTime ShiftMinutes(TDateTime value, std::int32_t minutes) {
  if (minutes == 0) return value;
  const double whole = std::trunc(value);
  const double linear = whole + std::fabs(value - whole);
  const double shifted = linear + minutes / kMinutesPerDay;
  const double day = std::floor(shifted);
  const double time = shifted - day;
  return day < 0 ? day - time : day + time;
}

void AppendMetadataValue(std::string& out, TJSONValue value) {
  std::string_view text;
  if (value.get(text) == simdjson::SUCCESS) {
    out.append(text);
  } else if (!value.is_null()) {
    out.append(simdjson::minify(value));
  }
}

}  // namespace

std::int32_t StatusFromText(std::string_view text) {
  if (text.empty()) return -1;
  switch (text.front()) {
    case 'A':
      return rsACTIVE;
    case 'C':
      return msCLOSED;
    case 'H':
      return rsHIDDEN;
    case 'I':
      return msINACTIVE;
    case 'L':
      return rsLOSER;
    case 'O':
      return msOPEN;
    case 'R':
      return text.size() >= 8 ? rsREMOVED_VACANT : rsREMOVED;
    case 'S':
      return msSUSPENDED;
    case 'W':
      return rsWINNER;
    default:
      return -1;
  }
}

void TBFCompetition::Parse(TJSONValue data) {
  if (!data.is_object()) return;
  TJSONValue inner = data;
  if (const std::optional<TJSONValue> wrapped = GetJSONObj(data, "competition")) {
    inner = *wrapped;
    MarketCount = ReadJSONInt(data, "marketCount");
    CompetitionRegion = ReadJSONStr(data, "competitionRegion");
  }
  if (Id.empty()) SetId(ReadJSONStr(inner, "id"));
  Name = ReadJSONStr(inner, "name");
}

void TBFCountry::Parse(TJSONValue data) {
  SetId(ReadJSONStr(data, "countryCode"));
  MarketCount = ReadJSONInt(data, "marketCount");
}

void TBFMarketType::Parse(TJSONValue data) {
  SetId(ReadJSONStr(data, "marketType"));
  MarketCount = ReadJSONInt(data, "marketCount");
}

void TBFVenue::Parse(TJSONValue data) {
  SetId(ReadJSONStr(data, "venue"));
  MarketCount = ReadJSONInt(data, "marketCount");
}

void TBFEventType::Parse(TJSONValue data) {
  const TJSONValue inner = ReadJSONObj(data, "eventType");
  SetId(ReadJSONStr(inner, "id"));
  Name = ReadJSONStr(inner, "name");
  MarketCount = ReadJSONInt(data, "marketCount");
}

void TBFEvent::Parse(TJSONValue data) {
  if (!data.is_object()) return;
  TJSONValue inner = data;
  if (const std::optional<TJSONValue> wrapped = GetJSONObj(data, "event")) {
    inner = *wrapped;
    MarketCount = ReadJSONInt(data, "marketCount");
  } else {
    MarketCount = 0;
  }
  if (Id.empty()) SetId(ReadJSONStr(inner, "id"));
  Name = ReadJSONStr(inner, "name");
  CountryCode = GetJSONStr(inner, "countryCode", "");
  Timezone = ReadJSONStr(inner, "timezone");
  OpenDate = ReadJSONStr(inner, "openDate");
  // The exchange adds milliseconds and a zone letter that the date-time reader has no use for.
  if (OpenDate.size() > kOpenDateLength) OpenDate.resize(kOpenDateLength);
  // A text too short for a date and a time raises EConvertError, which fails the part.
  OpenDateTime = ShiftMinutes(ISOToDateTime(OpenDate), EventTimeOffset.load());
}

void TBFRunner::Parse(TJSONValue data) {
  SelectionId = ReadJSONInt(data, "selectionId");
  RunnerName = ReadJSONStr(data, "runnerName");
  SortPriority = ReadJSONInt(data, "sortPriority");
  Metadata.clear();
  const TBFListMarket* list = ListMarketOwner(Owner);
  if (list == nullptr || !list->HasProjection(mpRUNNER_METADATA)) return;
  simdjson::dom::object metadata;
  if (data["metadata"].get(metadata) != simdjson::SUCCESS) return;
  bool first = true;
  for (const simdjson::dom::key_value_pair field : metadata) {
    if (!first) Metadata.push_back(';');
    first = false;
    Metadata.append(field.key);
    Metadata.push_back('=');
    AppendMetadataValue(Metadata, field.value);
  }
}

TBFMarket::TBFMarket(TBFOperation* owner)
    : TBFResultsItem(owner),
      Event(std::make_unique<TBFEvent>(owner)),
      Competition(std::make_unique<TBFCompetition>(owner)) {}

TBFMarket::~TBFMarket() = default;

void TBFMarket::Parse(TJSONValue data) {
  ClearRunners();
  SetId(ReadJSONStr(data, "marketId"));
  MarketName = ReadJSONStr(data, "marketName");
  TotalMatched = ReadJSONCurr(data, "totalMatched");
  const TBFListMarket* list = ListMarketOwner(Owner);
  if (list == nullptr) return;
  if (list->HasProjection(mpMARKET_START_TIME)) {
    MarketStartTime = ReadJSONStr(data, "marketStartTime");
  }
  if (list->HasProjection(mpEVENT)) Event->Parse(ReadJSONObj(data, "event"));
  if (list->HasProjection(mpCOMPETITION)) {
    if (const std::optional<TJSONValue> competition = GetJSONObj(data, "competition")) {
      Competition->Parse(*competition);
    }
  }
  if (list->HasProjection(mpRUNNER_DESCRIPTION) || list->HasProjection(mpRUNNER_METADATA)) {
    ParseRunners(ReadJSONArray(data, "runners"));
  }
}

void TBFMarket::ParseRunners(TJSONValue runners) {
  ClearRunners();
  simdjson::dom::array elements;
  if (runners.get(elements) != simdjson::SUCCESS) throw EJSONError("JSON runners are no array");
  // Filled aside and moved in whole, so that a failure never leaves a market with empty positions.
  std::vector<std::unique_ptr<TBFRunner>> placed(elements.size());
  for (const TJSONValue element : elements) {
    auto runner = std::make_unique<TBFRunner>(Owner);
    runner->Parse(element);
    const std::int64_t position = static_cast<std::int64_t>(runner->SortPriority) - 1;
    if (position < 0 || position >= static_cast<std::int64_t>(placed.size())) {
      throw EJSONError("JSON runner's sortPriority lies outside its market's runners");
    }
    // With n runners and no position taken twice every position holds one, as the bot expects.
    std::unique_ptr<TBFRunner>& slot = placed[static_cast<std::size_t>(position)];
    if (slot != nullptr) throw EJSONError("JSON runners share a sortPriority");
    slot = std::move(runner);
  }
  Runners = std::move(placed);
}

}  // namespace varnel
