// Object names of the server's requests, and the text that may stand unescaped in a request line.
#include <gtest/gtest.h>

#include "transfer/srvlink/request_name.h"
#include "transfer/srvlink/secret.h"
#include "transfer/srvlink/url_parts.h"

namespace srvlink {
namespace {

TEST(RequestNameTest, EscapesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(EscapeQueryText("ws 1"), "ws%201");
  EXPECT_EQ(EscapeQueryText("\xE4"), "%E4");
  EXPECT_EQ(EscapeQueryText("Az09-_.*"), "Az09-_.*");
  EXPECT_EQ(EscapeQueryText("a&b=c/d?e#f%\r\n~"), "a%26b%3Dc%2Fd%3Fe%23f%25%0D%0A%7E");
}

TEST(RequestNameTest, BuildsTheThreeCommands) {
  const char* ids[] = {"a", "b"};
  std::string name;
  ASSERT_TRUE(BuildObjectName("/mvms", Command::kCompileName, 5, 2, ids, nullptr, &name));
  EXPECT_EQ(name, "/mvms?MVMSCommand=CompileName&Type=5&Identity0=a&Identity1=b&Encoding=UTF-8");
  ASSERT_TRUE(BuildObjectName("/x/y", Command::kGetVersion, 0, 0, nullptr, nullptr, &name));
  EXPECT_EQ(name, "/x/y?MVMSCommand=GetVersion");
  ASSERT_TRUE(BuildObjectName("", Command::kGetVersion, 0, 0, nullptr, nullptr, &name));
  EXPECT_EQ(name, "/?MVMSCommand=GetVersion");
  const char* ws[] = {"ws 1"};
  ASSERT_TRUE(BuildObjectName("/m", Command::kUploadPackage, 13, 1, ws, "a b.req", &name));
  EXPECT_EQ(name,
            "/m?MVMSCommand=UploadPackage&Type=13&Identity0=ws%201&Encoding=UTF-8"
            "&FileName=a%20b.req");
  ASSERT_TRUE(BuildObjectName("/m", Command::kUploadPackage, 13, 1, ws, "", &name));
  EXPECT_EQ(name, "/m?MVMSCommand=UploadPackage&Type=13&Identity0=ws%201&Encoding=UTF-8");
}

TEST(RequestNameTest, RefusesWhatCannotBeSentEscaped) {
  std::string name = "unchanged";
  const char* null_id[] = {"a", nullptr};
  EXPECT_FALSE(BuildObjectName("/m", Command::kCompileName, 1, 2, null_id, nullptr, &name));
  EXPECT_FALSE(BuildObjectName("/m", Command::kCompileName, 1, 1, nullptr, nullptr, &name));
  // An identity whose escaped form is too long is refused, never sent raw.
  const std::string blanks(700, ' ');  // 2100 bytes escaped
  const char* long_id[] = {blanks.c_str()};
  EXPECT_FALSE(BuildObjectName("/m", Command::kCompileName, 1, 1, long_id, nullptr, &name));
  EXPECT_FALSE(BuildObjectName("/m", Command::kUploadPackage, 1, 0, nullptr, blanks.c_str(),
                               &name));
  // The whole must stay below 2058 characters.
  const std::string path(2058 - std::string("?MVMSCommand=GetVersion").size(), 'p');
  EXPECT_FALSE(BuildObjectName(path, Command::kGetVersion, 0, 0, nullptr, nullptr, &name));
  EXPECT_TRUE(BuildObjectName(path.substr(1), Command::kGetVersion, 0, 0, nullptr, nullptr,
                              &name));
}

TEST(RequestNameTest, SafeRequestText) {
  for (const char* bad : {"", "a b", "a\r\nHost: x", "a\nb", "a#b", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(IsSafeRequestText(bad)) << bad;
  }
  for (const char* good : {"/mvms/files/4-ws1.pkg?Type=4", "12", "/a&b=%20"}) {
    EXPECT_TRUE(IsSafeRequestText(good)) << good;
  }
}

TEST(UrlPartsTest, SplitsAndDecodesCredentials) {
  UrlParts p;
  uint32_t error = 0;
  ASSERT_TRUE(SplitUrl("http://us%20er:p%40ss@Server.example:8080/mvms/x?q=1", &p, &error));
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.host, "Server.example");
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.user, "us er");
  EXPECT_EQ(p.password.view(), "p@ss");
  EXPECT_EQ(p.path, "/mvms/x");
  EXPECT_EQ(p.extra, "?q=1");
  EXPECT_EQ(p.Origin(), "http://Server.example:8080");
  ASSERT_TRUE(SplitUrl("HTTPS://[::1]", &p, &error));
  EXPECT_EQ(p.port, 443);
  EXPECT_EQ(p.path, "/");
  EXPECT_EQ(p.Origin(), "https://[::1]:443");
  EXPECT_TRUE(p.user.empty());
}

TEST(UrlPartsTest, RefusesWhatItCannotSplit) {
  UrlParts p;
  uint32_t error = 0;
  EXPECT_FALSE(SplitUrl(nullptr, &p, &error));
  EXPECT_FALSE(SplitUrl("not a url", &p, &error));
  EXPECT_EQ(error, 12005u);
  EXPECT_FALSE(SplitUrl("ftp://host/x", &p, &error));
  EXPECT_EQ(error, 12006u);
  const std::string long_user = "http://" + std::string(128, 'u') + "@h/";
  EXPECT_FALSE(SplitUrl(long_user.c_str(), &p, &error));
  const std::string long_path = "http://h/" + std::string(2047, 'p');
  EXPECT_FALSE(SplitUrl(long_path.c_str(), &p, &error));
}

TEST(SecretStringTest, ReleasedTextIsOverwritten) {
  SecretString secret("correct horse battery");
  const char* bytes = secret.c_str();  // the buffer stays allocated: clear() keeps the capacity
  const size_t size = secret.size();
  secret.Clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
  secret.Assign("short");
  SecretString copy(secret);
  EXPECT_EQ(copy.view(), "short");
}

}  // namespace
}  // namespace srvlink
