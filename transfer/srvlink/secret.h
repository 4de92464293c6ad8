// SecretString: text that holds a password. Its bytes are overwritten (with a call the compiler
// cannot drop) whenever it is assigned, cleared or destroyed, so a released password does not
// linger in freed memory. Never logged, never formatted into messages.
#ifndef TRANSFER_SRVLINK_SECRET_H_
#define TRANSFER_SRVLINK_SECRET_H_

#include <string.h>

#include <string>
#include <string_view>

namespace srvlink {

inline void WipeBytes(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { Assign(text); }
  SecretString(const SecretString& other) { Assign(other.view()); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ~SecretString() { Clear(); }

  void Assign(std::string_view text) {
    Clear();
    // Reserve first so the text is never moved to a larger buffer, leaving a copy behind.
    value_.reserve(text.size());
    value_.assign(text.data(), text.size());
  }
  void Clear() {
    WipeBytes(value_.data(), value_.capacity());
    value_.clear();
  }
  const char* c_str() const { return value_.c_str(); }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }

 private:
  std::string value_;
};

}  // namespace srvlink

#endif  // TRANSFER_SRVLINK_SECRET_H_
