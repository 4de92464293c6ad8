// The request status table (rows by DN without regard to case, last read and all written, column
// 5 never written, a write-back at every change), its texts, request file names and the PKCS#10
// request the manager builds.
#include "cert/handler/request_table.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "suite/lib/certkit/certkit.h"

namespace certkeeper {
namespace {

// Each step below counts on the rows left by the one before, and the number of saved packages at
// the end shows which calls caused a write-back.
TEST(RequestTableTest, RowsByDnWithoutCaseLastReadAllWritten) {
  CrhRequestTable table;
  std::vector<std::string> written;
  // Loading a null handle gives a table without rows; the callback then gets a handle to encode at
  // each change and returns 0.
  table.Load(nullptr, [&](QMPHANDLE variable) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(PakCreatePolicySetPackage(variable, &bytes, &size), QMP_OK);
    // The bytes are copied into the string before PakFreeMemory releases the encoder's buffer.
    written.emplace_back(reinterpret_cast<char*>(bytes), size);
    PakFreeMemory(bytes);
    return 0;
  });
  // -1 means that no row has this DN, which differs from 0, the state of a freshly appended row.
  EXPECT_EQ(table.State("CN=host"), -1);
  ASSERT_TRUE(table.Append("CN=host", 4));
  EXPECT_EQ(table.State("cn=HOST"), 0);
  EXPECT_EQ(table.Text("CN=host", kColReference), "-");
  EXPECT_EQ(table.Int("CN=host", kColProtocol), 4);
  // Append does not refuse a DN that is already there, so from here on two rows match every
  // spelling of it.
  ASSERT_TRUE(table.Append("cn=Host", 1));  // a second row for the same DN
  ASSERT_TRUE(table.SetState("CN=HOST", 2));
  ASSERT_TRUE(table.SetText("CN=host", kColIssuer, "CN=ca"));
  // A refused column returns false and must not cause a write-back, or the count below would be 5.
  EXPECT_FALSE(table.SetText("CN=host", 5, "never"));
  // The first Append stored 4 and the second 1, so reading 1 shows that the later row wins.
  EXPECT_EQ(table.Int("CN=host", kColProtocol), 1);  // the last row
  EXPECT_EQ(table.State("CN=host"), 2);
  // Matching ignores case, but the list keeps each row's own spelling in the order of the appends.
  EXPECT_EQ(table.Dns(), (std::vector<std::string>{"CN=host", "cn=Host"}));
  // Two Appends, one SetState and one accepted SetText make four saves, although the setters match
  // two rows: one save per call, not per row.
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(table.writes(), 4);
  EXPECT_FALSE(table.SetState("CN=other", 1));
  // One Remove drops both rows with a single save: the state is -1 at once, a second Remove finds
  // nothing, and the total rises from 4 to 5.
  EXPECT_TRUE(table.Remove("CN=HOST"));
  EXPECT_EQ(table.State("CN=host"), -1);
  EXPECT_FALSE(table.Remove("CN=host"));
  EXPECT_EQ(written.size(), 5u);
}

TEST(RequestTableTest, Texts) {
  EXPECT_EQ(CrhTableTime(0, true), "1970/01/01 00:00");
  int64_t when = 0;
  ASSERT_TRUE(CrhParseTableTimeUtc(CrhTableTime(1700000000, true), &when));
  // The text stops at minutes, so the round trip loses the seconds: 1700000000 % 60 is 20, and
  // 1699999980 comes back.
  EXPECT_EQ(when, 1700000000 - 1700000000 % 60);
  EXPECT_FALSE(CrhParseTableTimeUtc("soon", &when));
  EXPECT_EQ(CrhMd5Text(""), "D4:1D:8C:D9:8F:00:B2:04:E9:80:09:98:EC:F8:42:7E");
}

// The e-mail address is preferred; otherwise the name is everything after "CN=" in either case, up
// to the end of the DN, so "Host One,C=DE" keeps its comma. Values with a path separator, a drive
// colon or a line break give an empty name. A refused address does not fall back to the DN:
// "c:evil" with "CN=x" gives "", not "x".
TEST(RequestTableTest, RequestFileNames) {
  struct Case {
    std::string email;
    std::string dn;
    std::string name;
  } cases[] = {
      {"user@example.org", "CN=x", "user@example.org"},
      {"", "O=Org,cn=Host One,C=DE", "Host One,C=DE"},
      {"", "O=Org,CN=host", "host"},
      {"", "O=Org", ""},
      {"", "CN=..\\..\\windows", ""},
      {"", "CN=a/b", ""},
      {"c:evil", "CN=x", ""},
      {"", "CN=line\nbreak", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dn + " " + c.email);
    crh::Identity identity;
    identity.email = c.email;
    identity.subject_dn = c.dn;
    EXPECT_EQ(CrhRequestFileName(identity), c.name);
  }
}

TEST(RequestTableTest, Pkcs10WithNamesChallengeAndDefaultScheme) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CkPrivateKeyExport(key, nullptr, &blob, &length), CK_OK);
  // The import works on a string copy of the exported blob, so the blob can be freed straight
  // afterwards with the length it was exported with.
  EVP_PKEY* imported = CrhImportRequestKey(std::string(reinterpret_cast<char*>(blob), length));
  CkFree(blob, length);
  ASSERT_NE(imported, nullptr);
  const crh::Identity identity{.ip_address = "10.1.2.3", .dns_name = "host.example", .email = "a@example.org",
                               .subject_dn = "CN=host,O=Org"};
  // Both flags get the same value, so each pass switches the unstructured names and the challenge
  // password together. "sesame" is handed over in both passes but may appear only in the SCEP one.
  for (bool scep : {false, true}) {
    SCOPED_TRACE(scep ? "SCEP" : "plain");
    std::string der;
    ASSERT_TRUE(CrhBuildPkcs10(identity, imported, "", scep, scep, "sesame", &der));
    // d2i_X509_REQ moves the pointer it is given past the parsed bytes, so it gets a separate
    // variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    // Checking with the original key also proves that export and import kept the private key
    // intact.
    EXPECT_EQ(X509_REQ_verify(req, key), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha1WithRSAEncryption);  // the default scheme
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 3);
    GENERAL_NAMES_free(names);
    // X509_REQ_get_extensions and X509V3_get_d2i both return new objects, so each is freed apart
    // from the request.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    const int at = X509_REQ_get_attr_by_NID(req, NID_pkcs9_challengePassword, -1);
    EXPECT_EQ(at >= 0, scep);
    if (at >= 0) {
      // The attribute and its value still belong to the request, so they are read before
      // X509_REQ_free and not freed here.
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req, at), 0);
      EXPECT_EQ(t->type, V_ASN1_PRINTABLESTRING);
    }
    const int unstructured = X509_NAME_entry_count(X509_REQ_get_subject_name(req));
    // CN and O make 2 entries; the SCEP form adds the IP address, the DNS name and the e-mail
    // address, which makes 5.
    EXPECT_EQ(unstructured, scep ? 5 : 2);
    X509_REQ_free(req);
  }
  std::string der;
  // An unknown scheme name makes the build fail instead of falling back to the default.
  EXPECT_FALSE(CrhBuildPkcs10(identity, imported, "rsa-pkcs1-none-such", false, false, "", &der));
  EVP_PKEY_free(imported);
  EVP_PKEY_free(key);
}

