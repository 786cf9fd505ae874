#include "exchange/bf_event_types.h"

#include <iterator>
#include <vector>

namespace varnel {

std::unique_ptr<TSortedHashList> EventTypes;

namespace {

// The list holds untyped pointers and owns nothing; the records live here, beside it, and are freed
// only after the list that points at them.
std::vector<std::unique_ptr<TBFEventTypeRec>> event_type_records;

struct EventTypeRow {
  const char* id;
  TBFAPINGEventTypeGroup group;
  const char* name;
  std::uint8_t attr1, attr2, attr3;
};

constexpr EventTypeRow kEventTypeRows[] = {
    {"1", etgSPORT, "Футбол", 1, 1, 3},
    {"2", etgSPORT, "Теннис", 0, 3, 2},
    {"3", etgOther, "Гольф", 0, 0, 2},
    {"4", etgSPORT, "Крикет", 0, 1, 3},
    {"5", etgSPORT, "Союз Регби", 1, 1, 3},
    {"6", etgSPORT, "Бокс", 0, 1, 3},
    {"7", etgRACING, "Скачки", 0, 0, 0},
    {"8", etgOther, "Мотоспорт", 0, 0, 0},
    {"10", etgOther, "Специальные ставки", 0, 0, 0},
    {"11", etgOther, "Велоспорт", 0, 0, 0},
    {"1477", etgSPORT, "Лига Регби", 1, 1, 3},
    {"3503", etgSPORT, "Дартс", 0, 1, 2},
    {"4339", etgRACING, "Собачьи бега", 0, 0, 0},
    {"6231", etgOther, "Финансовые ставки", 0, 0, 0},
    {"6422", etgSPORT, "Снукер", 0, 1, 2},
    {"6423", etgSPORT, "Америка", 1, 1, 2},
    {"7511", etgSPORT, "Бейсбол", 1, 1, 3},
    {"7522", etgSPORT, "Баскетбол", 1, 1, 2},
    {"7524", etgSPORT, "Хоккей", 1, 1, 3},
    {"72382", etgSPORT, "Бильярд", 0, 1, 2},
    {"136332", etgSPORT, "Шахматы", 0, 1, 2},
    {"315220", etgOther, "Покер", 0, 0, 0},
    {"451485", etgOther, "Зимние", 0, 0, 0},
    {"468328", etgSPORT, "Гандбол", 1, 1, 3},
    {"998917", etgSPORT, "Волейбол", 1, 1, 2},
    {"998918", etgSPORT, "Боулз", 0, 1, 2},
    {"2152880", etgOther, "Гельский футбол", 1, 0, 0},
    {"2378961", etgOther, "Политика", 0, 0, 0},
    {"26420387", etgSPORT, "Смеш. боевые искусства", 0, 1, 2},
};
static_assert(std::size(kEventTypeRows) == 29);

}  // namespace

void BuildEventTypes() {
  // A second start-up replaces the catalogue rather than leaking the first.
  FreeEventTypes();
  EventTypes = std::make_unique<TSortedHashList>();
  EventTypes->SetCapacity(static_cast<std::int32_t>(std::size(kEventTypeRows)));
  event_type_records.reserve(std::size(kEventTypeRows));
  for (const EventTypeRow& row : kEventTypeRows) {
    auto record = std::make_unique<TBFEventTypeRec>();
    record->Id = row.id;
    record->Group = row.group;
    record->Name = row.name;
    record->Attr1 = row.attr1;
    record->Attr2 = row.attr2;
    record->Attr3 = row.attr3;
    record->Data = 0;
    EventTypes->Add(record->Id, record.get());
    event_type_records.push_back(std::move(record));
  }
}

void FreeEventTypes() {
  // The list first, so that it never holds a pointer to a freed record.
  EventTypes.reset();
  event_type_records.clear();
}

}  // namespace varnel
