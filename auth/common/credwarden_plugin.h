/* The interface between the authentication agent and its provider plug-in: the records that cross
 * the plug-in's exported entry points (InitializeProvider, LoadProviderPlugin) and the operations
 * the agent calls by name. Usable from C and C++.
 *
 * Layout: the natural C layout of the fields in the order listed; pointers and handles have the
 * native width, 32-bit counts and flags stay 32-bit. A test pins every record's sizeof and
 * offsetof, so a plug-in built from this description reads the same bytes.
 *
 * Memory: lists and byte arrays that an operation hands back (out buffer lists, out byte arrays,
 * error-trace lists) are allocated with malloc and released by the agent with free. */
#ifndef AUTH_COMMON_CREDWARDEN_PLUGIN_H_
#define AUTH_COMMON_CREDWARDEN_PLUGIN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An event or process handle of the agent's platform layer, passed through unchanged. */
typedef void* credwarden_handle;

typedef struct credwarden_provider credwarden_provider;
typedef struct credwarden_client credwarden_client;

/* ---- Byte lists of the RPC interface -------------------------------------------------------- */
/* A chain of byte arrays; a single node passed in carries a key identifier (size 0: none). */
typedef struct credwarden_buffer {
  uint32_t size;
  uint8_t* data;
  struct credwarden_buffer* next;
} credwarden_buffer;

/* One entry of an error trace as a client reads it; length counts the text's NUL. */
typedef struct credwarden_error_trace {
  uint32_t code;
  uint32_t length;
  uint8_t* text;
  struct credwarden_error_trace* next;
} credwarden_error_trace;

typedef struct credwarden_key_properties {
  uint32_t value;
  credwarden_buffer* list;
} credwarden_key_properties;

/* ---- Host lists ----------------------------------------------------------------------------- */
/* A list of items that the list refers to (never copies). First and next share the one cursor,
 * so one user walks a list at a time. */
typedef struct credwarden_host_node {
  struct credwarden_host_node* next;
  struct credwarden_host_node* previous;
  void* item;
  uint32_t size;
} credwarden_host_node;

typedef struct credwarden_host_list {
  credwarden_host_node* head;
  credwarden_host_node* cursor;
} credwarden_host_list;

/* ---- Operations ----------------------------------------------------------------------------- */
/* Every operation, the provider's own and the agent functions alike, has this one signature: the
 * provider record, the client record of the call (none for calls the agent makes for itself),
 * then ten argument words in the procedure's order (pointers, 32-bit values widened). Words an
 * operation does not use carry no meaning. One signature, so that the agent's call through the
 * table is a well-defined call whatever the operation. */
typedef uint32_t (*credwarden_operation)(credwarden_provider* provider, credwarden_client* client,
                                         uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                         uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                         uintptr_t a9, uintptr_t a10);

typedef struct credwarden_function_entry {
  const char* name;
  credwarden_operation function;
} credwarden_function_entry;

/* ---- Token state and logon-hook state ------------------------------------------------------- */
/* Handed to LoadProviderPlugin: the provider writes the bits (or sets hook_only) and signals the
 * event; the agent's main loop then tells its clients. */
typedef struct credwarden_token_state {
  credwarden_handle event;
  uint32_t state_bits;
  uint32_t hook_only;
} credwarden_token_state;

/* Values of gina_hook_state.state_value. */
#define GINA_KEY_NONE (-12)
#define GINA_KEY_SMARTCARD 0
#define GINA_KEY_PASSPHRASE 2

/* Shared by the logon hook and the network provider while either is connected. */
typedef struct gina_hook_state {
  credwarden_handle event;
  uint32_t release;
  uint32_t active;
  int32_t state_value;
  uint8_t* passphrase; /* the handed-over passphrase bytes and a NUL; wiped when released */
  uint32_t callback_value;
} gina_hook_state;

