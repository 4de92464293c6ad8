#include "auth/client/param_list.h"

#include <cstdlib>

#include "auth/client/credwarden_result.h"
#include "platform/base/coding.h"

namespace credapi {
namespace {

constexpr uint16_t kWireValue = 2;
constexpr uint16_t kWireBytes = 1;

bool Reserved(const credwarden_param* p) {
  return p->reserved1 != 0 || p->reserved2 != 0 || p->reserved3 != 0;
}

// Records up to the end of the list: the null pointer, the end marker or a record with reserved
// words set. False for a record the encoding cannot take.
bool Check(credwarden_param** list, size_t* count) {
  size_t n = 0;
  for (; list[n] != nullptr && list[n]->type != CREDWARDEN_PARAM_END && !Reserved(list[n]); ++n) {
    const credwarden_param* p = list[n];
    switch (p->type) {
      case CREDWARDEN_PARAM_UINT:
      case CREDWARDEN_PARAM_UINTP:
      case CREDWARDEN_PARAM_UCHARP:
        break;
      case CREDWARDEN_PARAM_UCHAR:
        if (p->length > 0xFFFF || (p->length != 0 && p->value == 0)) return false;
        break;
      default:
        return false;
    }
  }
  *count = n;
  return true;
}

}  // namespace

uint32_t EncodeParameterList(credwarden_param** list, std::vector<uint8_t>* encoded,
                             std::vector<credwarden_param*>* outputs) {
  size_t count = 0;
  if (list == nullptr || encoded == nullptr || outputs == nullptr || !Check(list, &count))
    return CREDWARDEN_INVALID_PARAMETER;
  encoded->clear();
  for (size_t i = 0; i < count; ++i) {
    credwarden_param* p = list[i];
    switch (p->type) {
      case CREDWARDEN_PARAM_UINT:
        platform::AppendBE16(encoded, kWireValue);
        platform::AppendBE16(encoded, 4);
        platform::AppendBE32(encoded, static_cast<uint32_t>(p->value));
        break;
      case CREDWARDEN_PARAM_UCHAR:
        platform::AppendBE16(encoded, kWireBytes);
        platform::AppendBE16(encoded, static_cast<uint16_t>(p->length));
        platform::AppendBytes(encoded, reinterpret_cast<const void*>(p->value), p->length);
        break;
      default:  // an output: answered in the reply
        outputs->push_back(p);
        continue;
    }
    std::free(p);
    list[i] = nullptr;
  }
  // The end marker goes too; a record that ended the list for its reserved words stays.
  if (list[count] != nullptr && list[count]->type == CREDWARDEN_PARAM_END &&
      !Reserved(list[count])) {
    std::free(list[count]);
    list[count] = nullptr;
  }
  return CREDWARDEN_OK;
}

}  // namespace credapi
