// The parameter-list encoding of the agent's parameter-list call (exec_params). No export of the
// library sends a list yet; the encoder is kept here so that one can.
#ifndef AUTH_CLIENT_PARAM_LIST_H_
#define AUTH_CLIENT_PARAM_LIST_H_

#include <cstdint>
#include <vector>

#include "auth/client/credapi.h"

namespace credapi {

// Encodes the records of `list`, an array of record pointers that ends with a null pointer or an
// end-marker record. Each input record is written as a big-endian 16-bit type code (2 for a 32-bit
// value, 1 for bytes), a big-endian 16-bit length (4, or the byte count) and the value (the
// 32-bit value big-endian, or the bytes), one after another without count or terminator. Output
// records (a 32-bit or a bytes output) are gathered into `outputs`, in order, for the reply; they
// stay the caller's. A record whose reserved words are not zero ends the list there.
//
// The list is checked first: an unknown type, bytes of more than 65535 or bytes without data
// answer CREDWARDEN_INVALID_PARAMETER and change nothing. Otherwise the input records and the end
// marker are freed as they are encoded (records come from the credwarden_param_*_create
// functions) and the result is CREDWARDEN_OK. The encoding may hold secrets: the caller wipes it.
uint32_t EncodeParameterList(credwarden_param** list, std::vector<uint8_t>* encoded,
                             std::vector<credwarden_param*>* outputs);

}  // namespace credapi

#endif  // AUTH_CLIENT_PARAM_LIST_H_
