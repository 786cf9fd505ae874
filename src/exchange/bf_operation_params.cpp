// The request side of an operation: endpoint, request document, parameters by path, defaults and
// the check of the required parameters.
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text_utils.h"
#include "exchange/bf_endpoints.h"
#include "exchange/bf_operation.h"

namespace varnel {

// An unchanged endpoint returns early and keeps the parameters already set; a changed one ends in
// BuildRequest, which drops them, so parameters are set after this call. Operation and RequestType
// are stored before SetLocation runs because the URL is chosen by them.
void TBFOperation::SetEndpoint(TBFAPINGEndpointLocationType location,
                               TBFAPINGRequestType request_type, TBFAPINGOperation op) {
  if (location == Location && request_type == RequestType && op == Operation) return;
  ItemClass = OperationItemClass[op];
  RequestType = request_type;
  Operation = op;
  SetLocation(location);
  BuildRequest();
}

void TBFOperation::SetLocation(TBFAPINGEndpointLocationType location) {
  Location = location;
  URL = EndpointURL[OperationApiType[Operation]][location][RequestType];
  if (RequestType == bfrtREST) URL += std::string(OperationName[Operation]) + "/";
}

void TBFOperation::BuildRequest() {
  RequestJSON = TJSONDoc::object();
  if (RequestType != bfrtRPC) return;
  RequestJSON["jsonrpc"] = "2.0";
  RequestJSON["method"] =
      std::string(ApiPrefix[OperationApiType[Operation]]) + OperationName[Operation];
  RequestJSON["params"] = TJSONDoc::object();
  RequestJSON["id"] = 1;
}

TJSONDoc& TBFOperation::Params() {
  if (RequestType != bfrtRPC) return RequestJSON;
  return RequestJSON["params"];
}

TJSONDoc TBFOperation::NewParamNode(TBFAPINGOperationParam param) {
  switch (ParamClass[param]) {
    case pcObject:
      return TJSONDoc::object();
    case pcArray:
      return TJSONDoc::array();
    case pcInteger:
      return 0;
    case pcBoolean:
      return false;
    case pcString:
      break;
  }
  return "";
}

// Each call handles one object level and shares `index` with its caller. An object is entered when
// steps remain; a string, number, boolean or array opens no level, so the step after it is looked
// up beside it. The end marker closes the current level: with A an object and B an array, the path
// A, B, end, C puts B inside A and C beside A. The result is the last node reached.
TJSONDoc* TBFOperation::WalkParamPath(TJSONDoc* node, const TBFParamPath& path, bool fresh,
                                      std::size_t& index) {
  TJSONDoc* result = node;
  while (index < path.size()) {
    const TBFAPINGOperationParam step = path[index];
    if (step == boptEndOfParams) {
      ++index;
      return result;  // the caller's level goes on with the next step
    }
    const char* key = ParamName[step];
    auto found = fresh ? node->end() : node->find(key);
    if (found == node->end()) {
      (*node)[key] = NewParamNode(step);
      found = node->find(key);
    }
    result = &*found;
    ++index;
    if (index < path.size() && result->is_object()) {
      result = WalkParamPath(result, path, fresh, index);
    }
  }
  return result;
}

// An empty path returns the start object itself, which is how the setters write top-level
// parameters.
TJSONDoc* TBFOperation::GetParamNode(const TBFParamPath& path, TJSONDoc* root, bool clear_root) {
  TJSONDoc* start = root != nullptr ? root : &Params();
  // Checked before the clearing, so a root that is no object is refused and left as it was.
  if (!start->is_object()) return nullptr;
  if (clear_root) *start = TJSONDoc::object();
  try {
    std::size_t index = 0;
    return WalkParamPath(start, path, clear_root, index);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void TBFOperation::SetParamStrings(const TBFParamPath& path,
                                   const std::vector<TBFAPINGOperationParam>& keys,
                                   const std::vector<std::string>& values, TJSONDoc* root) {
  TJSONDoc* node = GetParamNode(path, root);
  if (node == nullptr || !node->is_object()) return;
  // The shorter list decides: three keys with two values write two members. A value already there
  // is overwritten.
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    (*node)[ParamName[keys[i]]] = values[i];
  }
}

void TBFOperation::SetParamInts(const TBFParamPath& path,
                                const std::vector<TBFAPINGOperationParam>& keys,
                                const std::vector<std::int32_t>& values, TJSONDoc* root) {
  TJSONDoc* node = GetParamNode(path, root);
  if (node == nullptr || !node->is_object()) return;
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    (*node)[ParamName[keys[i]]] = values[i];
  }
}

// With `clear` false the texts go behind those already there, duplicates included. Texts that Trim
// leaves empty are dropped, so a list of nothing else removes the array again if it held nothing
// before, while parent objects created on the way stay.
void TBFOperation::SetParamArray(const TBFParamPath& path, const std::vector<std::string>& strings,
                                 bool clear, TJSONDoc* root) {
  TJSONDoc* node = GetParamNode(path, root);
  if (node == nullptr || !node->is_array()) return;
  if (clear) node->clear();
  for (const std::string& text : strings) {
    std::string trimmed = Trim(text);
    if (!trimmed.empty()) node->push_back(std::move(trimmed));
  }
  // The exchange refuses empty lists: an empty one is never sent.
  if (node->empty()) RemoveParam(path, root);
}

// Unlike WalkParamPath this goes strictly down: an end marker, or a step below something that is
// no object, gives null. An empty path gives the root.
TJSONDoc* TBFOperation::FindParamNode(const TBFParamPath& path, TJSONDoc* root) {
  TJSONDoc* node = root != nullptr ? root : &Params();
  for (const TBFAPINGOperationParam step : path) {
    if (step == boptEndOfParams || !node->is_object()) return nullptr;
    auto found = node->find(ParamName[step]);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

void TBFOperation::DeleteParams(const TBFParamPath& path,
                                const std::vector<TBFAPINGOperationParam>& names, TJSONDoc* root) {
  TJSONDoc* node = FindParamNode(path, root);
  if (node == nullptr || !node->is_object()) return;
  for (const TBFAPINGOperationParam name : names) {
    if (name != boptEndOfParams) node->erase(ParamName[name]);
  }
}

// For a one-step path the parent path is empty and FindParamNode returns the root, so top-level
// parameters are removed the same way.
void TBFOperation::RemoveParam(const TBFParamPath& path, TJSONDoc* root) {
  if (path.empty() || path.back() == boptEndOfParams) return;
  const TBFParamPath parent_path(path.begin(), path.end() - 1);
  TJSONDoc* parent = FindParamNode(parent_path, root);
  if (parent != nullptr && parent->is_object()) parent->erase(ParamName[path.back()]);
}

// In the JSON-RPC style the envelope around "params" stays; in REST the whole document is emptied.
void TBFOperation::ClearParams() {
  Params() = TJSONDoc::object();
}

// Runs at each CheckRequiredParams and overwrites: a locale or maxResults set earlier gives way to
// the value named here. The wallet follows Location, so a changed location takes effect at the
// next check.
void TBFOperation::AddDefaultParams() {
  switch (Operation) {
    case bfboListCompetitions:
    case bfboListCountries:
    case bfboListEvents:
    case bfboListEventTypes:
    case bfboListMarketTypes:
    case bfboListTimeRanges:
    case bfboListVenues:
      SetParamStrings({}, {boptlocale}, {Locale});
      break;
    case bfboListMarketBook:
      SetParamStrings({}, {boptlocale, boptcurrencyCode}, {Locale, CurrencyCode});
      break;
    case bfboListMarketCatalogue:
      SetParamStrings({}, {boptlocale}, {Locale});
      SetParamInts({}, {boptmaxResults}, {MaxResults});
      break;
    case bfaoGetAccountFunds:
      SetParamStrings({}, {boptwallet}, {WalletName[Location]});
      break;
    default:
      break;
  }
}

bool TBFOperation::CheckRequiredParams(bool create_missing) {
  ErrorMsg.clear();
  AddDefaultParams();
  const TBFOpReqInfo* info = RequestInfo[Operation].get();
  if (info == nullptr) return true;
  for (std::size_t i = 0; i < info->Paths.size(); ++i) {
    const TBFParamPath& path = info->Paths[i];
    if (IsParamProvided(path)) continue;
    // With create_missing an absent parameter is first added with its type's initial value: a
    // string or list then fails below as empty unless AllowEmpty permits it, while an integer
    // becomes 0 and passes. Without it, an absent parameter fails right here.
    TJSONDoc* node = create_missing ? GetParamNode(path) : FindParamNode(path);
    if (node == nullptr) {
      SetParamError("missing required param", path);
      return false;
    }
    // Numbers and booleans have no empty state, so 0 and false count as given.
    const bool empty = (node->is_string() && node->get_ref<const std::string&>().empty()) ||
                       ((node->is_array() || node->is_object()) && node->empty());
    if (empty && !info->AllowEmpty[i]) {
      SetParamError("got empty required param", path);
      return false;
    }
  }
  return true;
}

void TBFOperation::SetParamError(const std::string& message, const TBFParamPath& path) {
  std::vector<std::string> keys;
  for (const TBFAPINGOperationParam step : path) keys.emplace_back(ParamName[step]);
  ErrorMsg = JoinStrings(
      {"For operation", OperationName[Operation], message, JoinStrings(keys, false, ".")}, false,
      " ");
  // The logged document includes the defaults and any nodes the check has just created.
  if (LogAssigned()) {
    Log(ErrorMsg + "\r\n", false);
    Log(WriteJSONIndented(RequestJSON) + "\r\n", false);
  }
}

}  // namespace varnel
