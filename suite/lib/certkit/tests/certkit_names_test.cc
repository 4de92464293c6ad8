// Distinguished names as text: writer and reader round trips, as a table and over certificates
// that the openssl command line made with UTF8String and PrintableString names.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "suite/lib/certkit/certkit.h"
#include "tests/support/openssl_cli.h"
#include "tests/support/temp_root.h"

namespace {

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using Name = std::unique_ptr<X509_NAME, NameFree>;

Name Read(const std::string& text) {
  X509_NAME* name = nullptr;
  const int32_t r = CkNameFromText(text.c_str(), &name);
  EXPECT_EQ(r == CK_OK, name != nullptr);
  return Name(name);
}

std::string Write(const X509_NAME* name) {
  char* text = nullptr;
  uint32_t length = 0;
  if (CkNameToText(name, &text, &length) != CK_OK) return "<failed>";
  std::string out(text, length);
  EXPECT_EQ(out.size(), std::strlen(text));
  CkFree(text, length + 1);
  return out;
}

// Writer -> reader gives a name equal to the original; the reader's name is written the same.
void ExpectRoundTrip(const X509_NAME* original) {
  const std::string text = Write(original);
  Name back = Read(text);
  ASSERT_NE(back, nullptr) << text;
  EXPECT_EQ(X509_NAME_cmp(original, back.get()), 0) << text;
  EXPECT_EQ(Write(back.get()), text);
}

TEST(CertkitNames, TextRoundTrips) {
  const struct {
    std::string in;
    std::string out;  // the writer's text of what the reader built
  } cases[] = {
      {"CN=Host One,O=Example,C=DE", "CN=Host One,O=Example,C=DE"},
      {" cn = Host One ; o=Example , c=DE ", "CN=Host One,O=Example,C=DE"},
      {"CN=a\\,b\\+c\\;d\\<e\\>f\\\\g\\\"h,O=x", "CN=a\\,b\\+c\\;d\\<e\\>f\\\\g\\\"h,O=x"},
      {"CN=\\ lead#in trail\\ ", "CN=\\ lead#in trail\\ "},
      {"CN=\\#hash", "CN=\\#hash"},
      {"OU=Unit+CN=Host,O=Org", "OU=Unit+CN=Host,O=Org"},
      {"OU=Unit + CN=Host + L=Town,O=Org", "OU=Unit+CN=Host+L=Town,O=Org"},
      {"CN=J\xC3\xBCrgen M\xC3\xBCller,O=B\xC3\xA4" "ckerei,C=DE",
       "CN=J\xC3\xBCrgen M\xC3\xBCller,O=B\xC3\xA4" "ckerei,C=DE"},
      {"E=user@example.com,UN=host.example,UA=10.0.0.1,CN=x",
       "E=user@example.com,UN=host.example,UA=10.0.0.1,CN=x"},
      {"1.2.3.4=#0C03616263,CN=x", "1.2.3.4=#0C03616263,CN=x"},
      {"2.5.4.3=#130161", "CN=a"},  // a known type given by its identifier and in hex
      {"CN=#0C03616263", "CN=abc"},
      {"CN=\\41\\42", "CN=AB"},
      {"CN=\"quoted, value\"", "CN=quoted\\, value"},
      {"CN=line\\0Abreak", "CN=line\\0Abreak"},
      {"DC=example,DC=com,UID=jdoe", "DC=example,DC=com,UID=jdoe"},
      {"STREET=Main St. 1,L=Town,ST=State", "STREET=Main St. 1,L=Town,ST=State"},
      {"CN=a=b", "CN=a=b"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Name name = Read(c.in);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Write(name.get()), c.out);
    ExpectRoundTrip(name.get());
  }
}

TEST(CertkitNames, ValueTypesTheReaderChooses) {
  Name name = Read("C=DE,E=a@example.com,DC=com,UN=h,CN=x");
  ASSERT_NE(name, nullptr);
  // The text's last RDN is the DER's first.
  const struct {
    int index;
    int type;
  } cases[] = {{0, V_ASN1_UTF8STRING},
               {1, V_ASN1_IA5STRING},
               {2, V_ASN1_IA5STRING},
               {3, V_ASN1_IA5STRING},
               {4, V_ASN1_PRINTABLESTRING}};
  for (const auto& c : cases) {
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), c.index))),
              c.type)
        << c.index;
  }
  // A country that PrintableString cannot hold, and a non-ASCII mail address, go as UTF8String.
  Name wide = Read("C=\xC3\x9C,E=\xC3\xBC@x");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(wide.get(), 1))),
            V_ASN1_UTF8STRING);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(wide.get(), 0))),
            V_ASN1_UTF8STRING);
}

TEST(CertkitNames, TextsTheReaderRefuses) {
  for (const char* text : {"CN", "=x", "CN=x,", "CN=x,,O=y", "XX=abc", "emailAddress=a@b",
                           "1.2..3=x", "1.2.3.=x", "CN=#0C0361", "CN=#GG", "CN=#0C03616", "CN=a\\",
                           "CN=a\\q", "CN=\xFF", "CN=\"open", "CN=a\"b", "CN=x+",
                           // types no name value can have: INTEGER, SET, OCTET STRING, BOOLEAN,
                           // a context tag
                           "1.2.3.4=#020105", "1.2.3.4=#3100", "1.2.3.4=#0400", "1.2.3.4=#0101FF",
                           "1.2.3.4=#800100", "1.2.3.4=#300100FF"}) {
    X509_NAME* name = nullptr;
    EXPECT_EQ(CkNameFromText(text, &name), CK_E_DECODE) << text;
    EXPECT_EQ(name, nullptr);
  }
  EXPECT_EQ(CkNameFromText(nullptr, nullptr), CK_E_ARGUMENT);
}

