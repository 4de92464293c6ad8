/*
 * Adapts the provider's C calls to the agent: callbacks with a context become loop handlers, and
 * string, dialog and message requests go to the current language resources or message texts. The
 * targets sit in globals that the setters fill and each adapter reads at call time, so timeout and
 * event requests made while no loop is set are dropped. The host lists at the end use none of
 * these globals; they are plain C lists with one built-in cursor.
 */
#include "auth/agent/host_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "auth/agent/agent_log.h"
#include "auth/agent/messages.h"
#include "auth/agent/settings.h"
#include "auth/common/bounded_copy.h"
#include "platform/sync/sync.h"

namespace credwarden {
namespace {

std::atomic<EventLoop*> g_loop{nullptr};
std::atomic<void*> g_instance{nullptr};
std::atomic<bool> g_console{false};
std::mutex g_language_mutex;
LanguageResources g_language;

platform::HANDLE H(credwarden_handle h) { return static_cast<platform::HANDLE>(h); }

void HostLog(int level, const char* text) {
  if (text == nullptr) return;
  if (g_console.load()) {
    // Levels other than 0 to 3 get no format and print nothing, as in the logger branch below.
    const char* format = level == 0 ? "Ssh fatal  : %s\n"
                         : level == 1 ? "Warning: %s\n"
                         : level == 2 || level == 3 ? "Debug  : %s\n"
                                                    : nullptr;
    if (format != nullptr) std::fprintf(stderr, format, text);
    return;
  }
  switch (level) {
    case 0:
      // The provider's text is passed as an argument, never as the format, so a percent sign in it
      // is printed as it stands.
      CW_ERROR("%s", text);
      break;
    case 1:
      CW_WARN("%s", text);
      break;
    case 2:
    case 3:
      CW_TRACE("%s", text);
      break;
    default:
      break;
  }
}

void* HostModuleInstance() { return g_instance.load(); }

// The lock is held while the dialog function runs, so SetLanguageResources cannot replace that
// function in the middle of a call.
const void* HostDialogResource(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_language_mutex);
  return g_language.dialog ? g_language.dialog(id) : nullptr;
}

// On entry *size is the room in the buffer, terminator included; on success it becomes the length
// without it. "Cancel" needs a size of 7 and comes back with 6; with a size of 6 the result is
// null and both buffer and *size are left as they were.
char* HostStringResource(uint32_t id, char* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return nullptr;
  std::optional<std::string> text;
  {
    std::lock_guard<std::mutex> hold(g_language_mutex);
    if (g_language.string) text = g_language.string(id);
  }
  if (!text || text->size() + 1 > *size) return nullptr;
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  *size = static_cast<uint32_t>(text->size());
  return buffer;
}

const char* HostMessageText(uint32_t id) { return MessageText(id); }

void HostRegisterTimeout(uint32_t seconds, uint32_t microseconds, credwarden_callback_fn fn,
                         void* context) {
  EventLoop* loop = g_loop.load();
  if (loop == nullptr || fn == nullptr) return;
  // Widened to 64 bits before multiplying, so large second counts do not overflow. 2 seconds and
  // 500000 microseconds give 2500 ms; a remainder below one millisecond is dropped.
  uint64_t ms = uint64_t{seconds} * 1000 + microseconds / 1000;
  // The function and context addresses serve as the timeout's keys, so HostCancelTimeout finds it
  // again only when given the same pair, or 1 as a wildcard.
  loop->RegisterTimeout(ms, [fn, context] { fn(context); }, reinterpret_cast<uintptr_t>(fn),
                        reinterpret_cast<uintptr_t>(context));
}

void HostCancelTimeout(credwarden_callback_fn fn, void* context) {
  if (EventLoop* loop = g_loop.load())
    loop->CancelTimeouts(reinterpret_cast<uintptr_t>(fn), reinterpret_cast<uintptr_t>(context));
}

int HostCreateEvent(credwarden_handle* out) {
  if (out == nullptr) return 0;
  *out = platform::CreateEvent(false, false);
  return *out != nullptr ? 1 : 0;
}

void HostRegisterEvent(credwarden_handle event, credwarden_event_fn fn, void* context) {
  EventLoop* loop = g_loop.load();
  if (loop == nullptr || fn == nullptr) return;
  loop->RegisterEvent(H(event), [fn, context](platform::HANDLE h) { fn(h, context); });
}

void HostUnregisterEvent(credwarden_handle event) {
  if (EventLoop* loop = g_loop.load()) loop->UnregisterEvent(H(event));
}

void HostCloseEvent(credwarden_handle event) {
  if (event != nullptr) platform::CloseHandle(H(event));
}

void HostSetEvent(credwarden_handle event) {
  if (event != nullptr) platform::SetEvent(H(event));
}

// Entries are matched to the struct's fields by position. Several share a signature, such as
// HostCloseEvent and HostSetEvent, so swapping them would still compile and make the provider call
// the wrong service.
const credwarden_host_services kServices = {
    HostLog,
    SettingString,
    SettingInt,
    HostModuleInstance,
    HostDialogResource,
    SetSettingCallback,
    credwarden_host_list_add,
    credwarden_host_list_create,
    credwarden_host_list_free,
    credwarden_host_list_next,
    credwarden_host_list_first,
    HostStringResource,
    HostMessageText,
    HostRegisterTimeout,
    HostCancelTimeout,
    HostCreateEvent,
    HostRegisterEvent,
    HostUnregisterEvent,
    HostCloseEvent,
    HostSetEvent,
};

}  // namespace

