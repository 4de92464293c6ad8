// The error trace that every client record keeps: the reasons of the last call's failure in words,
// which the client reads with credwarden_get_errortrace. The three functions go into every client
// record (credwarden_plugin.h), so the provider pushes through them too.
//
// Formatting: the format takes %s, %d, %u, %x and %% only. A %s argument that is one of the
// message texts with two arguments of their own (messages 9, 53, 54) has its two "%s" replaced
// by the next two text arguments after those of the format, literally: no text is ever used as a
// format, so a client's text holding "%n" or "%s" stays text.
//
// Thread-safe: one lock guards every trace list.
#ifndef AUTH_AGENT_ERROR_TRACE_H_
#define AUTH_AGENT_ERROR_TRACE_H_

#include "auth/common/credwarden_plugin.h"

extern "C" {
void credwarden_trace_push(credwarden_trace_entry** head, uint32_t code, const char* first,
                           const char* format, ...);
void credwarden_trace_clear(credwarden_trace_entry** head);
int credwarden_trace_read(credwarden_trace_entry* const* head, credwarden_error_trace** out);
}

#endif  // AUTH_AGENT_ERROR_TRACE_H_
