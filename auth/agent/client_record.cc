#include "auth/agent/client_record.h"

#include <cstdlib>
#include <cstring>

#include "auth/agent/error_trace.h"
#include "auth/common/data_view.h"
#include "platform/sync/sync.h"

namespace credwarden {

HookState::HookState() : gina_hook_state{} { state_value = GINA_KEY_NONE; }

HookState::~HookState() {
  ClearPassphrase();
  if (event != nullptr) platform::CloseHandle(static_cast<platform::HANDLE>(event));
}

void HookState::ClearPassphrase() {
  if (passphrase != nullptr) {
    WipeBytes(passphrase, passphrase_length + 1);
    std::free(passphrase);
  }
  passphrase = nullptr;
  passphrase_length = 0;
}

bool HookState::SetPassphrase(const uint8_t* bytes, size_t length) {
  ClearPassphrase();
  auto* copy = static_cast<uint8_t*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  if (length != 0) std::memcpy(copy, bytes, length);
  copy[length] = 0;
  passphrase = copy;
  passphrase_length = length;
  return true;
}

ClientRecord::ClientRecord(int32_t peer_pid, uint32_t peer_uid, uint32_t peer_gid)
    : credwarden_client{},
      peer_{peer_pid, peer_uid, peer_gid},
      watch_(std::make_unique<platform::ProcessWatch>(peer_pid)) {
  call_handle = &peer_;
  process_handle = watch_.get();
}

ClientRecord::~ClientRecord() {
  std::free(identifier);
  credwarden_trace_clear(&trace_head);
}

bool ClientRecord::SetIdentifier(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  std::free(identifier);
  identifier = copy;
  return true;
}

}  // namespace credwarden
