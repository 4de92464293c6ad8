/* Small provider libraries for the provider-loading tests, built from this one file:
 *   TEST_PROVIDER_FULL     both entry points, an own "credwarden_get_entries" and a "test_ping"
 *   TEST_PROVIDER_NO_INIT  LoadProviderPlugin only
 *   TEST_PROVIDER_NO_RECORD both entry points; LoadProviderPlugin yields none
 * The record is only made after InitializeProvider handed over the host services, so a loader
 * that skips or reorders the first call gets no record.
 *
 * The full one also holds its host process at the very end, after main has returned, when
 * MORVASK_CWTESTPROV_HOLD_EXIT names a FIFO when it loads: the process waits there until the test
 * has opened and closed the FIFO's writing end, so a test sees what holds while a service that
 * has reported itself stopped is still on its way out. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "auth/common/credwarden_plugin.h"

#define EXPORT __attribute__((visibility("default")))

static const credwarden_host_services* g_services;
#ifndef TEST_PROVIDER_NO_RECORD
static credwarden_provider g_record;
static int g_unloaded;

static const credwarden_host_services* g_services_for_ops(void);

/* The provider's own "credwarden_get_entries": answers 77 for the service "override"; anything
 * else goes on to the agent function of that name (the next entry with the name). */
static uint32_t OwnGetEntries(credwarden_provider* p, credwarden_client* c, uintptr_t a1,
                              uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                              uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10) {
  const credwarden_host_services* services = g_services_for_ops();
  int seen = 0;
  void* item;
  if (a2 != 0 && strcmp((const char*)a2, "override") == 0) return 77;
  /* Two trace entries in an ANSI code page: 1252 "caf\xE9", 932 "\x82\xA0" (hiragana a). */
  if (a2 != 0 && strcmp((const char*)a2, "trace1252") == 0) {
    c->trace_push(&c->trace_head, 7, "t", "%s", "caf\xE9");
    c->trace_push(&c->trace_head, 7, "t", "%s", "second");
    return 7;
  }
  if (a2 != 0 && strcmp((const char*)a2, "trace932") == 0) {
    c->trace_push(&c->trace_head, 7, "t", "%s", "\x82\xA0");
    c->trace_push(&c->trace_head, 7, "t", "%s", "second");
    return 7;
  }
  for (item = services->host_list_first(p->operations); item != NULL;
       item = services->host_list_next(p->operations)) {
    credwarden_function_entry* e = (credwarden_function_entry*)item;
    if (strcmp(e->name, "credwarden_get_entries") == 0 && seen++ == 1)
      return e->function(p, c, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
  }
  return 10;
}

/* Answers 100 + the number of unloads seen so far, so a test sees the unload from outside. */
static uint32_t Ping(credwarden_provider* p, credwarden_client* c, uintptr_t a1, uintptr_t a2,
                     uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7,
                     uintptr_t a8, uintptr_t a9, uintptr_t a10) {
  (void)p; (void)c; (void)a1; (void)a2; (void)a3; (void)a4; (void)a5; (void)a6; (void)a7;
  (void)a8; (void)a9; (void)a10;
  return 100u + (uint32_t)g_unloaded;
}

/* "credwarden_getstatus": arguments hook state, out status. */
static uint32_t GetStatus(credwarden_provider* p, credwarden_client* c, uintptr_t a1,
                          uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                          uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10) {
  (void)p; (void)c; (void)a1; (void)a3; (void)a4; (void)a5; (void)a6; (void)a7; (void)a8;
  (void)a9; (void)a10;
  *(uint32_t*)a2 = 0x5a;
  return 0;
}

static credwarden_function_entry g_ops[] = {
    {"credwarden_getstatus", GetStatus},
    {"credwarden_get_entries", OwnGetEntries},
    {"test_ping", Ping},
};

static credwarden_function_entry* Find(credwarden_provider* p, const char* name) {
  void* item;
  for (item = g_services->host_list_first(p->operations); item != NULL;
       item = g_services->host_list_next(p->operations)) {
    credwarden_function_entry* e = (credwarden_function_entry*)item;
    if (strcmp(e->name, name) == 0) return e;
  }
  return NULL;
}

static const credwarden_host_services* g_services_for_ops(void) { return g_services; }

static void Unload(credwarden_provider* p) {
  ++g_unloaded;
  g_services->host_list_free(&p->operations);
  g_services->host_log(2, "test provider unloaded");
}
#endif

#ifdef TEST_PROVIDER_FULL
static char g_hold_exit[4096];

/* Runs when the process ends, as the library stays loaded (below) past its unload. */
__attribute__((destructor)) static void HoldExit(void) {
  char buf[64];
  int fd;
  if (g_hold_exit[0] == '\0') return;
  fd = open(g_hold_exit, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

/* The agent unloads its providers before it reports itself stopped; the hold is for after that,
 * so the library pins itself in the process. */
static void ArmHoldExit(void) {
  const char* path = getenv("MORVASK_CWTESTPROV_HOLD_EXIT");
  Dl_info info;
  if (path == NULL || strlen(path) >= sizeof g_hold_exit) return;
  if (dladdr((void*)&ArmHoldExit, &info) == 0 || info.dli_fname == NULL) return;
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == NULL) return;
  strcpy(g_hold_exit, path);
}
#endif

#ifndef TEST_PROVIDER_NO_INIT
EXPORT int InitializeProvider(const credwarden_host_services* services) {
  g_services = services;
  services->host_log(2, "test provider initialized");
#ifdef TEST_PROVIDER_FULL
  ArmHoldExit();
#endif
  return 1;
}
#endif

EXPORT credwarden_provider* LoadProviderPlugin(credwarden_token_state* token_state) {
#ifdef TEST_PROVIDER_NO_RECORD
  (void)token_state;
  return NULL;
#else
  size_t i;
  if (g_services == NULL || token_state == NULL) return NULL;
  memset(&g_record, 0, sizeof g_record);
  g_record.name = TEST_PROVIDER_NAME;
  g_record.find = Find;
  g_record.unload = Unload;
  g_record.token_state = token_state;
  g_record.private_state = &g_unloaded; /* a started provider has its state */
  if (!g_services->host_list_create(&g_record.operations)) return NULL;
  for (i = 0; i < sizeof g_ops / sizeof g_ops[0]; ++i)
    g_services->host_list_add(g_record.operations, &g_ops[i], sizeof g_ops[i]);
  return &g_record;
#endif
}
