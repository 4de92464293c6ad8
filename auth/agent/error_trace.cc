#include "auth/agent/error_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "auth/agent/agent_log.h"
#include "auth/agent/messages.h"
#include "auth/common/bounded_copy.h"

namespace {

std::mutex g_trace_mutex;

constexpr size_t kMaxFormatted = 1023;

void AppendNumber(std::string* out, const char* conversion, long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, conversion, value);
  out->append(buf);
}

// Formats `format` with `args`; see the header for what it takes.
std::string FormatTrace(const char* format, va_list args) {
  std::string out;
  std::vector<size_t> with_arguments;  // where message texts with two "%s" of their own begin
  std::vector<size_t> with_arguments_end;
  for (const char* p = format; p != nullptr && *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    char c = p[1];
    if (c == '\0') break;
    ++p;
    switch (c) {
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        if (credwarden::IsMessageWithArguments(text)) {
          with_arguments.push_back(out.size());
          out.append(text);
          with_arguments_end.push_back(out.size());
        } else {
          out.append(text);
        }
        break;
      }
      case 'd':
        AppendNumber(&out, "%lld", va_arg(args, int));
        break;
      case 'u':
        AppendNumber(&out, "%llu", va_arg(args, unsigned));
        break;
      case 'x':
        AppendNumber(&out, "%llx", va_arg(args, unsigned));
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(c);
        break;
    }
  }
  // The arguments of the message texts follow the format's own, two for each such text.
  std::string result;
  size_t from = 0;
  for (size_t i = 0; i < with_arguments.size(); ++i) {
    result.append(out, from, with_arguments[i] - from);
    std::string_view message(out.data() + with_arguments[i],
                             with_arguments_end[i] - with_arguments[i]);
    int taken = 0;
    size_t pos = 0;
    while (pos < message.size()) {
      size_t hit = message.find("%s", pos);
      if (hit == std::string_view::npos || taken == 2) {
        result.append(message.substr(pos));
        break;
      }
      result.append(message.substr(pos, hit - pos));
      const char* arg = va_arg(args, const char*);
      result.append(arg != nullptr ? arg : "(null)");
      ++taken;
      pos = hit + 2;
    }
    from = with_arguments_end[i];
  }
  result.append(out, from, std::string::npos);
  return credwarden::CutBounded(result, kMaxFormatted);
}

}  // namespace

extern "C" void credwarden_trace_push(credwarden_trace_entry** head, uint32_t code,
                                      const char* first, const char* format, ...) {
  if (head == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string formatted = FormatTrace(format, args);
  va_end(args);
  std::string text = std::string(first != nullptr ? first : "") + ": " + formatted;
  auto* entry = static_cast<credwarden_trace_entry*>(std::calloc(1, sizeof(credwarden_trace_entry)));
  if (entry == nullptr) return;  // the trace is advice: without memory the call goes on without it
  entry->code = code;
  credwarden::CopyBounded(entry->text, sizeof entry->text, text);
  CW_TRACE("TRACE: %s", entry->text);
  std::lock_guard<std::mutex> hold(g_trace_mutex);
  credwarden_trace_entry** tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry;
}

extern "C" void credwarden_trace_clear(credwarden_trace_entry** head) {
  if (head == nullptr) return;
  credwarden_trace_entry* list;
  {
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    list = *head;
    *head = nullptr;
  }
  while (list != nullptr) {
    credwarden_trace_entry* next = list->next;
    std::free(list);
    list = next;
  }
}

extern "C" int credwarden_trace_read(credwarden_trace_entry* const* head,
                                     credwarden_error_trace** out) {
  *out = nullptr;
  if (head == nullptr) return 0;
  std::lock_guard<std::mutex> hold(g_trace_mutex);
  credwarden_error_trace** tail = out;
  for (const credwarden_trace_entry* e = *head; e != nullptr; e = e->next) {
    auto* node = static_cast<credwarden_error_trace*>(std::calloc(1, sizeof(credwarden_error_trace)));
    size_t length = std::strlen(e->text) + 1;
    uint8_t* text = static_cast<uint8_t*>(std::malloc(length));
    if (node == nullptr || text == nullptr) {
      std::free(node);
      std::free(text);
      break;  // what was built is returned; the read is advice too
    }
    std::memcpy(text, e->text, length);
    node->code = e->code;
    node->length = static_cast<uint32_t>(length);
    node->text = text;
    *tail = node;
    tail = &node->next;
  }
  return *out != nullptr ? 1 : 0;
}
