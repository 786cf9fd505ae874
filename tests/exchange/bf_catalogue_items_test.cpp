/*
 * Checks how catalogue items turn elements of a listing reply into fields: competitions,
 * countries, market types, venues, event types, events, markets and runners. The owner passed to
 * an item matters, because a market reads its start time, event, competition and runners only as
 * far as the owner's MarketProjection asks for them, so tests set that mask before they parse. A
 * market fills its own event and competition items and places its runners by sortPriority. Strict
 * members that are missing or unusable raise EJSONError, others fall back to a default. Event
 * times also depend on the global EventTimeOffset.
 */
#include "exchange/bf_catalogue_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/date_time.h"
#include "common/global_settings.h"
#include "exchange/bf_json.h"
#include "exchange/bf_listing_kinds.h"
#include "exchange/json_writer.h"

namespace varnel {
namespace {

// Element fixtures shaped like the exchange's replies, with the members the items ignore.
const char* const kCompetitionElement =
    R"({"competition":{"id":"10932509","name":" English Premier League "},"marketCount":412,)"
    R"("competitionRegion":"GBR"})";
const char* const kCountryElement = R"({"countryCode":"GB","marketCount":1043})";
const char* const kMarketTypeElement = R"({"marketType":"MATCH_ODDS","marketCount":96})";
const char* const kVenueElement = R"({"venue":"Kempton","marketCount":18})";
const char* const kEventTypeElement =
    R"({"eventType":{"id":"1","name":"Soccer"},"marketCount":5210})";
const char* const kEventElement =
    R"({"event":{"id":"30001","name":"A v B","countryCode":"GB","timezone":"Europe/London",)"
    R"("openDate":"2026-12-17T19:45:00.000Z"},"marketCount":12})";
// The runners are deliberately out of order (priorities 3, 1, 2), one name has blanks around it
// and one metadata value is null, so that placing, trimming and null handling all show in a single
// parse.
const char* const kMarketElement = R"({
  "marketId":"1.234567","marketName":"Match Odds","marketStartTime":"2026-12-17T19:45:00.000Z",
  "description":{"persistenceEnabled":true,"bspMarket":false,"marketTime":"2026-12-17T19:45:00.000Z",
    "suspendTime":"2026-12-17T19:45:00.000Z","bettingType":"ODDS","turnInPlayEnabled":true,
    "marketType":"MATCH_ODDS","regulator":"GIBRALTAR REGULATOR","marketBaseRate":5.0,
    "discountAllowed":true,"wallet":"UK wallet","rules":"<b>Rules</b>","rulesHasDate":true,
    "priceLadderDescription":{"type":"CLASSIC"}},
  "totalMatched":15234.56,
  "runners":[
    {"selectionId":48351,"runnerName":"The Draw","handicap":0.0,"sortPriority":3,
     "metadata":{"runnerId":"48351"}},
    {"selectionId":12345,"runnerName":"A","handicap":0.0,"sortPriority":1,
     "metadata":{"runnerId":"12345","WEIGHT_VALUE":null,"AGE":"5"}},
    {"selectionId":67890,"runnerName":" B ","handicap":0.0,"sortPriority":2,
     "metadata":{"runnerId":"67890"}}],
  "eventType":{"id":"1","name":"Soccer"},
  "competition":{"id":"10932509","name":"English Premier League"},
  "event":{"id":"30001","name":"A v B","countryCode":"GB","timezone":"Europe/London",
    "openDate":"2026-12-17T19:45:00.000Z"}})";

// Each projection is a bit position, not a mask: a projection with ordinal 3 sets bit 3, which is
// 8. Naming one twice changes nothing, and an empty list gives 0.
TBFAPINGMarketProjections Projections(std::initializer_list<TBFAPINGMarketProjection> list) {
  TBFAPINGMarketProjections set = 0;
  for (TBFAPINGMarketProjection p : list) set |= 1u << p;
  return set;
}

const TBFAPINGMarketProjections kAllProjections =
    Projections({mpCOMPETITION, mpEVENT, mpEVENT_TYPE, mpMARKET_START_TIME, mpMARKET_DESCRIPTION,
                 mpRUNNER_DESCRIPTION, mpRUNNER_METADATA});
