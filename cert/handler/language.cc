#include "cert/handler/language.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "broker/installroot/install_root.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/events.h"
#include "platform/files/files.h"

namespace certkeeper {

namespace {

constexpr size_t kMaxLine = 1023;
constexpr int kMaxLanguageFiles = 1000;

enum class LoadState { kNotLoaded, kLoaded, kFailed };

struct Store {
  LoadState state = LoadState::kNotLoaded;
  std::map<int, std::string> strings;
  std::string language = "ENG";
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Loads every file of `language` into `strings`; false when its first file is missing.
bool LoadLanguage(const std::string& language, std::map<int, std::string>* strings) {
  if (!CrhLanguageCodeUsable(language)) return false;
  char root[kInstallRootPathBytes] = {};
  std::string dir;
  if (ReadRegistryPath(platform::HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, root,
                       sizeof root)) {
    dir = root;
  }
  dir += "/Common/";
  int loaded = 0;
  for (int n = 1; n <= kMaxLanguageFiles; ++n) {
    const std::string path =
        Lower(dir + "CERTLINKRES" + std::to_string(n) + "." + language + ".utf8");
    std::string contents;
    if (!platform::files::ReadFileContents(path, &contents)) {
      CrhDebug("certkeeper", 2, "Failed to open " + path);
      break;
    }
    CrhParseLanguageFile(contents, strings);
    ++loaded;
  }
  if (loaded == 0) {
    CrhDebug("certkeeper", 1, "No localization files loaded.");
    return false;
  }
  return true;
}

void EnsureLoaded() {
  Store& store = TheStore();
  if (store.state != LoadState::kNotLoaded) return;
  store.strings.clear();
  if (LoadLanguage(store.language, &store.strings)) {
    store.state = LoadState::kLoaded;
    return;
  }
  store.strings.clear();
  if (LoadLanguage("ENG", &store.strings)) {
    store.state = LoadState::kLoaded;
    CrhReportEvent(42, {store.language});
    return;
  }
  store.strings.clear();
  store.state = LoadState::kFailed;
}

}  // namespace

int CrhStringId(int section, int index) {
  if (section < 0 || section > 11 || index < 0 || index >= kSectionEntries[section]) return -1;
  if (section == 10) {
    if (index == 14 || index == 15) return 12038 + (index - 14);
    if (index >= 16) return 12014 + (index - 16);
  }
  return 11000 + 100 * section + index;
}

bool CrhLanguageCodeUsable(const std::string& code) {
  if (code.empty() || code.size() > 8) return false;
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void CrhParseLanguageFile(const std::string& contents, std::map<int, std::string>* strings) {
  int id = 1;
  bool in_string = false;
  std::string text;
  size_t pos = 0;
  while (pos < contents.size()) {
    // One line as a 1024-byte line buffer reads it: at most 1023 characters, with its line end.
    size_t end = contents.find('\n', pos);
    end = end == std::string::npos ? contents.size() : end + 1;
    if (end - pos > kMaxLine) end = pos + kMaxLine;
    const std::string line = contents.substr(pos, end - pos);
    pos = end;
    if (!in_string && line.find("CERTLINK_STRING") != std::string::npos) {
      id = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (!in_string) {
        if (c == '"') {
          in_string = true;
          text.clear();
        }
      } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        text.push_back('"');
        ++i;
      } else if (c == '"') {
        (*strings)[id] = text;
        in_string = false;
      } else {
        text.push_back(c);
      }
    }
  }
}

void CrhSetLanguage(const std::string& code) { TheStore().language = code; }
const std::string& CrhLanguage() { return TheStore().language; }

std::string CrhLanguageText(int section, int index) {
  EnsureLoaded();
  Store& store = TheStore();
  if (store.state == LoadState::kFailed) return kLanguageFailedText;
  const int id = CrhStringId(section, index);
  if (id < 0) {
    CrhReportEvent(44, {"G706"});
    return "";
  }
  auto it = store.strings.find(id);
  return it == store.strings.end() ? std::string(kNoStringText) : it->second;
}

void CrhLanguageUnload() {
  Store& store = TheStore();
  store.strings.clear();
  store.state = LoadState::kNotLoaded;
}

}  // namespace certkeeper