// Escaped DNs keep their values, and the added unstructured names never split the subject: the
// request's subject, as OpenSSL writes it in RFC 2253 form, is the text we meant.
TEST(RequestTableTest, Pkcs10SubjectOfEscapedNames) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CkPrivateKeyExport(key, nullptr, &blob, &length), CK_OK);
  EVP_PKEY* imported = CrhImportRequestKey(std::string(reinterpret_cast<char*>(blob), length));
  CkFree(blob, length);
  ASSERT_NE(imported, nullptr);
  // In the third case the DN value is x,y\z: "\2C" is a hex escape for the comma and "\\" one
  // backslash. OpenSSL writes that comma back as "\,", so the expected text differs from the input
  // though the value is the same.
  struct Case {
    const char* dn;
    const char* email;  // with the two names below, added to the subject in the SCEP form only
    bool scep;
    const char* subject;  // OpenSSL's RFC 2253 text of the request's subject
  } cases[] = {
      {"CN=Smith\\, John,O=Example", "", false, "CN=Smith\\, John,O=Example"},
      {"CN=a\\+b", "", false, "CN=a\\+b"},
      {"CN=x\\2Cy\\\\z,O=Org", "", false, "CN=x\\,y\\\\z,O=Org"},
      {"CN=Smith\\, John", "a+b@example.org", true,
       "CN=Smith\\, John,unstructuredAddress=10.1.2.3,unstructuredName=host.example,"
       "unstructuredName=a\\+b@example.org"},
      {"CN=h", "#q=\"x\";<y> @example.org", true,
       "CN=h,unstructuredAddress=10.1.2.3,unstructuredName=host.example,"
       "unstructuredName=\\#q=\\\"x\\\"\\;\\<y\\> @example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dn);
    crh::Identity identity;
    identity.subject_dn = c.dn;
    if (c.scep) {
      identity.ip_address = "10.1.2.3";
      identity.dns_name = "host.example";
      identity.email = c.email;
    }
    std::string der;
    ASSERT_TRUE(CrhBuildPkcs10(identity, imported, "", c.scep, c.scep, "", &der));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // The RFC 2253 form prints the last entry first, so CN at the front of the text is the last
    // entry in the encoded subject, after the added names.
    X509_NAME_print_ex(out, X509_REQ_get_subject_name(req), 0, XN_FLAG_RFC2253);
    char* text = nullptr;
    const long n = BIO_get_mem_data(out, &text);
    // The text points into the BIO's own buffer and has no guaranteed terminator, so it is copied
    // by length before BIO_free.
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), c.subject);
    BIO_free(out);
    X509_REQ_free(req);
  }
  EVP_PKEY_free(imported);
  EVP_PKEY_free(key);
}

// The alternative names hold each value whole: a ',' inside the address adds no name.
TEST(RequestTableTest, Pkcs10AlternativeNamesAreNotAList) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  crh::Identity identity;
  identity.subject_dn = "CN=host";
  identity.ip_address = "10.1.2.3";
  identity.dns_name = "host.example";
  // Read as a comma-separated list, this value would yield a fourth name, DNS:evil.example.
  identity.email = "a@example.org,DNS:evil.example";
  std::string der;
  ASSERT_TRUE(CrhBuildPkcs10(identity, key, "", false, false, "", &der));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(req, nullptr);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // The checks below go by position: IP address, DNS name, e-mail. A wrong count has to end the
  // test before an index is used.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(ip->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.ip)), 4), "\x0a\x01\x02\x03");
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)), std::string("host.example"));
  const GENERAL_NAME* email = sk_GENERAL_NAME_value(names, 2);
  ASSERT_EQ(email->type, GEN_EMAIL);
  EXPECT_EQ(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email->d.rfc822Name)), identity.email);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace certkeeper