// What the bot asks for.
const TBFAPINGMarketProjections kBotProjections =
    Projections({mpEVENT, mpMARKET_START_TIME, mpRUNNER_DESCRIPTION});

// Supplies the owner that the items consult and keeps parsed documents alive, since a test often
// holds only the value inside a document.
class CatalogueItemsTest : public ::testing::Test {
 protected:
  // An element of a reply; the parsed document stays alive for the test.
  TJSONValue Element(const std::string& text) {
    // The document is stored before its value is taken, so the returned value belongs to a
    // document that lives as long as the fixture. Text that does not parse is reported together
    // with its content.
    docs_.push_back(TBFJSON::Parse(text));
    EXPECT_NE(docs_.back(), nullptr) << text;
    return docs_.back()->Value();
  }

  // Items keep a pointer to this operation and read its MarketProjection while parsing, so a
  // change of the mask affects the next parse.
  TBFListMarket owner_;

 private:
  // Holding the documents by pointer lets the vector grow without moving a document whose value
  // was handed out earlier.
  std::vector<std::unique_ptr<TBFJSON>> docs_;
};

// Dates are compared as text to the second, which gives readable failures and avoids comparing
// TDateTime values directly.
std::string Iso(TDateTime value) {
  return DateTimeToISO(value);
}

TEST_F(CatalogueItemsTest, ReadsEveryCatalogueKindFromTheExchangesReply) {
  owner_.MarketProjection = kBotProjections;
  {
    TBFCompetition item(&owner_);
    item.Parse(Element(kCompetitionElement));
    EXPECT_EQ(item.Id, "10932509");
    EXPECT_EQ(item.Name, "English Premier League");  // trimmed
    EXPECT_EQ(item.MarketCount, 412);
    EXPECT_EQ(item.CompetitionRegion, "GBR");
    EXPECT_EQ(item.Owner, &owner_);
  }
  {
    TBFCountry item(&owner_);
    item.Parse(Element(kCountryElement));
    // Countries, market types and venues have no separate id in the reply; their code or name
    // becomes the Id.
    EXPECT_EQ(item.Id, "GB");
    EXPECT_EQ(item.MarketCount, 1043);
  }
  {
    TBFMarketType item(&owner_);
    item.Parse(Element(kMarketTypeElement));
    EXPECT_EQ(item.Id, "MATCH_ODDS");
    EXPECT_EQ(item.MarketCount, 96);
  }
  {
    TBFVenue item(&owner_);
    item.Parse(Element(kVenueElement));
    EXPECT_EQ(item.Id, "Kempton");
    EXPECT_EQ(item.MarketCount, 18);
  }
  {
    TBFEventType item(&owner_);
    item.Parse(Element(kEventTypeElement));
    EXPECT_EQ(item.Id, "1");
    EXPECT_EQ(item.Name, "Soccer");
    EXPECT_EQ(item.MarketCount, 5210);
  }
  {
    TBFEvent item(&owner_);
    item.Parse(Element(kEventElement));
    EXPECT_EQ(item.Id, "30001");
    EXPECT_EQ(item.Name, "A v B");
    EXPECT_EQ(item.MarketCount, 12);
    EXPECT_EQ(item.CountryCode, "GB");
    EXPECT_EQ(item.Timezone, "Europe/London");
    // The fraction and the Z are cut off, which leaves the 19 characters that are then read as the
    // date.
    EXPECT_EQ(item.OpenDate, "2026-12-17T19:45:00");
    EXPECT_EQ(Iso(item.OpenDateTime), "2026-12-17T19:45:00");
  }
}

