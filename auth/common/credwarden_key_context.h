/* The key context that crosses the plug-in interface: the provider makes smart-card contexts, the
 * agent makes passphrase (soft) contexts, and either side releases any of them through the
 * provider's credwarden_free_key_context. Natural C layout of its eight words in order; words 1,
 * 4 and 7 are pointer-sized because the provider keeps pointers there. A test pins the layout.
 * Usable from C and C++. */
#ifndef AUTH_COMMON_CREDWARDEN_KEY_CONTEXT_H_
#define AUTH_COMMON_CREDWARDEN_KEY_CONTEXT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Word 0: key types. */
#define CREDWARDEN_KEY_RSA 0
#define CREDWARDEN_KEY_DSA 1
#define CREDWARDEN_KEY_SOFT 2

typedef struct credwarden_key_context {
  uint32_t key_type;   /* word 0 */
  uint8_t* key;        /* word 1: soft key bytes (owned by the context); provider: its own */
  uint32_t usage;      /* word 2: 0 encryption, 1 decryption, 2 signing, 3 verification */
  uint32_t word3;      /* words 3 to 5: the provider's own; zero in a soft context */
  void* word4;
  uint32_t word5;
  uint32_t key_length; /* word 6: soft key: 24; provider: its own */
  void* word7;         /* soft key: zero; provider: its own */
} credwarden_key_context;

#ifdef __cplusplus
}
#endif

#endif /* AUTH_COMMON_CREDWARDEN_KEY_CONTEXT_H_ */
