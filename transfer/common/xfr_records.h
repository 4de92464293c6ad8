/* The two records the transfer libraries hand across their exported interfaces and the transfer
 * service forwards: the status of one transfer (xfrapi's progress callback, srvlink's
 * MVMSDownloadFile) and the host identity (XfrGetHostInfo). They are defined here once, for every
 * library that hands them on.
 *
 * Both are packed, in the field order callers written against the published layout expect:
 * XfrTransferStatus is 278 bytes (jobId at 2, phase 6, state 10, fileName 14, byteCount 274);
 * XfrHostInfo holds pointers of this build's width (winsName at 2, dnsNames 10, ipAddresses 18,
 * dhcp 26). `size` holds each record's published size, a constant every peer checks (278 and 15);
 * it is not sizeof of XfrHostInfo here, whose pointers are wider than the published ones.
 *
 * The fields are misaligned: read and write them by value (record.state = 9) or with memcpy, never
 * through a pointer or reference to a member. */
#ifndef TRANSFER_COMMON_XFR_RECORDS_H_
#define TRANSFER_COMMON_XFR_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
inline constexpr uint16_t kXfrTransferStatusSize = 278;
inline constexpr int kXfrFileNameChars = 260; /* fileName buffer, NUL included */
inline constexpr uint16_t kXfrHostInfoSize = 15;
#endif

#pragma pack(push, 1)

/* The progress and result of one transfer. In the typed-value stream: TAG_WORD size, TAG_DWORD
 * jobId, TAG_INT phase, TAG_INT state, TAG_STRING fileName, TAG_DWORD byteCount. */
struct XfrTransferStatus {
  uint16_t size;       /* 278 */
  uint32_t jobId;      /* 0 in records the transfer library makes */
  int32_t phase;
  int32_t state;
  char fileName[260];  /* NUL-terminated */
  uint32_t byteCount;
};

/* How the workstation is known on the network. The texts belong to whoever filled the record
 * (for XfrGetHostInfo: the transfer library, see xfrapi.h). In the typed-value stream: TAG_WORD
 * size and three TAG_STRINGs (null texts with length 0); `dhcp` is not carried. */
struct XfrHostInfo {
  uint16_t size;      /* 15 */
  char* winsName;
  char* dnsNames;
  char* ipAddresses;  /* dotted quads separated by one blank */
  uint8_t dhcp;       /* nonzero when the addresses come from DHCP (or that is not known) */
};

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(XfrTransferStatus) == 278, "XfrTransferStatus is packed");

/* size 278, every other field 0, empty name. */
inline void XfrTransferStatusInit(XfrTransferStatus* status) {
  *status = XfrTransferStatus{};
  status->size = kXfrTransferStatusSize;
}
/* size 15, null texts, dhcp 0. */
inline void XfrHostInfoInit(XfrHostInfo* info) {
  *info = XfrHostInfo{};
  info->size = kXfrHostInfoSize;
}
#endif

#endif /* TRANSFER_COMMON_XFR_RECORDS_H_ */
