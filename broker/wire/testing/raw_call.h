// Test support: one broker procedure called with hand-made argument lists, for tests that speak to
// the broker's interface below agentlib.
#ifndef BROKER_WIRE_TESTING_RAW_CALL_H_
#define BROKER_WIRE_TESTING_RAW_CALL_H_

#include <cstdint>
#include <vector>

#include "broker/wire/broker_interface.h"
#include "platform/lrpc/lrpc.h"

namespace broker::rpc {

// Calls procedure `op` with `in` and decodes its answer into `res` (not read when `res` is null).
// The call's status; RPC_X_BAD_STUB_DATA when the answer does not decode.
template <typename In, typename Out>
platform::lrpc::RpcStatus RawCall(platform::lrpc::Binding& b, std::uint32_t op, const In& in,
                                  Out* res) {
  platform::lrpc::Writer w;
  in.Encode(w);
  std::vector<std::uint8_t> out;
  const platform::lrpc::RpcStatus st = b.Call(op, w, &out);
  if (st != platform::lrpc::RPC_S_OK || res == nullptr) return st;
  platform::lrpc::Reader r(out);
  return res->Decode(r) ? platform::lrpc::RPC_S_OK : platform::lrpc::RPC_X_BAD_STUB_DATA;
}

}  // namespace broker::rpc

#endif  // BROKER_WIRE_TESTING_RAW_CALL_H_
