/* credapi: the authentication client library. Local programs (the logon hook, the network
 * provider, authentication parties, the interactive user's programs) reach the authentication
 * agent through these functions. Usable from C and C++.
 *
 * Handles (client, key, hook) are pointer-sized opaque values; 0 is no handle. Texts are
 * NUL-terminated single-byte strings. Every result is a code of credwarden_result.h.
 *
 * Records crossing this interface have the natural C layout of their fields in the order given.
 *
 * Memory: bytes that a function hands out are released with CREDWARDEN_FreePtr (with the length
 * that came with them), lists with CREDWARDEN_FreeBuffer; the two texts of ErrorToString and
 * VersionStr are static and never released. The library keeps no copy of PINs, passphrases or
 * values it passes on.
 *
 * Threads: one binding to the agent per process, shared by every connection of the process and
 * released with the last; a forked child makes its own. The last RPC status, the callback, the
 * buffer-list cursor and the two static texts are process-wide. */
#ifndef AUTH_CLIENT_CREDAPI_H_
#define AUTH_CLIENT_CREDAPI_H_

#include <stdint.h>

#include "auth/client/credwarden_result.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CREDAPI_EXPORT __attribute__((visibility("default")))

typedef uintptr_t CREDWARDEN_HANDLE;

/* A list node: `size` bytes at `data`; a node with null data ends a list for iteration. */
#ifndef CREDWARDEN_BUFFER_DEFINED /* the same record as the agent's wire list */
#define CREDWARDEN_BUFFER_DEFINED
typedef struct credwarden_buffer {
  uint32_t size;
  uint8_t* data;
  struct credwarden_buffer* next;
} credwarden_buffer;
#endif

/* A parameter record. */
#define CREDWARDEN_PARAM_UINT 1u
#define CREDWARDEN_PARAM_UCHAR 256u
#define CREDWARDEN_PARAM_UINTP 16u
#define CREDWARDEN_PARAM_UCHARP 4096u
#define CREDWARDEN_PARAM_END 0x11111111u
typedef struct credwarden_param {
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t reserved3;
  uint32_t type;
  uint32_t isOutput;
  uintptr_t value; /* a 32-bit value, or a pointer to the bytes or to the output */
  uint32_t length;
} credwarden_param;

/* The logon hook's callback: called as function(value, user value) on the thread inside
 * CREDWARDEN_GinaHookCredwarden. */
typedef uint32_t (*CREDWARDEN_GINA_CALLBACK)(uint32_t value, uint32_t user_value);

/* Connection and information. */
CREDAPI_EXPORT uint32_t CREDWARDEN_Initialize(const char* module_identifier, uint32_t unused,
                               CREDWARDEN_HANDLE* out_handle);
CREDAPI_EXPORT uint32_t CREDWARDEN_Uninitialize(CREDWARDEN_HANDLE handle);
CREDAPI_EXPORT const char* CREDWARDEN_VersionStr(CREDWARDEN_HANDLE handle);
CREDAPI_EXPORT const char* CREDWARDEN_ErrorToString(CREDWARDEN_HANDLE handle, uint32_t code);
CREDAPI_EXPORT void CREDWARDEN_DelayloadInitialize(void);
CREDAPI_EXPORT uint32_t CREDWARDEN_SetPincodeExplanation(CREDWARDEN_HANDLE handle, const char* text,
                                          uint32_t value);
CREDAPI_EXPORT uint32_t CREDWARDEN_GetStatus(CREDWARDEN_HANDLE handle, uint32_t* status);
CREDAPI_EXPORT uint32_t CREDWARDEN_GetUsage(CREDWARDEN_HANDLE handle, uint32_t* usage);
CREDAPI_EXPORT uint32_t CREDWARDEN_RegisterEvent(CREDWARDEN_HANDLE handle, uint32_t event_mask);

/* Keys, certificates and data. */
CREDAPI_EXPORT uint32_t CREDWARDEN_GetKeyContext(CREDWARDEN_HANDLE handle, uint32_t key_type, uint32_t usage,
                                  const credwarden_buffer* key_id, CREDWARDEN_HANDLE* out_key);
