// The two records the transfer library hands across its exported interface and the transfer
// service forwards: the status of one transfer and the host identity. They are defined here once;
// the marshalling in common/agentclient and the transfer service use these definitions.
//
// `size` holds each record's wire size, a constant every peer checks; it is not sizeof of the
// structs below (which are laid out for this build, and hold pointers of this build's width).
// Where the status record must cross as its packed 278 bytes (srvlink reads and writes it at fixed
// offsets), the transfer library hands over a packed image and copies the fields across.
#ifndef TRANSFER_XFRAPI_XFR_RECORDS_H_
#define TRANSFER_XFRAPI_XFR_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
inline constexpr uint16_t kXfrTransferStatusSize = 278;
inline constexpr int kXfrFileNameChars = 260;  // fileName buffer, NUL included
inline constexpr uint16_t kXfrHostInfoSize = 15;
#endif

// The progress and result of one transfer. In the typed-value stream: TAG_WORD size, TAG_DWORD
// jobId, TAG_INT phase, TAG_INT state, TAG_STRING fileName, TAG_DWORD byteCount.
struct XfrTransferStatus {
  uint16_t size;      // 278
  uint32_t jobId;     // 0 in records the transfer library makes
  int32_t phase;
  int32_t state;
  char fileName[260];  // NUL-terminated
  uint32_t byteCount;
};

// How the workstation is known on the network. The texts belong to whoever filled the record
// (for XfrGetHostInfo: the transfer library, see xfrapi.h). In the typed-value stream: TAG_WORD
// size and three TAG_STRINGs (null texts with length 0); `dhcp` is not carried.
struct XfrHostInfo {
  uint16_t size;  // 15
  char* winsName;
  char* dnsNames;
  char* ipAddresses;  // dotted quads separated by one blank
  uint8_t dhcp;       // nonzero when the addresses come from DHCP (or that is not known)
};

#ifdef __cplusplus
// size 278, every other field 0, empty name.
inline void XfrTransferStatusInit(XfrTransferStatus* status) {
  *status = XfrTransferStatus{};
  status->size = kXfrTransferStatusSize;
}
// size 15, null texts, dhcp 0.
inline void XfrHostInfoInit(XfrHostInfo* info) {
  *info = XfrHostInfo{};
  info->size = kXfrHostInfoSize;
}
#endif

#endif  // TRANSFER_XFRAPI_XFR_RECORDS_H_