TEST_F(CatalogueItemsTest, ReadsAMarketCatalogueEntryWithEveryProjection) {
  owner_.MarketProjection = kAllProjections;
  TBFMarket market(&owner_);
  market.Parse(Element(kMarketElement));
  EXPECT_EQ(market.Id, "1.234567");
  EXPECT_EQ(market.MarketName, "Match Odds");
  EXPECT_EQ(market.MarketStartTime, "2026-12-17T19:45:00.000Z");  // kept as sent
  // The matched total is stored in ten-thousandths: 15234.56 becomes 152345600.
  EXPECT_EQ(market.TotalMatched, 152345600);
  EXPECT_EQ(market.Event->Id, "30001");
  EXPECT_EQ(market.Event->MarketCount, 0);  // no wrapper inside a market
  EXPECT_EQ(market.Event->Owner, &owner_);
  EXPECT_EQ(Iso(market.Event->OpenDateTime), "2026-12-17T19:45:00");
  EXPECT_EQ(market.Competition->Id, "10932509");
  EXPECT_EQ(market.Competition->Name, "English Premier League");
  EXPECT_EQ(market.Competition->MarketCount, 0);
  // The region and the market count stand beside the competition object in a listing, so a
  // competition inside a market keeps its defaults for both.
  EXPECT_EQ(market.Competition->CompetitionRegion, "");
  ASSERT_EQ(market.RunnerCount(), 3);
  // Placed by sortPriority, not by reply order.
  const std::int32_t ids[] = {12345, 67890, 48351};
  // The last name comes first in the reply, and " B " is expected without its blanks.
  const char* const names[] = {"A", "B", "The Draw"};
  for (std::int32_t i = 0; i < 3; ++i) {
    ASSERT_NE(market.Runners[i], nullptr);
    EXPECT_EQ(market.Runners[i]->SelectionId, ids[i]);
    EXPECT_EQ(market.Runners[i]->RunnerName, names[i]);
    EXPECT_EQ(market.Runners[i]->SortPriority, i + 1);
    EXPECT_EQ(market.Runners[i]->Owner, &owner_);
    EXPECT_EQ(market.Runners[i]->Id, "");
  }
  // A null value keeps its name with nothing after the equals sign. WEIGHT_VALUE stands before AGE
  // as in the reply, so the members are not sorted by name.
  EXPECT_EQ(market.Runners[0]->Metadata, "runnerId=12345;WEIGHT_VALUE=;AGE=5");
  EXPECT_EQ(market.Runners[2]->Metadata, "runnerId=48351");
}