const credwarden_host_services* HostServices() { return &kServices; }
void SetHostLoop(EventLoop* loop) { g_loop.store(loop); }
void SetModuleInstance(void* instance) { g_instance.store(instance); }
void SetHostConsoleOutput(bool console) { g_console.store(console); }

void SetLanguageResources(LanguageResources resources) {
  std::lock_guard<std::mutex> hold(g_language_mutex);
  g_language = std::move(resources);
}

// Appends at the end by walking the whole list, so items are later returned in the order they were
// added. Only the pointer is stored; the item itself is not copied.
extern "C" int credwarden_host_list_add(credwarden_host_list* list, void* item, uint32_t size) {
  if (list == nullptr) return 0;
  auto* node = static_cast<credwarden_host_node*>(std::calloc(1, sizeof(credwarden_host_node)));
  if (node == nullptr) return 0;
  node->item = item;
  node->size = size;
  // Points at the link to fill rather than at a node, so an empty list needs no special case: the
  // link is then list->head and previous stays null.
  credwarden_host_node** tail = &list->head;
  credwarden_host_node* previous = nullptr;
  while (*tail != nullptr) {
    previous = *tail;
    tail = &(*tail)->next;
  }
  node->previous = previous;
  *tail = node;
  return 1;
}

extern "C" int credwarden_host_list_create(credwarden_host_list** out) {
  if (out == nullptr) return 0;
  *out = static_cast<credwarden_host_list*>(std::calloc(1, sizeof(credwarden_host_list)));
  return *out != nullptr ? 1 : 0;
}

// Frees the nodes and the list but not the items, which remain the caller's. The caller's pointer
// is set to null, so a second call with it returns 0.
extern "C" int credwarden_host_list_free(credwarden_host_list** list) {
  if (list == nullptr || *list == nullptr) return 0;
  credwarden_host_node* node = (*list)->head;
  while (node != nullptr) {
    // Read before the node is freed, as the link lives inside the node.
    credwarden_host_node* next = node->next;
    std::free(node);
    node = next;
  }
  std::free(*list);
  *list = nullptr;
  return 1;
}

// Moves the cursor first and then reads, so credwarden_host_list_first has to start each walk; on
// a new list or past the end the cursor is null and the result stays null. An item stored as null
// cannot be told from the end.
extern "C" void* credwarden_host_list_next(credwarden_host_list* list) {
  if (list == nullptr || list->cursor == nullptr) return nullptr;
  list->cursor = list->cursor->next;
  return list->cursor != nullptr ? list->cursor->item : nullptr;
}

extern "C" void* credwarden_host_list_first(credwarden_host_list* list) {
  if (list == nullptr) return nullptr;
  list->cursor = list->head;
  return list->cursor != nullptr ? list->cursor->item : nullptr;
}

}  // namespace credwarden
