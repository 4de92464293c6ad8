// Signing for the policy file tests: the fixture keys made by make_fixtures.sh, and signed files
// built around any body with the fixture private key.
#ifndef DRIVER_POLICY_FILES_TESTS_TEST_SIGNING_H_
#define DRIVER_POLICY_FILES_TESTS_TEST_SIGNING_H_

#include <string>

namespace policy {
namespace files {
namespace testing {

// The whole content of a fixture file (empty when missing).
std::string ReadFixture(const std::string& name);
// Full host path of a fixture file.
std::string FixturePath(const std::string& name);

// The DER signature (SEQUENCE { r, s }) of `body` with the fixture private key; empty on failure.
std::string SignDer(const std::string& body);
// Base64 of `bytes` on one line.
std::string Base64(const std::string& bytes);

// A signed file: `before`, the BEGIN line, the base64 of `der` folded at `width` characters per
// line, the END line (lines end with "\r\n"), then `body`. The usual form signs `body`.
std::string MakeSignedWith(const std::string& der, const std::string& body, size_t width = 64,
                           const std::string& before = "");
std::string MakeSigned(const std::string& body, size_t width = 64, const std::string& before = "");

// A DER value: tag, definite length, contents.
std::string Der(unsigned char tag, const std::string& contents);

}  // namespace testing
}  // namespace files
}  // namespace policy

#endif  // DRIVER_POLICY_FILES_TESTS_TEST_SIGNING_H_
