// Moving transfer requests into, and transfer status notices out of, agent message data through
// the typed-value stream.
#ifndef COMMON_AGENTCLIENT_MESSAGE_MARSHAL_H_
#define COMMON_AGENTCLIENT_MESSAGE_MARSHAL_H_

#include <cstdint>

#include "broker/agentmsg/agentmsg.h"
#include "common/containers/value_stream.h"
#include "common/containers/xfr_request.h"
#include "suite/lib/agentlib/agentlib.h"
#include "transfer/common/xfr_records.h"  // XfrTransferStatus

// Which data area of a message: the message's own data, or (any other value) its reply data.
inline constexpr int kMessageDataArea = 1;
inline constexpr int kResponseDataArea = 0;

// Writes the request into a typed-value stream and sets the selected data area of the message to
// it. False for a null message or request, when the record cannot be written, or when agentlib
// refuses the data; the message is then left as it was.
bool PutRequestData(MVMA_MESSAGE message, const XfrRequest* request, int selector);

// Reads a transfer status record from the selected data area. False when the data cannot be
// copied, an element is missing or of another tag, or the stream is malformed; fields read
// before the failure stay filled.
bool GetNoticeData(MVMA_MESSAGE message, XfrTransferStatus* status, int selector);

// Rewinds the stream and reads the six elements in order into `status`. A file name longer than
// 259 characters is cut to 259 and a NUL. False as for GetNoticeData; stream errors are caught.
bool ReadTransferNotice(CValueStream* stream, XfrTransferStatus* status);

#endif  // COMMON_AGENTCLIENT_MESSAGE_MARSHAL_H_
