// Internal to the lrpc layer: frame layout and blocking frame I/O shared by server and client.
#ifndef PLATFORM_LRPC_FRAME_H_
#define PLATFORM_LRPC_FRAME_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/lrpc/lrpc.h"

namespace platform::lrpc::internal {

// Frame: u32 body length (little-endian), body. The first body byte is one of these.
enum FrameType : uint8_t {
  kBind = 1,              // uuid[16] u16 major u16 minor key[16]
  kBindAck = 2,           // u32 status key[16]
  kRequest = 3,           // u32 procnum, input
  kResponse = 4,          // u32 status, output
  kCallback = 5,          // u32 procnum, input
  kCallbackResponse = 6,  // u32 status, output
};

using AssociationKey = std::array<uint8_t, 16>;

inline constexpr size_t kFrameHeader = 4;
inline constexpr size_t kBindBody = 1 + 16 + 2 + 2 + 16;
inline constexpr size_t kBindAckBody = 1 + 4 + 16;
// Largest frame a connection may send before its bind was accepted.
inline constexpr uint32_t kMaxUnboundFrame = 64;

// The first bytes of a frame whose body is `type`, u32 `word` and a payload: its length, `type`
// and `word` (the payload follows them).
inline constexpr size_t kFrameHead = kFrameHeader + 5;
void MakeFrameHead(FrameType type, uint32_t word, size_t payload_size, uint8_t head[kFrameHead]);

// Writes what the socket takes now of `head` followed by `payload` (one gathering write, no
// copy); *done tells how many bytes of the two together went. False on a broken connection.
bool SendSomeParts(int fd, const uint8_t* head, size_t head_size, const uint8_t* payload,
                   size_t payload_size, size_t* done);

// Sends a whole frame, head and payload, as SendAll does.
bool SendFrameParts(int fd, FrameType type, uint32_t word, const std::vector<uint8_t>& payload,
                    int64_t deadline_ms);

// Sends all of `frame` (MSG_NOSIGNAL). Waits at most until `deadline_ms` (a CLOCK_MONOTONIC time in
// milliseconds, or -1 for no limit) for the peer to take it. False on failure or timeout.
bool SendAll(int fd, const uint8_t* data, size_t size, int64_t deadline_ms);

enum class RecvResult { kOk, kClosed, kTimeout, kTooLarge, kError };

// Receives one frame body (without its length). kTooLarge for a body over `max_body` or of length 0;
// kError also when more than the frame came (the peer sent a second frame unasked). Meant for
// frames that are awaited: it waits for the first bytes before it reads. With `wipe`, what *body
// held before and every buffer the bytes passed through are wiped as they are left.
RecvResult RecvFrame(int fd, uint32_t max_body, int64_t deadline_ms, std::vector<uint8_t>* body,
                     bool wipe = false);

// Overwrites `size` bytes at `data` with zeros; the compiler cannot drop it.
void Wipe(void* data, size_t size);
// Wipes what `buffer` holds and gives its storage back.
void WipeAndRelease(std::vector<uint8_t>* buffer);
// Makes room for `capacity` bytes in `buffer`; with `wipe`, the storage it leaves is wiped first.
void Reserve(std::vector<uint8_t>* buffer, size_t capacity, bool wipe);

// CLOCK_MONOTONIC in milliseconds.
int64_t NowMs();

// Fills `out` with random bytes (getrandom).
void RandomBytes(uint8_t* out, size_t size);

}  // namespace platform::lrpc::internal

#endif  // PLATFORM_LRPC_FRAME_H_
