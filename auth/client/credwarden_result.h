/* Result codes of the authentication agent, its provider plug-ins and the authentication client
 * library. Every procedure of the agent's RPC interface, every provider operation and every
 * export of the client library answers one of these unsigned 32-bit values; 0 is success. Usable
 * from C and C++. */
#ifndef AUTH_CLIENT_CREDWARDEN_RESULT_H_
#define AUTH_CLIENT_CREDWARDEN_RESULT_H_

#include <stdint.h>

#define CREDWARDEN_OK 0u
#define CREDWARDEN_ERROR 1u
#define CREDWARDEN_NOT_INITIALIZED 2u
#define CREDWARDEN_INTERNAL_ERROR 3u
#define CREDWARDEN_PKCS11_NOT_INSTALLED 4u
#define CREDWARDEN_NOT_IMPLEMENTED 5u
#define CREDWARDEN_NOT_LOGGED_IN 6u
#define CREDWARDEN_ERROR_READING_VALUE 7u
#define CREDWARDEN_NOT_FOUND 8u
#define CREDWARDEN_CRYPTO_ERROR 9u
#define CREDWARDEN_NO_FUNCTION 10u
#define CREDWARDEN_INVALID_PARAMETER 11u
#define CREDWARDEN_CREDSTORE_ERROR 12u
#define CREDWARDEN_CREDSTORE_ENTRY_EXISTS 13u
#define CREDWARDEN_CREDSTORE_NOT_FOUND 14u
#define CREDWARDEN_ALREADY_INITIALIZED 15u
#define CREDWARDEN_NOT_ALLOWED 16u
#define CREDWARDEN_NO_TOKEN_INSERTED 17u
#define CREDWARDEN_PIN_ALREADY_EXISTS 18u
#define CREDWARDEN_PIN_LOCKED 19u
#define CREDWARDEN_PIN_ERROR 20u
#define CREDWARDEN_NO_ENCRYPTIONKEY 21u
#define CREDWARDEN_SIGNATURE_INVALID 22u
#define CREDWARDEN_OPKEY_NOTSUPPORTED 23u
#define CREDWARDEN_NOT_AVAILABLE 24u
#define CREDWARDEN_PASSPHRASE_ERROR 25u

/* The highest code with a name; any larger value (the default provider's 26 for an expired PIN
 * among them) reads as "unknown error". */
#define CREDWARDEN_LAST_RESULT 25u

/* The name of a code as a text ("CREDWARDEN_OK" ...), or "unknown error" for a value outside
 * 0..25. The text is static. */
static inline const char* credwarden_result_name(uint32_t code) {
  static const char* const kNames[] = {
      "CREDWARDEN_OK",
      "CREDWARDEN_ERROR",
      "CREDWARDEN_NOT_INITIALIZED",
      "CREDWARDEN_INTERNAL_ERROR",
      "CREDWARDEN_PKCS11_NOT_INSTALLED",
      "CREDWARDEN_NOT_IMPLEMENTED",
      "CREDWARDEN_NOT_LOGGED_IN",
      "CREDWARDEN_ERROR_READING_VALUE",
      "CREDWARDEN_NOT_FOUND",
      "CREDWARDEN_CRYPTO_ERROR",
      "CREDWARDEN_NO_FUNCTION",
      "CREDWARDEN_INVALID_PARAMETER",
      "CREDWARDEN_CREDSTORE_ERROR",
      "CREDWARDEN_CREDSTORE_ENTRY_EXISTS",
      "CREDWARDEN_CREDSTORE_NOT_FOUND",
      "CREDWARDEN_ALREADY_INITIALIZED",
      "CREDWARDEN_NOT_ALLOWED",
      "CREDWARDEN_NO_TOKEN_INSERTED",
      "CREDWARDEN_PIN_ALREADY_EXISTS",
      "CREDWARDEN_PIN_LOCKED",
      "CREDWARDEN_PIN_ERROR",
      "CREDWARDEN_NO_ENCRYPTIONKEY",
      "CREDWARDEN_SIGNATURE_INVALID",
      "CREDWARDEN_OPKEY_NOTSUPPORTED",
      "CREDWARDEN_NOT_AVAILABLE",
      "CREDWARDEN_PASSPHRASE_ERROR",
  };
  return code <= CREDWARDEN_LAST_RESULT ? kNames[code] : "unknown error";
}

#endif /* AUTH_CLIENT_CREDWARDEN_RESULT_H_ */
