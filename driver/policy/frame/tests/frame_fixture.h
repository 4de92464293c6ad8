// A policy store driver loaded in-process over a test machine root, with helpers that build the
// controls' buffers.
#ifndef DRIVER_POLICY_FRAME_TESTS_FRAME_FIXTURE_H_
#define DRIVER_POLICY_FRAME_TESTS_FRAME_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/coding.h"
#include "driver/policy/frame/policy_driver.h"
#include "driver/policy/value/policy_record.h"
#include "platform/clock/clock.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace policy::testing {

using namespace platform::kernel;

inline constexpr char kService[] = "System\\CurrentControlSet\\Services\\policydrv";
inline constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";

// .14.2 Integer 0..100; .15 String; .16 final; .17 Integer; .18 a hidden String (a password).
inline const std::string kDefinitions =
    "{1.3.6.1.4.1.7392.11.1 {14 {2 : Integer = 10 (range:0:100)}} {15 : String = 0:}"
    " {16 : Integer = 1 (final)} {17 : Integer = 0} {18 : String = 6:secret (hidden)}}\r\n";

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline std::vector<uint8_t> Packed(const char* text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text));
  std::vector<uint8_t> out(oid.packedSize());
  oid.writePacked(out.data());
  return out;
}

// A record setting `oid` to an Integer (or, with `text`, a String).
inline std::vector<uint8_t> IntRecord(const char* oid, uint32_t number, uint16_t flags = 0) {
  PolicyNode node;
  node.make(kNodeValue);
  EXPECT_TRUE(node.oid.parseText(oid));
  node.value.make(kTypeInteger);
  node.value.setNumber(number);
  RecordBlock block;
  EXPECT_EQ(encodeRecord(node, kEncodeOid, &block), EncodeResult::kOk);
  if (flags != 0) block.addRecordFlags(flags);
  return std::vector<uint8_t>(block.data(), block.data() + block.size());
}
inline std::vector<uint8_t> StringRecord(const char* oid, const std::string& text) {
  PolicyNode node;
  node.make(kNodeValue);
  EXPECT_TRUE(node.oid.parseText(oid));
  node.value.make(kTypeString);
  node.value.setBytes(text.data(), static_cast<long>(text.size()));
  RecordBlock block;
  EXPECT_EQ(encodeRecord(node, kEncodeOid, &block), EncodeResult::kOk);
  return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

// The SET_VALUES request for `records`, laid out one after the other behind the offset table.
inline std::vector<uint8_t> SetValuesRequest(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> out;
  platform::AppendLE32(&out, static_cast<uint32_t>(records.size()));
  uint32_t offset = 8 + 4 * static_cast<uint32_t>(records.size());
  for (const auto& r : records) {
    platform::AppendLE32(&out, offset);
    offset += static_cast<uint32_t>(r.size());
  }
  platform::AppendLE32(&out, offset);
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// IMPORT_FILE / EXPORT_TEXT input.
inline std::vector<uint8_t> FileRequest(uint32_t mode, const std::u16string& path) {
  std::vector<uint8_t> out;
  platform::AppendLE32(&out, mode);
  for (char16_t c : path) platform::AppendLE16(&out, c);
  out.resize(kFileRequestSize, 0);
  return out;
}

struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> out;
};

class Machine {
 public:
  Machine() {
    EXPECT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kService, "ImagePath",
                                            "C:\\policy\\policydrv.exe"),
              0);
    EXPECT_TRUE(platform::files::MapPath("C:\\policy", &dir_));
    std::filesystem::create_directories(dir_);
    put("agent.qpf", kDefinitions);
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  const std::string& dir() const { return dir_; }

 private:
  testing_support::TempMachineRoot root_;
  std::string dir_;
};

// The driver loaded in-process. Handles are opened with IoOpenDevice as a host would.
class LoadedDriver {
 public:
  LoadedDriver() { EXPECT_EQ(IoLoadDriver(&PolicyDriverEntry, kServicePath, &driver), STATUS_SUCCESS); }
  ~LoadedDriver() {
    for (FILE_OBJECT* f : open_) IoCloseHandle(f);
    if (driver != nullptr) IoUnloadDriver(driver);
  }

  FILE_OBJECT* open(bool write = true, bool privileged = true, uint32_t process = 1,
                    uint32_t handle_value = 0) {
    FILE_OBJECT* f = nullptr;
    IoRequestor who{process, privileged ? 0u : 65534u, privileged};
    NTSTATUS st = IoOpenDevice(u"\\\\.\\REVozideRez", write ? 0xC0000000u : 0x80000000u, who,
                               handle_value, &f);
    if (!NT_SUCCESS(st)) return nullptr;
    std::lock_guard<std::mutex> lock(open_mu_);
    open_.push_back(f);
    return f;
  }
  void close(FILE_OBJECT* f) {
    {
      std::lock_guard<std::mutex> lock(open_mu_);
      std::erase(open_, f);
    }
    IoCloseHandle(f);
  }

  // A control with `input` and an output buffer of `out_size` bytes (or `out` as the output's
  // content, for the controls that carry their request there).
  Reply call(FILE_OBJECT* f, uint32_t code, const std::vector<uint8_t>& input, size_t out_size,
             const std::vector<uint8_t>* out = nullptr, int fd = -1) {
    Reply r;
    r.out.assign(out_size, 0xEE);
    if (out != nullptr) r.out = *out;
    uintptr_t info = 0;
    r.status = IoDeviceControl(f, code, input.empty() ? nullptr : input.data(),
                               static_cast<uint32_t>(input.size()),
                               r.out.empty() ? nullptr : r.out.data(),
                               static_cast<uint32_t>(r.out.size()), &info, fd);
    r.out.resize(NT_ERROR(r.status) ? 0 : info);
    return r;
  }

  PolicyDeviceExtension* ext() { return PolicyExtensionOf(driver); }

  DRIVER_OBJECT* driver = nullptr;

 private:
  std::mutex open_mu_;  // tests open handles from several threads
  std::vector<FILE_OBJECT*> open_;
};

}  // namespace policy::testing

#endif  // DRIVER_POLICY_FRAME_TESTS_FRAME_FIXTURE_H_
