/*
 * Feeds hand-made placeOrders replies to TBFOrderExecutionReport and checks the fields Parse
 * stores and the verdict Outcome draws from them. The helpers splice JSON text together,
 * TBFJSON::Parse turns it into a document, and the report reads the document's root value. A reply
 * has two statuses, one for the whole report and one for its first instruction, and the tables
 * mostly vary how these two agree, contradict each other or are absent. The last tests cover the
 * length limit of the reference, malformed entries and the reuse of one report object.
 */
#include "exchange/bf_execution_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exchange/bf_json.h"

namespace varnel {
namespace {

// A fragment without outer braces or a comma at either end; Placed and Refused supply those around
// it.
constexpr const char* kInstruction =
    R"("instruction":{"selectionId":47972,"handicap":0.0,"limitOrder":{"size":2.5,"price":3.05,)"
    R"("persistenceType":"PERSIST"},"orderType":"LIMIT","side":"LAY"})";

// `head` goes in directly before marketId, so it has to be empty or end with a comma. The second
// argument may be any JSON text, which lets the tests pass an object or odd elements where a list
// of reports is due.
std::string Report(const std::string& head, const std::string& instruction_reports) {
  return "{" + head + R"("marketId":"1.234","instructionReports":)" + instruction_reports + "}";
}

// The status is pasted in unescaped. The bet id 31242 is fixed, and the expectations below count
// on it.
std::string Placed(const std::string& status) {
  return std::string(R"({"status":")") + status + R"(",)" + kInstruction +
         R"(,"betId":"31242","placedDate":"2026-12-17T18:00:00.000Z","averagePriceMatched":0.0,)"
         R"("sizeMatched":0.0,"orderStatus":"EXECUTABLE"})";
}

// Has no bet id. An empty `error` still writes the field, as "errorCode":"", so such a case tests
// an empty code and not a missing one.
std::string Refused(const std::string& status, const std::string& error) {
  return std::string(R"({"status":")") + status + R"(","errorCode":")" + error + R"(",)" +
         kInstruction + "}";
}

// The tables fill this by position: three values for the whole report, three for its first
// instruction, then the bet id and the key of the report.
struct Expected {
  bool success, timed_out;
  std::string error_code;
  bool instr_success, instr_timed_out;
  std::string instr_error_code, bet_id, id;
};

// A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next case.
// The reply text is added to each message because nothing else names the row.
void ExpectReport(const std::string& text, const Expected& e) {
  const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(text);
  ASSERT_NE(doc, nullptr) << text;
  TBFOrderExecutionReport report(nullptr);
  report.Parse(doc->Value());
  EXPECT_EQ(report.Success, e.success) << text;
  EXPECT_EQ(report.TimedOut, e.timed_out) << text;
  EXPECT_EQ(report.ErrorCode, e.error_code) << text;
  EXPECT_EQ(report.InstrSuccess, e.instr_success) << text;
  EXPECT_EQ(report.InstrTimedOut, e.instr_timed_out) << text;
  EXPECT_EQ(report.InstrErrorCode, e.instr_error_code) << text;
  EXPECT_EQ(report.BetId, e.bet_id) << text;
  EXPECT_EQ(report.Id, e.id) << text;
}

TEST(TBFOrderExecutionReportTest, ReadsReportsOfPlaceOrders) {
  const std::string ref = R"("customerRef":"new_0000000000001",)";
  const std::string ok = R"("status":"SUCCESS",)";
  struct Case {
    std::string text;
    Expected expected;
  };
  // A time-out is told by its flag alone: the row that sends the codes X and Y expects both to be
  // empty, while the unknown status " SUCCESS" keeps its code " E ". A customerRef of 7 is no text
  // and counts as absent, so Id falls back to 31242. The insert(1, ...) puts a bet id right behind
  // the opening brace of a refused instruction.
  const Case cases[] = {
      {Report(ref + ok, "[" + Placed("SUCCESS") + "]"),
       {true, false, "", true, false, "", "31242", "new_0000000000001"}},
      // Without a reference the report is keyed by its bet id.
      {Report(ok, "[" + Placed("SUCCESS") + "]"),
       {true, false, "", true, false, "", "31242", "31242"}},
      {Report(R"("customerRef":7,)" + ok, "[" + Placed("SUCCESS") + "]"),
       {true, false, "", true, false, "", "31242", "31242"}},
      // A success that carries no instruction report placed nothing.
      {Report(ref + ok, "[]"), {false, false, "", false, false, "", "", "new_0000000000001"}},
      {R"({"status":"SUCCESS"})", {false, false, "", false, false, "", "", ""}},
      {Report(ok, R"({"a":{}})"), {false, false, "", false, false, "", "", ""}},
      {Report(ref + R"("status":"FAILURE","errorCode":"MARKET_SUSPENDED",)",
              "[" + Refused("FAILURE", "ERROR_IN_ORDER") + "]"),
       {false, false, "MARKET_SUSPENDED", false, false, "ERROR_IN_ORDER", "", "new_0000000000001"}},
      {Report(R"("status":"TIMEOUT","errorCode":"X",)", "[" + Refused("TIMEOUT", "Y") + "]"),
       {false, true, "", false, true, "", "", ""}},
      // The bet id is taken only from an instruction that succeeded.
      {Report(ok, "[" + Refused("FAILURE", "INVALID_BET_SIZE").insert(1, R"("betId":"9",)") + "]"),
       {true, false, "", false, false, "INVALID_BET_SIZE", "", ""}},
      // Only the first instruction report counts.
      {Report(ok, "[" + Placed("SUCCESS") + "," + Refused("FAILURE", "E") + "]"),
       {true, false, "", true, false, "", "31242", "31242"}},
      {Report(ok, "[" + Refused("FAILURE", "E") + "," + Placed("SUCCESS") + "]"),
       {true, false, "", false, false, "E", "", ""}},
      // Texts are compared and kept untrimmed.
      {Report(R"("customerRef":" r ","status":" SUCCESS","errorCode":" E ",)",
              "[" + Placed(" SUCCESS") + "]"),
       {false, false, " E ", false, false, "", "", " r "}},
      {Report(R"("status":"FAILURE",)", "[" + Refused("FAILURE", "E") + "]"),
       {false, false, "", false, false, "E", "", ""}},
  };
  for (const Case& c : cases) ExpectReport(c.text, c.expected);
}

// Only a success with its bet id and a failure with an error code say what became of the order;
// whatever else comes back leaves the exchange possibly holding it.
TEST(TBFOrderExecutionReportTest, SaysWhetherTheOrderWasPlacedOnlyWhenTheReportIsPlain) {
  using TOutcome = TBFOrderExecutionReport::TOutcome;
  const std::string ok = R"("status":"SUCCESS",)";
  const std::string failed = R"("status":"FAILURE","errorCode":"MARKET_SUSPENDED",)";
  // A successful instruction like that of Placed, but with the bet id left out.
  const std::string no_bet_id = R"({"status":"SUCCESS",)" + std::string(kInstruction) + "}";
  // One error code at either level is enough for a refusal, provided the report says FAILURE and
  // its instruction does not say SUCCESS. When the two levels contradict each other the result is
  // kUnknown, so a caller must not read a failed instruction under a successful report as a
  // refusal. A root that is no object gives kUnknown as well, without an exception.
  const struct Case {
    const char* what;
    std::string text;
    TOutcome outcome;
  } cases[] = {
      {"placed", Report(ok, "[" + Placed("SUCCESS") + "]"), TOutcome::kPlaced},
      {"refused by both", Report(failed, "[" + Refused("FAILURE", "ERROR_IN_ORDER") + "]"),
       TOutcome::kRefused},
      {"refused by the instruction alone",
       Report(R"("status":"FAILURE",)", "[" + Refused("FAILURE", "INVALID_BET_SIZE") + "]"),
       TOutcome::kRefused},
      {"refused without an instruction report", Report(failed, "[]"), TOutcome::kRefused},
      {"time-out of both", Report(R"("status":"TIMEOUT",)", "[" + Refused("TIMEOUT", "") + "]"),
       TOutcome::kUnknown},
      {"time-out of the report", Report(R"("status":"TIMEOUT",)", "[" + Placed("SUCCESS") + "]"),
       TOutcome::kUnknown},
      {"time-out of the instruction", Report(ok, "[" + Refused("TIMEOUT", "") + "]"),
       TOutcome::kUnknown},
      {"time-out with error codes",
       Report(R"("status":"TIMEOUT","errorCode":"X",)", "[" + Refused("TIMEOUT", "Y") + "]"),
       TOutcome::kUnknown},
      {"success without a bet id", Report(ok, "[" + no_bet_id + "]"), TOutcome::kUnknown},
      {"success without an instruction report", Report(ok, "[]"), TOutcome::kUnknown},
      {"success of the report, failure of the instruction",
       Report(ok, "[" + Refused("FAILURE", "E") + "]"), TOutcome::kUnknown},
      {"failure of the report, success of the instruction",
       Report(failed, "[" + Placed("SUCCESS") + "]"), TOutcome::kUnknown},
      {"failure without error codes",
       Report(R"("status":"FAILURE",)", "[" + Refused("FAILURE", "") + "]"), TOutcome::kUnknown},
      {"an unknown status", Report(R"("status":"PENDING","errorCode":"X",)", "[]"),
       TOutcome::kUnknown},
      {"no status", Report(R"("errorCode":"X",)", "[" + Refused("FAILURE", "E") + "]"),
       TOutcome::kUnknown},
      {"an empty object", "{}", TOutcome::kUnknown},
      {"no object", "[]", TOutcome::kUnknown},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(c.text);
    ASSERT_NE(doc, nullptr) << c.what;
    TBFOrderExecutionReport report(nullptr);
    report.Parse(doc->Value());
    EXPECT_EQ(report.Outcome(), c.outcome) << c.what << ": " << c.text;
  }
}

// Of the 300 characters the first 255 are kept. The reference still wins over the bet id 31242
// that the same reply carries.
TEST(TBFOrderExecutionReportTest, LongReferenceIsCut) {
  const std::string ref(300, 'r');
  const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(Report(
      R"("customerRef":")" + ref + R"(","status":"SUCCESS",)", "[" + Placed("SUCCESS") + "]"));
  TBFOrderExecutionReport report(nullptr);
  report.Parse(doc->Value());
  EXPECT_EQ(report.Id, ref.substr(0, 255));
}

// An empty list merely counts as having no instruction report, but a first element that is not an
// object makes Parse throw, so callers have to be ready for EJSONError.
TEST(TBFOrderExecutionReportTest, FirstInstructionReportOfNoObjectFails) {
  for (const char* reports : {"[5]", "[\"SUCCESS\"]", "[[]]", "[null]"}) {
    const std::unique_ptr<TBFJSON> doc = TBFJSON::Parse(Report(R"("status":"SUCCESS",)", reports));
    TBFOrderExecutionReport report(nullptr);
    EXPECT_THROW(report.Parse(doc->Value()), EJSONError) << reports;
  }
}

TEST(TBFOrderExecutionReportTest, ReparseClearsEarlierFields) {
  const std::unique_ptr<TBFJSON> placed =
      TBFJSON::Parse(Report(R"("status":"SUCCESS",)", "[" + Placed("SUCCESS") + "]"));
  const std::unique_ptr<TBFJSON> refused =
      TBFJSON::Parse(Report(R"("status":"TIMEOUT",)", "[" + Refused("TIMEOUT", "E") + "]"));
  // One object takes both replies. The second has neither a reference nor a bet id, so an Id or
  // BetId still reading 31242 could only be left over from the first.
  TBFOrderExecutionReport report(nullptr);
  report.Parse(placed->Value());
  report.Parse(refused->Value());
  EXPECT_FALSE(report.Success);
  EXPECT_FALSE(report.InstrSuccess);
  EXPECT_TRUE(report.TimedOut);
  EXPECT_EQ(report.BetId, "");
  EXPECT_EQ(report.Id, "");
}

}  // namespace
}  // namespace varnel