CREDAPI_EXPORT uint32_t CREDWARDEN_FreeKeyContext(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key);
CREDAPI_EXPORT uint32_t CREDWARDEN_GetCertificate(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key,
                                   uint8_t** out, uint32_t* out_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_GetPublicKey(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, uint8_t** out,
                                 uint32_t* out_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_GetCertificateId(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key,
                                     uint8_t** out, uint32_t* out_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_Sign(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, const uint8_t* data,
                         uint32_t length, uint8_t** signature, uint32_t* signature_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_Verify(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE key, const uint8_t* data,
                           uint32_t length, const uint8_t* signature, uint32_t signature_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_ReadData(CREDWARDEN_HANDLE handle, const char* label, const char* application,
                             uint8_t** out, uint32_t* out_length);

/* Credentials (flags: the entry flags of the credential store). */
CREDAPI_EXPORT uint32_t CREDWARDEN_GetEntries(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                               uint32_t flags, credwarden_buffer** out_list);
CREDAPI_EXPORT uint32_t CREDWARDEN_AddEntry(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                             uint32_t flags, const uint8_t* value, uint32_t length);
CREDAPI_EXPORT uint32_t CREDWARDEN_RemoveEntry(CREDWARDEN_HANDLE handle, const char* service, const char* user,
                                uint32_t flags, const uint8_t* value, uint32_t length);

/* Memory and buffer lists. */
CREDAPI_EXPORT uint32_t CREDWARDEN_FreePtr(CREDWARDEN_HANDLE handle, void* pointer, uint32_t length);
CREDAPI_EXPORT uint32_t CREDWARDEN_FreeBuffer(CREDWARDEN_HANDLE handle, credwarden_buffer* list);
CREDAPI_EXPORT credwarden_buffer* CREDWARDEN_BufferInit(void);
CREDAPI_EXPORT uint32_t CREDWARDEN_BufferAdd(credwarden_buffer* list, const void* data, uint32_t size);
CREDAPI_EXPORT uint32_t CREDWARDEN_BufferFirst(credwarden_buffer* list, uint8_t** data, uint32_t* size);
CREDAPI_EXPORT uint32_t CREDWARDEN_BufferNext(uint32_t unused, uint8_t** data, uint32_t* size);

/* Logon hook and network provider. */
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaRegisterCallback(CREDWARDEN_GINA_CALLBACK callback, uint32_t user_value);
CREDAPI_EXPORT uint32_t CREDWARDEN_InitHookCredwarden(CREDWARDEN_HANDLE handle, CREDWARDEN_HANDLE* out_hook);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaHookCredwarden(CREDWARDEN_HANDLE hook);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaNotify(CREDWARDEN_HANDLE handle, uint32_t flags, const uint8_t* user,
                               uint32_t user_length, uint32_t value);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaGetSmcDescription(CREDWARDEN_HANDLE handle, credwarden_buffer** out_list);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaProvidePincode(CREDWARDEN_HANDLE handle, uint32_t slot, const char* pin,
                                       uint32_t value);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaReadPolicy(CREDWARDEN_HANDLE handle, const char* oid, uint8_t** out,
                                   uint32_t* out_length);
CREDAPI_EXPORT uint32_t CREDWARDEN_GinaWritePolicy(CREDWARDEN_HANDLE handle, const char* oid,
                                    const uint8_t* value, uint32_t length);

/* Parameter records (allocated by the library). */
CREDAPI_EXPORT credwarden_param* credwarden_param_uchar_create(uint8_t* data, uint32_t length);
CREDAPI_EXPORT credwarden_param* credwarden_param_uintp_create(uint32_t* output);
CREDAPI_EXPORT credwarden_param* credwarden_param_end_create(void);

#ifdef __cplusplus
}
#endif

#endif /* AUTH_CLIENT_CREDAPI_H_ */
