// TBFio: the exchange client's kind of HTTP exchange. It refuses to run without a session, accepts
// only JSON replies, parses the reply and decodes the exchange's reply forms (JSON-RPC result or
// error, identity reply, REST fault) into a result value or an "Application: " error text.
//
// Owned like any THTTPIO (by the pool, or by its creator when standalone). Transact, ParseJSON and
// DecodeResponse run on the thread that runs the exchange; TakeOperationResult and the reads of JSON
// run in the completion on the main thread afterwards.
#pragma once

#include <memory>

#include "exchange/bf_json.h"
#include "exchange/bf_vocabulary.h"
#include "transport/http_io.h"

namespace varnel {

class TBFio : public THTTPIO {
 public:
  explicit TBFio(TIOManager* manager);
  ~TBFio() override;

  // The base reset, then frees JSON.
  void Reset() override;
  // True only when the transaction, the content check and the decoding all succeeded.
  bool Transact() override;

  // Parses ResponseBody into JSON and decodes it.
  bool ParseJSON();
  // Decodes JSON in place; false (JSON freed) for every failure form, a JSON-RPC reply without
  // result among them.
  bool DecodeResponse();
  // Keeps the decoded result only when it has `operation`'s own shape (OperationResultList): an
  // array for a listing, the object holding the operation's own named list and its boolean
  // moreAvailable for an order listing (JSON narrowed to that list, Request.FromRecord moved to
  // the next page when the page says more are available, else 0), one object for the others.
  // Anything else fails the exchange with an "Application: " error naming the operation, and so
  // does an order page that says more are available but lists none or whose next page starts
  // past the 32-bit range; JSON is freed and FromRecord is 0, so a page that fails ends the
  // paging, and the listing with it.
  bool TakeOperationResult(TBFAPINGOperation operation);

  // The decoded reply; null when there is none. A caller takes it over by moving it out.
  std::unique_ptr<TBFJSON> JSON;
};

}  // namespace varnel
