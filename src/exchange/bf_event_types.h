// A small catalogue of the exchange's event types with display names, kept under their ids. Part of
// the vocabulary; nothing in the bot reads it.
//
// Made by the client's start-up and freed by its shutdown. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/sorted_hash_list.h"
#include "exchange/bf_vocabulary.h"

namespace varnel {

struct TBFEventTypeRec {
  std::string Id;
  TBFAPINGEventTypeGroup Group = etgOther;
  std::string Name;
  std::uint8_t Attr1 = 0;
  std::uint8_t Attr2 = 0;
  std::uint8_t Attr3 = 0;
  std::int64_t Data = 0;
};

// Each item's data is a TBFEventTypeRec owned by the catalogue. Null outside start-up and shutdown.
extern std::unique_ptr<TSortedHashList> EventTypes;

void BuildEventTypes();
void FreeEventTypes();

}  // namespace varnel
