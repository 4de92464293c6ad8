// Reading PEM and base64 files: the one reader of the certificate client library and the
// certificate handler's cache directory.
#ifndef CERT_COMMON_CRH_PEM_H_
#define CERT_COMMON_CRH_PEM_H_

#include <cstdint>
#include <string_view>
#include <vector>

namespace crh {

// Reads `file` (a whole file's bytes) as PEM: the body runs from the start of the line after the
// first run of '-' characters to the character before the next run of '-' (line breaks are CR or
// LF). Every character that is not a base64 character is dropped; when fewer base64 characters
// remain than half the file's size, or no body is found, the file is not PEM and the answer is
// false. Otherwise the body is decoded into `der`; false when it is not valid base64.
bool DecodePem(std::string_view file, std::vector<uint8_t>* der);

// Reads `text` as base64 throughout (line breaks and other characters that are not base64 are
// dropped), with the same half-the-size rule. False when it is not base64.
bool DecodeBase64Text(std::string_view text, std::vector<uint8_t>* out);

// PEM when the file is PEM, else the whole file as base64; false when it is neither.
bool DecodePemOrBase64(std::string_view file, std::vector<uint8_t>* der);

}  // namespace crh

#endif  // CERT_COMMON_CRH_PEM_H_