TEST_F(CatalogueItemsTest, MarketReadsOnlyWhatTheOwnersProjectionAskedFor) {
  struct Case {
    const char* name;
    TBFAPINGMarketProjections projections;
    // Each flag says whether that part must have been filled; the element itself holds all of them
    // in every case.
    bool start_time, event, competition, runners, metadata;
  };
  const Case cases[] = {
      {"bot", kBotProjections, true, true, false, true, false},
      {"empty", 0, false, false, false, false, false},
      {"start time", Projections({mpMARKET_START_TIME}), true, false, false, false, false},
      {"competition", Projections({mpCOMPETITION}), false, false, true, false, false},
      {"metadata alone", Projections({mpRUNNER_METADATA}), false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.MarketProjection = c.projections;
    // The market has to be new for each mask, because parts read under an earlier one would hide
    // that this one skipped them.
    TBFMarket market(&owner_);
    market.Parse(Element(kMarketElement));
    EXPECT_EQ(market.Id, "1.234567");
    EXPECT_EQ(market.TotalMatched, 152345600);
    EXPECT_EQ(market.MarketStartTime.empty(), !c.start_time);
    EXPECT_EQ(market.Event->Id.empty(), !c.event);
    EXPECT_EQ(market.Competition->Id.empty(), !c.competition);
    // Asking for metadata alone is enough to get the runners, since the metadata has nowhere else
    // to go. With neither runner projection the list stays empty although the reply has three.
    EXPECT_EQ(market.RunnerCount(), c.runners ? 3 : 0);
    if (c.runners) {
      EXPECT_EQ(market.Runners[1]->Metadata.empty(), !c.metadata);
    }
  }
}

TEST_F(CatalogueItemsTest, MarketOfAnotherOwnerReadsOnlyIdNameAndMatched) {
  // This owner has the catalogue operation's kind but is not a TBFListMarket, so there is no
  // projection to consult. It is treated like a null owner, and the short element passes without
  // start time, event or runners.
  TBFOperation other(bfboListMarketCatalogue);
  TBFOperation* const owners[] = {&other, nullptr};
  for (TBFOperation* owner : owners) {
    TBFMarket market(owner);
    market.Parse(Element(R"({"marketId":"1.5","marketName":"Winner","totalMatched":0})"));
    EXPECT_EQ(market.Id, "1.5");
    EXPECT_EQ(market.MarketName, "Winner");
    EXPECT_EQ(market.MarketStartTime, "");
    EXPECT_EQ(market.Event->Id, "");
    EXPECT_EQ(market.Competition->Id, "");
    EXPECT_EQ(market.RunnerCount(), 0);
  }
}

// Every strict member, removed or made null in turn, fails the element; the members read with a
// default do not.
TEST_F(CatalogueItemsTest, StrictMembersMissingOrNullFailTheParse) {
  // With every projection set, the market's parts are all read, so a fault in any of them can
  // reach the parser.
  owner_.MarketProjection = kAllProjections;
  struct Case {
    const char* element;
    std::function<std::unique_ptr<TBFResultsItem>(TBFOperation*)> make;
    // The paths are JSON pointers into the element; "/runners/0/selectionId" is the selectionId of
    // the first runner in the reply.
    std::vector<const char*> strict;
    std::vector<const char*> optional;
  };
  // Turns a type into a factory. The tag object only carries the type, which lets one table build
  // items of different classes through their common base.
  const auto make = [](auto tag) {
    return [](TBFOperation* owner) -> std::unique_ptr<TBFResultsItem> {
      return std::make_unique<typename decltype(tag)::type>(owner);
    };
  };
  const Case cases[] = {
      {kCompetitionElement,
       make(std::type_identity<TBFCompetition>()),
       {"/marketCount", "/competitionRegion", "/competition/id", "/competition/name"},
       {}},
      {kCountryElement,
       make(std::type_identity<TBFCountry>()),
       {"/countryCode", "/marketCount"},
       {}},
      {kMarketTypeElement,
       make(std::type_identity<TBFMarketType>()),
       {"/marketType", "/marketCount"},
       {}},
      {kVenueElement, make(std::type_identity<TBFVenue>()), {"/venue", "/marketCount"}, {}},
      {kEventTypeElement,
       make(std::type_identity<TBFEventType>()),
       {"/eventType", "/eventType/id", "/eventType/name", "/marketCount"},
       {}},
      {kEventElement,
       make(std::type_identity<TBFEvent>()),
       {"/marketCount", "/event/id", "/event/name", "/event/timezone", "/event/openDate"},
       {"/event/countryCode"}},
      {kMarketElement,
       make(std::type_identity<TBFMarket>()),
       {"/marketId", "/marketName", "/totalMatched", "/marketStartTime", "/event", "/event/id",
        "/event/name", "/event/timezone", "/event/openDate", "/competition/id", "/competition/name",
        "/runners", "/runners/0/selectionId", "/runners/0/runnerName", "/runners/0/sortPriority"},
       {"/competition", "/description", "/event/countryCode", "/runners/0/metadata",
        "/runners/0/handicap"}},
  };
  for (const Case& c : cases) {
    // The element is parsed once and copied for each variant, so the faults never add up and each
    // parse fails for one reason only.
    const TJSONDoc whole = TJSONDoc::parse(c.element);
    for (const char* path : c.strict) {
      const TJSONDoc::json_pointer pointer(path);
      TJSONDoc removed = whole;
      // erase works on the parent, so the path is split: for "/event/id" the parent is "/event"
      // and the name is "id". For a top-level member the parent is the whole document.
      removed[pointer.parent_pointer()].erase(pointer.back());
      TJSONDoc nulled = whole;
      nulled[pointer] = nullptr;
      TJSONDoc object = whole;
      // An empty object stands for a value of the wrong kind, which no text or number member can
      // convert.
      object[pointer] = TJSONDoc::object();
      for (const TJSONDoc* doc : {&removed, &nulled, &object}) {
        // An empty object where an object is needed is still an object; only its members fail.
        if (doc == &object && whole[pointer].is_object()) continue;
        SCOPED_TRACE(WriteJSONLine(*doc));
        // Each variant gets a new item, because an event or competition that already had an Id
        // would not miss the one taken out here.
        std::unique_ptr<TBFResultsItem> item = c.make(&owner_);
        EXPECT_THROW(item->Parse(Element(doc->dump())), EJSONError);
      }
    }
    // Optional members are only removed. A market may lack its competition altogether, yet a
    // competition that is present must have its id and name, as the strict list shows.
    for (const char* path : c.optional) {
      const TJSONDoc::json_pointer pointer(path);
      TJSONDoc removed = whole;
      removed[pointer.parent_pointer()].erase(pointer.back());
      SCOPED_TRACE(removed.dump());
      std::unique_ptr<TBFResultsItem> item = c.make(&owner_);
      EXPECT_NO_THROW(item->Parse(Element(removed.dump())));
    }
  }
}

TEST_F(CatalogueItemsTest, NumbersAndTextsConvertWhereTheReaderAllows) {
  TBFMarket market(&owner_);
  // Conversion works both ways: the number 1.5 becomes the Id "1.5", and the text "2.5" becomes
  // 25000 in ten-thousandths.
  market.Parse(Element(R"({"marketId":1.5,"marketName":"M","totalMatched":"2.5"})"));
  EXPECT_EQ(market.Id, "1.5");
  EXPECT_EQ(market.TotalMatched, 25000);
  TBFEvent event(&owner_);
  // Without an "event" wrapper the element itself is read as the event, and then no marketCount is
  // required.
  event.Parse(Element(R"({"id":30001,"name":"E","countryCode":44,"timezone":"GMT",)"
                      R"("openDate":"2026-12-17T19:45:00Z"})"));
  EXPECT_EQ(event.Id, "30001");
  EXPECT_EQ(event.CountryCode, "");  // not text: the default
}

TEST_F(CatalogueItemsTest, WrapperItemsReadTheirIdOnlyWhileItIsEmpty) {
  TBFEvent event(&owner_);
  // The Id is set before the parse, so the element may leave its id out without failing. The
  // competition below does carry an id, and the one already set still wins while the name is read.
  event.SetId("kept");
  event.Parse(Element(R"({"name":"E","timezone":"GMT","openDate":"2026-12-17T19:45:00"})"));
  EXPECT_EQ(event.Id, "kept");
  TBFCompetition competition(&owner_);
  competition.SetId("kept");
  competition.Parse(Element(R"({"id":"other","name":"C"})"));
  EXPECT_EQ(competition.Id, "kept");
  EXPECT_EQ(competition.Name, "C");
}

TEST_F(CatalogueItemsTest, WrapperItemsOfNoObjectReadNothing) {
  // Null, an array, a text and a number all leave the item untouched instead of throwing. A market
  // is stricter: when its projection asks for the event, a null event fails the parse.
  for (const char* text : {"null", "[]", "\"text\"", "7"}) {
    TBFEvent event(&owner_);
    TBFCompetition competition(&owner_);
    EXPECT_NO_THROW(event.Parse(Element(text)));
    EXPECT_NO_THROW(competition.Parse(Element(text)));
    EXPECT_EQ(event.Name, "");
    EXPECT_EQ(competition.Name, "");
  }
}

TEST_F(CatalogueItemsTest, OpenDateIsCutReadAndShiftedByTheEventTimeOffset) {
  struct Case {
    const char* open_date;
    // Minutes added to the time that was read. They may carry over a day, month or year: 23:30 on
    // 31 December plus 45 gives 00:15 on 1 January, and 00:10 on 1 March 2026 minus 20 gives 23:50
    // on 28 February.
    std::int32_t offset;
    const char* expected;  // nullptr: the parse fails
  };
  const Case cases[] = {
      {"2026-12-17T19:45:00.000Z", 0, "2026-12-17T19:45:00"},
      {"2026-12-17T19:45:00Z", 60, "2026-12-17T20:45:00"},
      {"2026-12-17T19:45:00", -90, "2026-12-17T18:15:00"},
      {"2026-12-31T23:30:00.000Z", 45, "2027-01-01T00:15:00"},
      {"2026-03-01T00:10:00.000Z", -20, "2026-02-28T23:50:00"},
      {"2026-12-17", 0, nullptr},
      {"2026-12-17T19:45", 0, nullptr},
      {"2026-13-17T19:45:00.000Z", 0, nullptr},
      {"", 0, nullptr},
  };
  // The offset is global, so it is restored after the loop for the tests that expect unshifted
  // times.
  const std::int32_t saved = EventTimeOffset.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_date);
    EventTimeOffset.store(c.offset);
    TBFEvent event(&owner_);
    const TJSONValue element =
        Element(std::string(R"({"event":{"id":"1","name":"E","timezone":"GMT","openDate":")") +
                c.open_date + R"("},"marketCount":1})");
    if (c.expected == nullptr) {
      // The short dates, the month 13 and the empty text must all fail, but the kind of exception
      // is left open.
      EXPECT_ANY_THROW(event.Parse(element));
      continue;
    }
    event.Parse(element);
    // The stored text has 19 characters whether the reply's date had a fraction, only a Z or
    // neither.
    EXPECT_EQ(event.OpenDate.size(), 19u);
    EXPECT_EQ(Iso(event.OpenDateTime), c.expected);
  }
  EventTimeOffset.store(saved);
}

