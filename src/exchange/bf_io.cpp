#include "exchange/bf_io.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_utils.h"
#include "exchange/bf_session.h"
#include "exchange/bf_vocabulary.h"
#include "exchange/json_access.h"

namespace varnel {

namespace {

// Whether `value` is an object with a member `name`. Any other value has no members.
bool HasMember(TJSONValue value, std::string_view name) {
  return FindMember(value, name).has_value();
}

// Lookups inside a member that is missing or not an object find nothing. Texts are the other
// side's: they come cleaned for an error line.
std::string StrIn(const std::optional<TJSONValue>& object, std::string_view name) {
  return object ? CleanForeignText(GetJSONStr(*object, name, "")) : std::string();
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
// comes cleaned and cut short by the response reader.
std::string StatusForError(std::int32_t code, std::string_view reason) {
  if (code == 0) return " (no HTTP status line)";
  std::string text = " (HTTP " + std::to_string(code);
  if (!reason.empty()) text += ' ' + std::string(reason);
  return text + ")";
}

std::int32_t ElementCount(TJSONValue value) {
  simdjson::dom::array array;
  if (value.get(array) != simdjson::SUCCESS) return 0;
  return static_cast<std::int32_t>(array.size());
}

// Where the page after `page` (an order listing's result, asked from `asked_from` and listing
// `orders`) starts: 0 when the page says there is no more. Only a page that says so plainly ends
// a listing; anything else that ended it would pass the orders not yet listed off as orders the
// exchange does not hold. So a page without its flag, one that says more but lists none (it
// gives nothing to page on, and asked again it would only say the same), and one whose next
// page would start past the 32-bit range give the error text instead.
std::string NextPosition(const std::string& name, TJSONValue page, std::int32_t asked_from,
                         std::int32_t orders, std::int32_t& next_from) {
  next_from = 0;
  const std::optional<TJSONValue> flag = FindMember(page, "moreAvailable");
  if (!flag || !flag->is_bool()) return name + " reply has no moreAvailable flag";
  if (!flag->get_bool().value()) return {};
  if (orders == 0) return name + " reply says more orders are available but lists none";
  const std::int64_t next = std::int64_t{asked_from} + orders;
  if (next > INT32_MAX) {
    return name +
           " reply says more orders are available past the last position that can be asked for";
  }
  next_from = static_cast<std::int32_t>(next);
  return {};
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
      text = StrIn(reply, "error");
    }
  } else if (HasMember(reply, "detail")) {
    if (auto exception = ExceptionIn(GetJSONObj(reply, "detail"))) {
      failed = true;
      text = StrIn(*exception, "errorCode");
    } else if (HasMember(reply, "faultstring")) {
      failed = true;
      text = StrIn(reply, "faultstring");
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
    // A reply that says neither what happened nor what went wrong is not itself the result: read
    // as one, it would pass for an empty listing or a report without a bet.
    const auto result = FindMember(reply, "result");
    if (!result) {
      SetError(elApplication, "JSON-RPC reply without result or error");
      JSON.reset();
      return false;
    }
    JSON->SetValue(*result);
  }
  return true;
}

bool TBFio::TakeOperationResult(TBFAPINGOperation operation) {
  if (!JSON) return false;
  const char* const list = OperationResultList[operation];
  const std::string name = OperationName[operation];
  const TJSONValue result = JSON->Value();
  const std::int32_t asked_from = Request.FromRecord;
  // Whatever happens below, a reply moves the paging on only by its own list.
  Request.FromRecord = 0;
  std::string error;
  if (list == nullptr) {
    if (!result.is_object()) error = name + " reply is not an object";
  } else if (*list == '\0') {
    if (!result.is_array()) error = name + " reply is not a list";
  } else {
    // An order listing's result is an object holding the list under the operation's own name;
    // the other listing's list, or a bare array, answers some other question.
    const auto orders = result.is_object() ? FindMember(result, list) : std::nullopt;
    if (!orders || !orders->is_array()) {
      error = name + " reply has no " + list + " list";
    } else {
      std::int32_t next_from = 0;
      error = NextPosition(name, result, asked_from, ElementCount(*orders), next_from);
      if (error.empty()) {
        Request.FromRecord = next_from;
        JSON->SetValue(*orders);
      }
    }
  }
  if (error.empty()) return true;
  SetError(elApplication, error);
  JSON.reset();
  return false;
}

}  // namespace varnel
