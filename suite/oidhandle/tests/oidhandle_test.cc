/*
 * Exercises the identifier handles through their C functions: a full cycle of create, read,
 * replace and close, the exact buffer limit, and the texts and null pointers that must be refused.
 */
#include "suite/oidhandle/oidhandle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OidHandle, CreateGetSetClose) {
  QMPHANDLE h = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID("1.3.6.1.4.1.7392.11.1.15", &h), OIDHANDLE_OK);
  char buf[64];
  ASSERT_EQ(QmpGetOID(h, buf, sizeof buf), OIDHANDLE_OK);
  EXPECT_STREQ(buf, "1.3.6.1.4.1.7392.11.1.15");
  ASSERT_EQ(QmpSetOID(h, "1.2.*"), OIDHANDLE_OK);
  ASSERT_EQ(QmpGetOID(h, buf, sizeof buf), OIDHANDLE_OK);
  EXPECT_STREQ(buf, "1.2.*");
  // A refused text leaves the identifier as it was.
  EXPECT_EQ(QmpSetOID(h, "1..2"), OIDHANDLE_E_BAD_OID);
  ASSERT_EQ(QmpGetOID(h, buf, sizeof buf), OIDHANDLE_OK);
  EXPECT_STREQ(buf, "1.2.*");
  EXPECT_EQ(QmpClose(h), OIDHANDLE_OK);
  EXPECT_EQ(QmpClose(nullptr), OIDHANDLE_OK);
}

TEST(OidHandle, BufferMustHoldTheTextAndItsNul) {
  QMPHANDLE h = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID("1.22", &h), OIDHANDLE_OK);
  // "1.22" needs five bytes with its NUL, so size 4 is one short. The x filling shows that the
  // failed call itself wrote the empty text.
  char buf[5] = "xxxx";
  EXPECT_EQ(QmpGetOID(h, buf, 4), OIDHANDLE_E_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(QmpGetOID(h, buf, 5), OIDHANDLE_OK);
  EXPECT_STREQ(buf, "1.22");
  QmpClose(h);
}

TEST(OidHandle, RefusesTextThatIsNotAnIdentifier) {
  // 4294967295 is one above the largest arc allowed, while 12345678901 already fails for having
  // eleven digits.
  const char* bad[] = {"", ".", "1.", ".1", "1..2", "1.a", "1.2 ", "1.-2", "1.4294967295",
                       "1.12345678901"};
  for (const char* text : bad) {
    // A non-null marker, never dereferenced, proves that the failed call clears the handle.
    QMPHANDLE h = reinterpret_cast<QMPHANDLE>(1);
    EXPECT_EQ(QmpCreatePolicyOID(text, &h), OIDHANDLE_E_BAD_OID) << '"' << text << '"';
    EXPECT_EQ(h, nullptr);
  }
  std::string many = "1";
  // The text is only 257 characters long, far below the length limit, so the arc count is what
  // refuses it.
  for (int i = 0; i < 128; ++i) many += ".1";  // 129 arcs
  QMPHANDLE h = nullptr;
  EXPECT_EQ(QmpCreatePolicyOID(many.c_str(), &h), OIDHANDLE_E_BAD_OID);
  EXPECT_EQ(QmpCreatePolicyOID(nullptr, &h), OIDHANDLE_E_INVALID_ARG);
  EXPECT_EQ(QmpGetOID(nullptr, nullptr, 0), OIDHANDLE_E_INVALID_ARG);
}

}  // namespace