TEST_F(CatalogueItemsTest, RunnersArePlacedBySortPriorityOrTheMarketFails) {
  owner_.MarketProjection = kBotProjections;
  struct Case {
    // Listed in reply order. For n runners the priorities must be exactly 1 to n, each used once,
    // so 0, -1, a repeated 1 or a 4 among three runners fails the whole market. No runners at all
    // is valid.
    std::vector<int> priorities;
    bool ok;
  };
  const Case cases[] = {
      {{3, 1, 2}, true},  {{1, 2, 3}, true},  {{2, 1}, true},
      {{}, true},         {{1, 1, 3}, false},  // twice the first, none the second
      {{0, 1, 2}, false}, {{1, 2, 4}, false}, {{-1, 1, 2}, false},
  };
  for (const Case& c : cases) {
    std::string runners;
    for (int p : c.priorities) {
      if (!runners.empty()) runners += ",";
      // The selection id is 100 plus the priority, so a runner's id tells where it belongs.
      runners += R"({"selectionId":)" + std::to_string(100 + p) +
                 R"(,"runnerName":"R","handicap":0.0,"sortPriority":)" + std::to_string(p) + "}";
    }
    const std::string text =
        R"({"marketId":"1.1","marketName":"M","marketStartTime":"2026-12-17T19:45:00.000Z",)"
        R"("totalMatched":0,"event":{"id":"2","name":"E","timezone":"GMT",)"
        R"("openDate":"2026-12-17T19:45:00.000Z"},"runners":[)" +
        runners + "]}";
    SCOPED_TRACE(text);
    TBFMarket market(&owner_);
    if (!c.ok) {
      EXPECT_THROW(market.Parse(Element(text)), EJSONError);
      EXPECT_EQ(market.RunnerCount(), 0);  // never a market with empty positions
      continue;
    }
    market.Parse(Element(text));
    ASSERT_EQ(market.RunnerCount(), static_cast<std::int32_t>(c.priorities.size()));
    for (std::int32_t i = 0; i < market.RunnerCount(); ++i) {
      ASSERT_NE(market.Runners[i], nullptr);
      // Position i holds priority i + 1 and so id 101 + i: the reply order 103, 101, 102 from {3,
      // 1, 2} must come out as 101, 102, 103.
      EXPECT_EQ(market.Runners[i]->SelectionId, 101 + i);
    }
  }
}

