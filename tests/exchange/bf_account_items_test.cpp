/*
 * Checks how the account funds and account details items read a reply, by patching a complete
 * sample and parsing the result again. Money and rates arrive as decimals and are stored as
 * integers in ten-thousandths, while points stay whole. A member the item needs must be present
 * and convertible, or Parse throws EJSONError.
 */
#include "exchange/bf_account_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/bf_json.h"

namespace varnel {
namespace {

constexpr const char* kFunds =
    R"({"availableToBetBalance":1000.5,"exposure":-12.5,"retainedCommission":0.0,)"
    R"("exposureLimit":-10000.0,"discountRate":0.0,"pointsBalance":10,"wallet":"UK"})";
constexpr const char* kDetails =
    R"({"currencyCode":"GBP","firstName":"A","lastName":"B","localeCode":"en","region":"GBR",)"
    R"("timezone":"GMT","discountRate":0.0,"pointsBalance":10,"countryCode":"GB"})";

// `base` with the members of `patch` replaced, added, or removed where the patch holds null.
std::unique_ptr<TBFJSON> Patched(const char* base, const nlohmann::json& patch) {
  nlohmann::json value = nlohmann::json::parse(base);
  value.merge_patch(patch);
  // The patched value goes back through text, so the item reads a document built by the same
  // parser class as in the other tests here.
  std::unique_ptr<TBFJSON> json = TBFJSON::Parse(value.dump());
  EXPECT_NE(json, nullptr);
  return json;
}

template <class Item>
std::unique_ptr<Item> ParsedItem(const TBFJSON& json) {
  // The items are built without an owner; parsing them does not need one.
  auto item = std::make_unique<Item>(nullptr);
  item->Parse(json.Value());
  return item;
}

TEST(TBFAccountFundsTest, ReadsReplyKeepingExposureSign) {
  // The temporary document lives until the end of this statement, which is long enough because the
  // parse finishes within it.
  const auto item = ParsedItem<TBFAccountFunds>(*Patched(kFunds, nlohmann::json::object()));
  // 1000.5 times 10000 gives 10005000, whereas the 10 points below stay 10.
  EXPECT_EQ(item->AvailableToBetBalance, 10005000);
  EXPECT_EQ(item->Exposure, -125000);
  EXPECT_EQ(item->RetainedCommission, 0);
  EXPECT_EQ(item->ExposureLimit, -100000000);
  EXPECT_EQ(item->DiscountRate, 0);
  EXPECT_EQ(item->PointsBalance, 10);
  EXPECT_EQ(item->Id, "");
}

TEST(TBFAccountFundsTest, NumbersInTextAreRead) {
  // Text that holds a number is converted like the number itself: "7.25" gives 72500.
  const auto item = ParsedItem<TBFAccountFunds>(
      *Patched(kFunds, {{"availableToBetBalance", "7.25"}, {"pointsBalance", "3"}}));
  EXPECT_EQ(item->AvailableToBetBalance, 72500);
  EXPECT_EQ(item->PointsBalance, 3);
}

TEST(TBFAccountFundsTest, EachMemberMissingOrUnusableFails) {
  // The sample's wallet member is not in this list because the item does not have to find it.
  for (const char* name : {"availableToBetBalance", "exposure", "retainedCommission",
                           "exposureLimit", "discountRate", "pointsBalance"}) {
    for (const nlohmann::json& bad :
         {nlohmann::json(nullptr), nlohmann::json("x"), nlohmann::json::object({{"a", 1}}),
          nlohmann::json::array({1})}) {
      nlohmann::json patch{{name, bad}};  // null removes the member
      const std::unique_ptr<TBFJSON> json = Patched(kFunds, patch);
      // A new item for each value keeps anything read in an earlier pass out of this one.
      TBFAccountFunds item(nullptr);
      EXPECT_THROW(item.Parse(json->Value()), EJSONError) << name << " " << bad.dump();
    }
  }
}

TEST(TBFAccountDetailsTest, ReadsReplyTrimmingTexts) {
  // Blanks and tabs around a text are dropped, so " GBP\t" is stored as "GBP".
  const auto item = ParsedItem<TBFAccountDetails>(*Patched(kDetails, {{"currencyCode", " GBP\t"}}));
  EXPECT_EQ(item->CurrencyCode, "GBP");
  EXPECT_EQ(item->LocaleCode, "en");
  EXPECT_EQ(item->DiscountRate, 0);
  EXPECT_EQ(item->Id, "");
  const auto discounted =
      ParsedItem<TBFAccountDetails>(*Patched(kDetails, {{"discountRate", 0.02}}));
  // The rate uses the same scale as the amounts: 0.02 times 10000 is 200.
  EXPECT_EQ(discounted->DiscountRate, 200);
}

TEST(TBFAccountDetailsTest, EachMemberMissingOrUnusableFails) {
  for (const char* name : {"currencyCode", "localeCode", "discountRate"}) {
    // A boolean is accepted neither as text nor as a number, so true fails for all three members.
    for (const nlohmann::json& bad :
         {nlohmann::json(nullptr), nlohmann::json(true), nlohmann::json::array()}) {
      const std::unique_ptr<TBFJSON> json = Patched(kDetails, {{name, bad}});
      TBFAccountDetails item(nullptr);
      EXPECT_THROW(item.Parse(json->Value()), EJSONError) << name << " " << bad.dump();
    }
  }
  // A null that is sent rather than left out fails as well.
  const std::unique_ptr<TBFJSON> json =
      TBFJSON::Parse(R"({"currencyCode":"GBP","localeCode":null,"discountRate":0.0})");
  TBFAccountDetails item(nullptr);
  EXPECT_THROW(item.Parse(json->Value()), EJSONError);
}

}  // namespace
}  // namespace varnel
