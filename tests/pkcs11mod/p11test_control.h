/* Control of the PKCS#11 test module (p11test.so and its variants): the calls a test makes beside
 * the module's PKCS#11 functions to insert and remove tokens, inject log-in results and read call
 * counts. Exported by the module under these names; a test reaches them through the same file the
 * code under test loads (dlopen of one path gives one copy of the module's state). */
#ifndef TESTS_PKCS11MOD_P11TEST_CONTROL_H_
#define TESTS_PKCS11MOD_P11TEST_CONTROL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the token of the module's slot `slot` (1, 2, ...: the initialised SoftHSM2 tokens in the
 * order SoftHSM2 lists them) in (1) or out (0) of its reader. Removal closes the sessions open on
 * it; either change queues one slot event. Returns 0, or -1 for an unknown slot. */
typedef int (*p11test_set_present_fn)(uint32_t slot, int present);

/* The next `count` C_Login calls answer `rv` without reaching SoftHSM2 (count 0: none). */
typedef void (*p11test_inject_login_fn)(uint32_t rv, uint32_t count);

/* After `tries` consecutive wrong PINs (CKR_PIN_INCORRECT) every C_Login answers CKR_PIN_LOCKED,
 * until a correct log-in is no longer possible; 0 turns the lock-out off (the default). */
typedef void (*p11test_set_lockout_fn)(uint32_t tries);

/* How often the named PKCS#11 function ("C_Login") was called since the last reset. */
typedef uint32_t (*p11test_calls_fn)(const char* function);

/* The next call of the PKCS#11 function `function` ("C_Sign"; one of those handed straight to
 * SoftHSM2: objects, signing, verifying, encryption, key generation) first pulls the token of
 * slot `slot` from its reader, as p11test_set_present(slot, 0) does, so that the call meets a
 * token removed in its middle. A null name disarms. */
typedef void (*p11test_remove_during_fn)(const char* function, uint32_t slot);

/* The next `count` calls of C_GetSlotList that pass a list answer CKR_BUFFER_TOO_SMALL with a
 * count one larger than the module's, as though a reader had come between the caller's count and
 * its read (count 0: none). */
typedef void (*p11test_short_slot_lists_fn)(uint32_t count);

/* How many calls began while another call was in progress, since the last reset, in a module that
 * the caller initialised without CKF_OS_LOCKING_OK. */
typedef uint32_t (*p11test_unlocked_overlaps_fn)(void);

/* Clears the call counts, injected results, lock-out, armed removal, short slot lists and
 * overlaps; every slot's token is present again. */
typedef void (*p11test_reset_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* TESTS_PKCS11MOD_P11TEST_CONTROL_H_ */