TEST_F(CatalogueItemsTest, ParsingAgainReplacesTheRunners) {
  owner_.MarketProjection = kBotProjections;
  TBFMarket market(&owner_);
  market.Parse(Element(kMarketElement));
  ASSERT_EQ(market.RunnerCount(), 3);
  // ParseRunners drops the three earlier runners instead of adding to them. The new one has
  // neither handicap nor metadata, and neither is needed here.
  market.ParseRunners(Element(R"([{"selectionId":7,"runnerName":"X","sortPriority":1}])"));
  ASSERT_EQ(market.RunnerCount(), 1);
  EXPECT_EQ(market.Runners[0]->SelectionId, 7);
  // An object in place of the array throws, and the runner read before is gone too, so a failed
  // parse leaves no old runners behind.
  EXPECT_THROW(market.ParseRunners(Element(R"({"selectionId":7})")), EJSONError);
  EXPECT_EQ(market.RunnerCount(), 0);
  market.Parse(Element(kMarketElement));
  market.ClearRunners();
  EXPECT_EQ(market.RunnerCount(), 0);
}

TEST_F(CatalogueItemsTest, MetadataKeepsMembersInReplyOrder) {
  owner_.MarketProjection = Projections({mpRUNNER_METADATA});
  struct Case {
    const char* metadata;
    // Members are joined as name=value with semicolons between them. Numbers and booleans appear
    // as their JSON text, and metadata that is empty or not an object gives an empty string.
    const char* expected;
  };
  const Case cases[] = {
      {R"({"runnerId":"1","JOCKEY_NAME":"A Rider","WEIGHT_VALUE":null})",
       "runnerId=1;JOCKEY_NAME=A Rider;WEIGHT_VALUE="},
      {R"({})", ""},
      {R"({"AGE":5,"FLAG":true})", "AGE=5;FLAG=true"},
      {R"("not an object")", ""},
  };
  for (const Case& c : cases) {
    TBFRunner runner(&owner_);
    // The old text shows that parsing replaces the metadata even when the reply has nothing to put
    // there.
    runner.Metadata = "stale";
    runner.Parse(Element(std::string(R"({"selectionId":1,"runnerName":"R","sortPriority":1,)") +
                         R"("metadata":)" + c.metadata + "}"));
    EXPECT_EQ(runner.Metadata, c.expected) << c.metadata;
  }
  // Without the metadata projection the member in the reply is ignored, yet the stale text is
  // still cleared.
  owner_.MarketProjection = kBotProjections;
  TBFRunner runner(&owner_);
  runner.Metadata = "stale";
  runner.Parse(Element(R"({"selectionId":1,"runnerName":"R","sortPriority":1,)"
                       R"("metadata":{"runnerId":"1"}})"));
  EXPECT_EQ(runner.Metadata, "");
}