/* ---- Error trace ---------------------------------------------------------------------------- */
typedef struct credwarden_trace_entry {
  uint32_t code;
  char text[256];
  struct credwarden_trace_entry* next;
} credwarden_trace_entry;

typedef void (*credwarden_trace_push_fn)(credwarden_trace_entry** head, uint32_t code,
                                         const char* first, const char* format, ...);
typedef void (*credwarden_trace_clear_fn)(credwarden_trace_entry** head);
typedef int (*credwarden_trace_read_fn)(credwarden_trace_entry* const* head,
                                        credwarden_error_trace** out);

/* The caller of the call being served, as the kernel reported it. */
typedef struct credwarden_call_handle {
  int32_t pid;
  uint32_t uid;
  uint32_t gid;
} credwarden_call_handle;

/* ---- Client record -------------------------------------------------------------------------- */
struct credwarden_client {
  uintptr_t provider_word; /* the provider's own; zero at connect */
  char* identifier;
  uint32_t dead;
  credwarden_provider* provider;
  uint32_t event_mask;
  uint32_t logon_hook;
  uint32_t network_provider;
  gina_hook_state* hook_state;
  const credwarden_call_handle* call_handle;
  uint32_t process_id; /* as the client gave it; for logs */
  credwarden_handle process_handle;
  credwarden_client* existing_client;
  credwarden_trace_push_fn trace_push;
  credwarden_trace_clear_fn trace_clear;
  credwarden_trace_read_fn trace_read;
  credwarden_trace_entry* trace_head;
};

/* ---- Provider record ------------------------------------------------------------------------ */
struct credwarden_provider {
  const char* name;
  credwarden_host_list* operations;
  credwarden_function_entry* (*find)(credwarden_provider* provider, const char* name);
  void (*unload)(credwarden_provider* provider);
  void* private_state;
  credwarden_token_state* token_state;
  void* credential_store;
};

/* ---- Host services -------------------------------------------------------------------------- */
typedef void (*credwarden_callback_fn)(void* context);
typedef void (*credwarden_event_fn)(credwarden_handle event, void* context);

typedef struct credwarden_host_services {
  void (*host_log)(int level, const char* text);
  const char* (*host_get_setting_string)(const char* oid);
  int32_t (*host_get_setting_int)(const char* oid);
  void* (*host_get_module_instance)(void);
  const void* (*host_get_dialog_resource)(uint32_t dialog_id);
  void (*host_set_setting_callback)(const char* oid, credwarden_callback_fn function,
                                    void* context);
  int (*host_list_add)(credwarden_host_list* list, void* item, uint32_t size);
  int (*host_list_create)(credwarden_host_list** out);
  int (*host_list_free)(credwarden_host_list** list);
  void* (*host_list_next)(credwarden_host_list* list);
  void* (*host_list_first)(credwarden_host_list* list);
  char* (*host_get_string_resource)(uint32_t string_id, char* buffer, uint32_t* size);
  const char* (*host_get_message_text)(uint32_t message_id);
  void (*host_register_timeout)(uint32_t seconds, uint32_t microseconds,
                                credwarden_callback_fn function, void* context);
  void (*host_cancel_timeout)(credwarden_callback_fn function, void* context);
  int (*host_create_event)(credwarden_handle* out);
  void (*host_register_event)(credwarden_handle event, credwarden_event_fn function,
                              void* context);
  void (*host_unregister_event)(credwarden_handle event);
  void (*host_close_event)(credwarden_handle event);
  void (*host_set_event)(credwarden_handle event);
} credwarden_host_services;

/* The two entry points a provider library exports. */
typedef int (*credwarden_initialize_provider_fn)(const credwarden_host_services* services);
typedef credwarden_provider* (*credwarden_load_provider_fn)(credwarden_token_state* token_state);

#ifdef __cplusplus
}
#endif

#endif /* AUTH_COMMON_CREDWARDEN_PLUGIN_H_ */
