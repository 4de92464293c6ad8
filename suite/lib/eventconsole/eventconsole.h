// The event-console library: the enterprise event console's client library as the alert bridge
// uses it. It reads its settings from a configuration file, opens a TCP connection to a console
// server and sends event texts over it.
//
// Wire: each event travels as one frame, a 32-bit little-endian byte count followed by the event's
// bytes (no NUL); the console reads frames until the connection closes. There is no answer, so an
// event is delivered once the operating system has taken it.
//
// Configuration file: lines "Key=Value"; blank lines and lines starting with "#" are skipped; keys
// are matched case-insensitively, blanks around keys and values are dropped, unknown keys are
// ignored.
//   BufferEvents=YES|NO     keep events that cannot be sent in the buffer file (default NO)
//   BufferEvtPath=<path>    the buffer file; a relative path counts from the configuration file's
//                           folder (default: "log/teceif.cache" under the machine root)
//   BufferEvtMaxSize=<KB>   the buffer file's bound in kilobytes, 1 to 65536 (default 64)
//   ConsoleUser=<user>      the user (name or uid) whose console on a loopback address may
//                           receive events besides root's (default: root's only)
// A console on a loopback address is one any local user could have opened on that port: events
// go to it only when the kernel names root or ConsoleUser as the owner of its socket
// (/proc/net/tcp, tcp6). Another owner's connection is closed before anything is sent, counts as
// a console that cannot be reached (so events stay buffered when buffering is on) and the refusal
// is written to "log/eventconsole.log" under the machine root (a bounded log). Consoles on other
// hosts are not checked.
// With buffering, an event that cannot be sent is appended to the buffer file; when the file would
// outgrow its bound the oldest events are dropped first. Buffered events are sent, oldest first,
// by the next flush or put on a connected handle, before that put's own event; so a console that was
// down receives the events in the order they were put. The buffer file outlives handles and
// processes; one process at a time may use a given buffer file.
//
// Threads: every function may be called from any thread; calls on one handle are serialised, and
// a handle must not be destroyed while another thread still uses it.
#ifndef SUITE_LIB_EVENTCONSOLE_EVENTCONSOLE_H_
#define SUITE_LIB_EVENTCONSOLE_EVENTCONSOLE_H_

#include <stdint.h>

#if defined(__GNUC__)
#define EVENTCONSOLE_API __attribute__((visibility("default")))
#else
#define EVENTCONSOLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A connection handle; null is none.
typedef struct EifConnectionTag* EifHandle;

// The only connection mode and transport: one TCP connection kept for the handle's life.
#define EIF_MODE_CONNECTION 1
#define EIF_TRANSPORT_TCP 2

// The largest event text, in bytes.
#define EIF_MAX_EVENT_SIZE 262144

// Reads the configuration file at `config_path` (a host path) and makes it the settings of the
// handles created afterwards. 0 on success; -1 when the path is null or the file cannot be read
// or holds a bad value, in which case the defaults apply (no buffering).
EVENTCONSOLE_API int EifInit(const char* config_path);

// A handle for the console at `location` (host name or address) and `port`, connected at once.
// `mode` must be EIF_MODE_CONNECTION and `transport` EIF_TRANSPORT_TCP. Null for a null or empty
// location, port 0, another mode or transport, or (without buffering) a console that cannot be
// reached within 5 seconds. With buffering, an unreachable console still gives a handle, whose
// events go to the buffer; a handle never reconnects (make a new one).
EVENTCONSOLE_API EifHandle EifCreateHandle(const char* location, uint16_t port, int mode,
                                           int transport);

// Sends the buffered events, oldest first, dropping each from the buffer once sent. The number
// sent (0 when none wait or buffering is off); -1 for an unknown handle, or when events wait and
// the handle is not connected or the connection fails (the unsent events stay buffered).
EVENTCONSOLE_API int EifFlushEvents(EifHandle handle);

// Sends the NUL-terminated event `text` after any buffered events. 0 when sent; 1 when kept in the
// buffer for a later flush; -1 for an unknown handle, a null text or one longer than
// EIF_MAX_EVENT_SIZE, or when it could neither be sent nor buffered.
EVENTCONSOLE_API int EifPutEvent(EifHandle handle, const char* text);

// Closes the connection and forgets the handle; an unknown or null handle is ignored.
EVENTCONSOLE_API void EifDestroyHandle(EifHandle handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SUITE_LIB_EVENTCONSOLE_EVENTCONSOLE_H_
