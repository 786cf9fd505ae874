#include "exchange/bf_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/json_access.h"

namespace varnel {

namespace {

// Whether `value` is an object with a member `name`. Any other value has no members.
bool HasMember(TJSONValue value, std::string_view name) {
  return FindMember(value, name).has_value();
}

// Lookups inside a member that is missing or not an object find nothing.
std::string StrIn(const std::optional<TJSONValue>& object, std::string_view name) {
  return object ? GetJSONStr(*object, name, "") : std::string();
}

std::int32_t IntIn(const std::optional<TJSONValue>& object, std::string_view name) {
  return object ? GetJSONInt(*object, name, 0) : 0;
}

// The exchange's exception object inside `holder` (an error's "data" or a fault's "detail"): the
// betting API's, or else the account API's. Nothing when `holder` carries neither.
std::optional<std::optional<TJSONValue>> ExceptionIn(const std::optional<TJSONValue>& holder) {
  if (!holder) return std::nullopt;
  for (std::string_view name : {"APINGException", "AccountAPINGException"}) {
    if (HasMember(*holder, name)) return GetJSONObj(*holder, name);
  }
  return std::nullopt;
}

// The status line as an error line can carry it: " (HTTP 503 Service Unavailable)". The reason
// is the other side's text, so it is cut short and kept to printable ASCII before it reaches a log.
std::string StatusForError(std::int32_t code, std::string_view reason) {
  if (code == 0) return " (no HTTP status line)";
  constexpr std::size_t kMaxReasonBytes = 120;
  std::string text = " (HTTP " + std::to_string(code);
  if (!reason.empty()) {
    text += ' ';
    for (const char c : reason.substr(0, kMaxReasonBytes)) {
      text += c >= 0x20 && c < 0x7f ? c : '?';
    }
    if (reason.size() > kMaxReasonBytes) text += "...";
  }
  return text + ")";
}

std::int32_t ElementCount(TJSONValue value) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return 0;
  return static_cast<std::int32_t>(array.size());
}

}  // namespace

TBFio::TBFio(TIOManager* manager) : THTTPIO(manager) {}

TBFio::~TBFio() = default;

void TBFio::Reset() {
  THTTPIO::Reset();
  JSON.reset();
}

bool TBFio::Transact() {
  if (!IsLoggedIn()) {
    // The base run starts with a reset; this run ends before it, so it resets here, or an earlier
    // socket error would keep its place.
    if (!Active) Reset();
    SetError(elApplication, "Not logged in");
    Log("Not logged in");
    return false;
  }
  bool result = THTTPIO::Transact();
  if (ErrorLevel == elHTTP || ErrorLevel == elApplication || ErrorLevel == elNone) {
    if (ResponseContentType != JSONContentType) {
      // A gateway's or load balancer's page says more by its status than by its body.
      SetError(elApplication,
               "Unsupported content type recieved" + StatusForError(ResultCode, ResultReason));
      result = false;
    } else {
      // Parsed even after an HTTP error status: the exchange explains its errors in the body.
      const bool parsed = ParseJSON();
      result = parsed && result;
    }
    ResponseBody.clear();
  }
  return result;
}

bool TBFio::ParseJSON() {
  Log("Parsing JSON data");
  bool result = false;
  try {
    JSON = TBFJSON::ParseBody(ResponseBody);
    if (!JSON) {
      SetError(elApplication, "Error reading JSON data");
    } else {
      Log("Parsing finished");
      result = DecodeResponse();
    }
  } catch (...) {
    // Whatever went wrong inside the reply stays inside this exchange.
    JSON.reset();
    SetError(elApplication, "Error reading JSON data");
    result = false;
  }
  return result;
}

bool TBFio::DecodeResponse() {
  if (!JSON) {
    SetError(elApplication, "Error reading JSON data");
    return false;
  }
  const TJSONValue reply = JSON->Value();
  if (!reply.is_object()) return true;

  bool failed = false;
  std::optional<std::string> text;  // nothing: the failure found no text of its own
  const bool is_rpc = HasMember(reply, "jsonrpc");
  if (is_rpc) {
    if (HasMember(reply, "error")) {
      failed = true;
      const std::optional<TJSONValue> error = GetJSONObj(reply, "error");
      if (error && HasMember(*error, "data")) {
        if (auto exception = ExceptionIn(GetJSONObj(*error, "data"))) {
          text = StrIn(*exception, "errorCode");
        }
      } else {
        text = StrIn(error, "message") + " (code:" + std::to_string(IntIn(error, "code")) + ")";
      }
    }
  } else if (HasMember(reply, "token")) {
    if (GetJSONStr(reply, "status", "") != "SUCCESS") {
      failed = true;
      text = GetJSONStr(reply, "error", "");
    }
  } else if (HasMember(reply, "detail")) {
    if (auto exception = ExceptionIn(GetJSONObj(reply, "detail"))) {
      failed = true;
      text = StrIn(*exception, "errorCode");
    } else if (HasMember(reply, "faultstring")) {
      failed = true;
      text = GetJSONStr(reply, "faultstring", "");
    }
  }

  if (failed) {
    if (text) {
      SetError(elApplication, *text);
    } else if (ErrorMessage.empty()) {
      SetError(elApplication, "Unrecognized error recieved");
    }
    JSON.reset();
    return false;
  }

  if (is_rpc) {
    if (const auto result = FindMember(reply, "result")) JSON->SetValue(*result);
  }
  const TJSONValue page = JSON->Value();
  for (std::string_view name : {"currentOrders", "clearedOrders"}) {
    const auto orders = FindMember(page, name);
    if (!orders) continue;
    JSON->SetValue(*orders);
    // A page that says more are available: the next one starts after the orders of this one.
    // A position past the 32-bit range cannot be asked for: the paging ends there.
    const std::int64_t next = std::int64_t{Request.FromRecord} + ElementCount(*orders);
    if (GetJSONBool(page, "moreAvailable", false) && next <= INT32_MAX) {
      Request.FromRecord = static_cast<std::int32_t>(next);
    } else {
      Request.FromRecord = 0;
    }
    break;
  }
  return true;
}

}  // namespace varnel
