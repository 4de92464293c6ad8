/*
 * Takes an http or https URL apart with curl's URL parser and joins scheme, host and port again
 * for requests. SplitUrl reads the parts through GetPart into a local UrlParts, adjusts and
 * measures them there, and moves the result to the caller only when every check passed, so a
 * failed call leaves *parts as it was. Brackets around an IPv6 host come off in SplitUrl and go
 * back on in Origin.
 */
#include "transfer/srvlink/url_parts.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "transfer/common/xfr_error_text.h"

namespace srvlink {

namespace {

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Fetches one part; a missing part reads as empty. Secret parts are wiped before curl frees them.
bool GetPart(CURLU* url, CURLUPart what, unsigned flags, std::string* out, SecretString* secret) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(url, what, &value, flags);
  if (rc != CURLUE_OK) {
    // Scheme and host have no code in this list, so a URL without them fails, while a missing
    // user, password, query or fragment leaves its output empty and counts as success.
    const bool missing = rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD ||
                         rc == CURLUE_NO_QUERY || rc == CURLUE_NO_FRAGMENT ||
                         rc == CURLUE_NO_PORT;
    return missing;
  }
  if (secret != nullptr) {
    secret->Assign(value);
    WipeBytes(value, strlen(value));
  } else {
    out->assign(value);
  }
  curl_free(value);
  return true;
}

}  // namespace

std::string UrlParts::Origin() const {
  std::string origin = scheme + "://";
  if (host.find(':') != std::string::npos) {
    origin += "[" + host + "]";
  } else {
    origin += host;
  }
  return origin + ":" + std::to_string(port);
}

bool SplitUrl(const char* url, UrlParts* parts, uint32_t* error) {
  *error = xfr::kInetInvalidUrl;
  if (url == nullptr || url[0] == '\0') return false;
  std::unique_ptr<CURLU, UrlCloser> handle(curl_url());
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;

  UrlParts p;
  std::string port_text, query, fragment;
  if (!GetPart(handle.get(), CURLUPART_SCHEME, 0, &p.scheme, nullptr)) return false;
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "http" && p.scheme != "https") {
    *error = xfr::kInetUnrecognizedScheme;
    return false;
  }
  if (!GetPart(handle.get(), CURLUPART_HOST, 0, &p.host, nullptr) ||
      !GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port_text, nullptr) ||
      !GetPart(handle.get(), CURLUPART_USER, CURLU_URLDECODE, &p.user, nullptr) ||
      !GetPart(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, nullptr, &p.password) ||
      !GetPart(handle.get(), CURLUPART_PATH, 0, &p.path, nullptr) ||
      !GetPart(handle.get(), CURLUPART_QUERY, 0, &query, nullptr) ||
      !GetPart(handle.get(), CURLUPART_FRAGMENT, 0, &fragment, nullptr)) {
    return false;
  }
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (p.path.empty()) p.path = "/";
  // kMaxExtra counts the added marks too: query a=1 and fragment b make "?a=1#b", six characters.
  if (!query.empty()) p.extra = "?" + query;
  if (!fragment.empty()) p.extra += "#" + fragment;
  // A URL without a port was read above with curl's default for the scheme, 443 for https. The
  // range is tested on the long, because the cast below would turn 65616 into 80.
  long port = std::strtol(port_text.c_str(), nullptr, 10);
  if (p.host.empty() || port <= 0 || port > 65535 || p.scheme.size() > kMaxScheme ||
      p.host.size() > kMaxHost || p.user.size() > kMaxUser || p.password.size() > kMaxPassword ||
      p.path.size() > kMaxUrlPath || p.extra.size() > kMaxExtra) {
    return false;
  }
  p.port = static_cast<uint16_t>(port);
  *parts = std::move(p);
  *error = 0;
  return true;
}

}  // namespace srvlink