// One function serves both market and runner statuses. Nothing after the first character is
// compared, only counted: eight R's give 3 and a single R gives 4. Case and leading blanks matter,
// so "open" and " OPEN" give -1, as do an empty text and an unknown first letter.
TEST(StatusFromTextTest, DecodesByFirstCharacterAndLength) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"ACTIVE", rsACTIVE},
      {"WINNER", rsWINNER},
      {"LOSER", rsLOSER},
      {"REMOVED_VACANT", rsREMOVED_VACANT},
      {"REMOVED", rsREMOVED},
      {"HIDDEN", rsHIDDEN},
      {"INACTIVE", msINACTIVE},
      {"OPEN", msOPEN},
      {"SUSPENDED", msSUSPENDED},
      {"CLOSED", msCLOSED},
      {"RRRRRRRR", 3},
      {"R", 4},
      {"open", -1},
      {"", -1},
      {"X", -1},
      {" OPEN", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFromText(c.text), c.expected) << c.text;
  // Every wire name decodes to its own ordinal.
  for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(StatusFromText(MarketStatusName[i]), i);
  // Market ordinals 0 to 3 overlap with runner ordinals 0 to 5, so a result has a meaning only
  // together with the kind of status that was read.
  for (std::int32_t i = 0; i < 6; ++i) EXPECT_EQ(StatusFromText(RunnerStatusName[i]), i);
}

}  // namespace
}  // namespace varnel