// Every type a name's value can have, in a name read from DER as a certificate holds it: the
// writer's text reads back into the same name (the same DER where the value is written in hex),
// and is written the same again.
TEST(CertkitNames, EveryValueTypeRoundTrips) {
  auto tlv = [](int tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(content.size())) +
           content;
  };
  const struct {
    const char* what;
    std::string oid_der;  // the attribute type's OBJECT IDENTIFIER
    std::string value;    // the value's DER
    bool hex;             // written as "#" and hex
  } cases[] = {
      {"UTF8String CN", "\x06\x03\x55\x04\x03", tlv(0x0C, "host"), false},
      {"PrintableString CN", "\x06\x03\x55\x04\x03", tlv(0x13, "host"), false},
      {"IA5String E", "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", tlv(0x16, "a@b"), false},
      {"T61String O", "\x06\x03\x55\x04\x0A", tlv(0x14, "Org"), false},
      {"BMPString O", "\x06\x03\x55\x04\x0A", tlv(0x1E, std::string("\0O\0r\0g", 6)), false},
      {"UniversalString O", "\x06\x03\x55\x04\x0A", tlv(0x1C, std::string("\0\0\0O", 4)), false},
      {"NumericString CN", "\x06\x03\x55\x04\x03", tlv(0x12, "123"), true},
      {"UTF8String, other type", "\x06\x03\x2A\x03\x04", tlv(0x0C, "abc"), true},
      {"BIT STRING x500UniqueIdentifier", "\x06\x03\x55\x04\x2D",
       tlv(0x03, std::string("\x04\xA5\xF0", 3)), true},
      {"BIT STRING, no unused bits", "\x06\x03\x55\x04\x2D", tlv(0x03, std::string("\0\x01", 2)), true},
      {"SEQUENCE", "\x06\x03\x2A\x03\x04", tlv(0x30, tlv(0x02, "\x05") + tlv(0x0C, "x")), true},
      {"SEQUENCE under CN", "\x06\x03\x55\x04\x03", tlv(0x30, tlv(0x0C, "x")), true},
      {"empty SEQUENCE", "\x06\x03\x2A\x03\x04", tlv(0x30, ""), true},
      // universal tags OpenSSL keeps as they come
      {"ObjectDescriptor", "\x06\x03\x55\x04\x03", tlv(0x07, "od"), true},
      {"EMBEDDED PDV tag", "\x06\x03\x2A\x03\x04", tlv(0x0B, "pdv"), true},
      {"RELATIVE-OID", "\x06\x03\x2A\x03\x04", tlv(0x0D, "\x01"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Name ::= SEQUENCE OF SET OF SEQUENCE { type, value }, with a CN after the value under test.
    const std::string atv = tlv(0x30, c.oid_der + c.value);
    const std::string der =
        tlv(0x30, tlv(0x31, atv) + tlv(0x31, tlv(0x30, std::string("\x06\x03\x55\x04\x03", 5) + tlv(0x0C, "z"))));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(name, nullptr);
    const std::string text = Write(name.get());
    ASSERT_NE(text, "<failed>");
    EXPECT_EQ(text.find('#') != std::string::npos, c.hex) << text;
    ExpectRoundTrip(name.get());
    if (c.hex) {
      Name back = Read(text);
      ASSERT_NE(back, nullptr) << text;
      unsigned char* out = nullptr;
      const int n = i2d_X509_NAME(back.get(), &out);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), der) << text;
      OPENSSL_free(out);
    }
  }
}

class CertkitNamesFromOpenssl : public ::testing::TestWithParam<const char*> {};

TEST_P(CertkitNamesFromOpenssl, CertificateSubjectsRoundTrip) {
  testing_support::TempMachineRoot root;
  const std::string& d = root.path();
  // string_mask "default" makes PrintableString where it can, "utf8only" UTF8String throughout.
  ASSERT_TRUE(testing_support::WriteWholeFile(
      d + "/req.cnf", std::string("[req]\ndistinguished_name=dn\nstring_mask=") + GetParam() +
                          "\n[dn]\n"));
  ASSERT_TRUE(testing_support::RunOpenssl(
      d, "req -x509 -new -newkey rsa:1024 -nodes -keyout k.pem -config req.cnf -days 1 -utf8"
         " -multivalue-rdn -subj '/C=DE/ST=Bayern/O=Example GmbH/OU=Unit+CN=Host Two"
         "/CN=M\xC3\xBCller\\, Jo/emailAddress=a@example.com/unstructuredName=host.example"
         "/unstructuredAddress=10.0.0.1' -outform DER -out c.der"));
  const std::string der = testing_support::ReadWholeFile(d + "/c.der");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int want = std::string(GetParam()) == "default" ? V_ASN1_PRINTABLESTRING
                                                        : V_ASN1_UTF8STRING;
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 1))), want);
  ExpectRoundTrip(subject);
  const std::string text = Write(subject);
  EXPECT_NE(text.find("UA=10.0.0.1,UN=host.example,E=a@example.com,CN=M\xC3\xBCller\\, Jo,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(",ST=Bayern,C=DE"), std::string::npos) << text;
  X509_free(cert);
}

INSTANTIATE_TEST_SUITE_P(StringMasks, CertkitNamesFromOpenssl,
                         ::testing::Values("default", "utf8only"));

}  // namespace
