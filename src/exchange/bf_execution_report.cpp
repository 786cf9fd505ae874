#include "exchange/bf_execution_report.h"

#include <string_view>

namespace varnel {
namespace {

// The member's text untrimmed; empty when it is missing or no text.
std::string_view TextOf(simdjson::dom::object object, std::string_view name) {
  std::string_view text;
  if (object.at_key(name).get(text) != simdjson::SUCCESS) return {};
  return text;
}

}  // namespace

void TBFOrderExecutionReport::Parse(TJSONValue data) {
  Success = false;
  TimedOut = false;
  Failed = false;
  ErrorCode.clear();
  InstrSuccess = false;
  InstrTimedOut = false;
  InstrErrorCode.clear();
  BetId.clear();

  simdjson::dom::object report;
  if (data.get(report) != simdjson::SUCCESS) {
    // Nothing to read: no reference, no status and no instruction report.
    Id.clear();
    return;
  }
  SetId(TextOf(report, "customerRef"));

  const std::string_view status = TextOf(report, "status");
  if (status == "TIMEOUT") {
    TimedOut = true;
  } else if (status == "SUCCESS") {
    Success = true;
  } else {
    Failed = status == "FAILURE";
    ErrorCode = TextOf(report, "errorCode");
  }

  bool has_instruction = false;
  simdjson::dom::array instructions;
  if (report.at_key("instructionReports").get(instructions) == simdjson::SUCCESS &&
      instructions.size() > 0) {
    has_instruction = true;
    simdjson::dom::object first;
    if (instructions.at(0).get(first) != simdjson::SUCCESS) {
      throw EJSONError(
          "JSON member \"instructionReports\" holds an instruction report that is no "
          "object");
    }
    const std::string_view instr_status = TextOf(first, "status");
    if (instr_status == "TIMEOUT") {
      InstrTimedOut = true;
    } else if (instr_status == "SUCCESS") {
      InstrSuccess = true;
    } else {
      InstrErrorCode = TextOf(first, "errorCode");
    }
    if (InstrSuccess) BetId = TextOf(first, "betId");
  }
  // A SUCCESS status without an instruction report placed nothing the bot could follow.
  if (!has_instruction) Success = false;

  if (Id.empty()) SetId(BetId);
}

TBFOrderExecutionReport::TOutcome TBFOrderExecutionReport::Outcome() const {
  // TIMEOUT is the exchange's own word for "cannot say whether the order was placed".
  if (TimedOut || InstrTimedOut) return TOutcome::kUnknown;
  if (Success) return InstrSuccess && !BetId.empty() ? TOutcome::kPlaced : TOutcome::kUnknown;
  // A failed report whose instruction succeeded contradicts itself.
  if (!Failed || InstrSuccess) return TOutcome::kUnknown;
  return ErrorCode.empty() && InstrErrorCode.empty() ? TOutcome::kUnknown : TOutcome::kRefused;
}

}  // namespace varnel
