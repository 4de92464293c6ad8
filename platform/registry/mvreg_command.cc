#include "platform/registry/mvreg_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "platform/base/atomic_file.h"
#include "platform/base/coding.h"
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace platform {
namespace mvreg {
namespace {

using registry_internal::Key;
using registry_internal::KeyValue;

constexpr char kUsage[] =
    "Usage:\n"
    "  mvreg query KEY [/v NAME | /ve] [/s]\n"
    "  mvreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  mvreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  mvreg export KEY FILE [/y]\n"
    "  mvreg import FILE\n"
    "KEY is ROOT\\subkey, ROOT one of HKLM, HKCU, HKU, HKCR.\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY.\n";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The parsed command line: positional words and options ("/v" takes a value).
struct Options {
  std::vector<std::string> words;
  std::optional<std::string> value_name;  // /v NAME, or "" for /ve
  bool all_values = false;                // /va
  bool recurse = false;                   // /s without a value (query)
  std::optional<std::string> separator;   // /s SEPARATOR (add)
  std::optional<std::string> type;        // /t
  std::optional<std::string> data;        // /d
  bool force = false;                     // /f
  bool overwrite_file = false;            // /y
};

class Command {
 public:
  Command(std::istream& in, std::ostream& out, std::ostream& err, bool interactive)
      : in_(in), out_(out), err_(err), interactive_(interactive) {}

  int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Syntax();
    const std::string verb = Upper(args[0]);
    Options o;
    if (!Parse(verb, args, &o)) return Syntax();
    if (verb == "QUERY") return Query(o);
    if (verb == "ADD") return Add(o);
    if (verb == "DELETE") return Delete(o);
    if (verb == "EXPORT") return Export(o);
    if (verb == "IMPORT") return Import(o);
    return Syntax();
  }

 private:
  // ---- Arguments ----
  bool Parse(const std::string& verb, const std::vector<std::string>& args, Options* o) {
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      const std::string opt = Upper(a);
      // Options are the few names below; anything else (a file such as "/tmp/x.reg") is a word.
      static const char* const kOptions[] = {"/V", "/VE", "/VA", "/S", "/T", "/D", "/F", "/Y"};
      if (std::find(std::begin(kOptions), std::end(kOptions), opt) == std::end(kOptions)) {
        o->words.push_back(a);
        continue;
      }
      auto next = [&](std::optional<std::string>* into) {
        if (i + 1 >= args.size() || into->has_value()) return false;
        *into = args[++i];
        return true;
      };
      if (opt == "/V") {
        if (o->value_name || !next(&o->value_name)) return false;
      } else if (opt == "/VE") {
        if (o->value_name) return false;
        o->value_name = std::string();
      } else if (opt == "/VA" && verb == "DELETE") {
        o->all_values = true;
      } else if (opt == "/S" && verb == "QUERY") {
        o->recurse = true;
      } else if (opt == "/S" && verb == "ADD") {
        if (!next(&o->separator)) return false;
      } else if (opt == "/T" && verb == "ADD") {
        if (!next(&o->type)) return false;
      } else if (opt == "/D" && verb == "ADD") {
        if (!next(&o->data)) return false;
      } else if (opt == "/F" && (verb == "ADD" || verb == "DELETE")) {
        o->force = true;
      } else if (opt == "/Y" && verb == "EXPORT") {
        o->overwrite_file = true;
      } else {
        return false;
      }
    }
    if (o->all_values && o->value_name) return false;
    const size_t want = (verb == "EXPORT") ? 2 : 1;
    return o->words.size() == want;
  }

  // A key named on the command line: its root, the path below it, and its full display name.
  struct KeyName {
    HKEY root = nullptr;
    std::string subkey;
    std::string display;
  };

  bool ParseKey(const std::string& text, KeyName* k) {
    std::string_view t = text;
    while (!t.empty() && t.back() == '\\') t.remove_suffix(1);
    const size_t sep = t.find('\\');
    std::optional<HKEY> root = PredefinedKeyFromName(t.substr(0, sep));
    if (!root) {
      Error("Invalid key name.");
      return false;
    }
    k->root = *root;
    k->subkey = sep == std::string_view::npos ? std::string() : std::string(t.substr(sep + 1));
    k->display = RootName(*root) + (k->subkey.empty() ? "" : "\\" + k->subkey);
    return true;
  }

  static std::string RootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (root == HKEY_USERS) return "HKEY_USERS";
    return "HKEY_CLASSES_ROOT";
  }

  // ---- Output ----
  int Syntax() {
    err_ << "ERROR: Invalid syntax.\n" << kUsage;
    return 1;
  }
  int Error(const std::string& text) {
    err_ << "ERROR: " << text << "\n";
    return 1;
  }
  int Failed(LSTATUS rc) {
    switch (rc) {
      case ERROR_FILE_NOT_FOUND:
        return Error("The system was unable to find the specified registry key or value.");
      case ERROR_ACCESS_DENIED:
        return Error("Access is denied.");
      case ERROR_LOCK_VIOLATION:
        return Error("The registry is locked by another process; try again.");
      default:
        return Error("The operation failed (error " + std::to_string(rc) + ").");
    }
  }

  static std::string TypeName(uint32_t type) {
    switch (type) {
      case REG_NONE: return "REG_NONE";
      case REG_SZ: return "REG_SZ";
      case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
      case REG_BINARY: return "REG_BINARY";
      case REG_DWORD: return "REG_DWORD";
      case REG_MULTI_SZ: return "REG_MULTI_SZ";
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", type);
        return buf;
      }
    }
  }

  static std::string Hex(std::string_view data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }

  static std::string DataText(uint32_t type, const std::string& data) {
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        return data.substr(0, data.find('\0'));
      case REG_DWORD:
        if (data.size() == 4) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "0x%x",
                        GetLE32(reinterpret_cast<const uint8_t*>(data.data())));
          return buf;
        }
        return Hex(data);
      case REG_MULTI_SZ: {
        std::vector<std::string> items;
        size_t start = 0;
        while (start < data.size()) {
          size_t end = data.find('\0', start);
          if (end == std::string::npos) end = data.size();
          items.push_back(data.substr(start, end - start));
          start = end + 1;
        }
        while (!items.empty() && items.back().empty()) items.pop_back();
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "\\0" : "") + items[i];
        return out;
      }
      default:
        return Hex(data);
    }
  }

  void PrintValue(const std::string& name, uint32_t type, const std::string& data) {
    out_ << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(type) << "    "
         << DataText(type, data) << "\n";
  }

  // True when the action may go ahead: /f, or "yes" from a person at a terminal. Otherwise
  // `refusal` is reported.
  bool Confirm(bool force, const std::string& question, const std::string& refusal) {
    if (force) return true;
    if (!interactive_) {
      Error(refusal + " Use /f to go ahead.");
      return false;
    }
    out_ << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(in_, answer)) return false;
    answer = Upper(answer);
    if (answer == "Y" || answer == "YES") return true;
    out_ << "The operation was cancelled.\n";
    return false;
  }

  // ---- Reading a key ----
  // The values of an open key, in creation order.
  static LSTATUS ReadValues(HKEY key, std::vector<KeyValue>* values) {
    for (uint32_t index = 0;; ++index) {
      std::vector<char> name(16384 + 1);
      uint32_t name_size = static_cast<uint32_t>(name.size());
      uint32_t type = 0, size = 0;
      LSTATUS rc = RegEnumValue(key, index, name.data(), &name_size, nullptr, &type, nullptr,
                                &size);
      if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (rc != ERROR_SUCCESS) return rc;
      KeyValue v;
      v.name.assign(name.data(), name_size);
      rc = QueryValue(key, v.name, &v.type, &v.data);
      if (rc != ERROR_SUCCESS) return rc;
      values->push_back(std::move(v));
    }
  }

  static LSTATUS QueryValue(HKEY key, const std::string& name, uint32_t* type, std::string* data) {
    for (;;) {
      uint32_t size = 0;
      LSTATUS rc = RegQueryValueEx(key, name.c_str(), type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return rc;
      data->assign(size, '\0');
      rc = RegQueryValueEx(key, name.c_str(), type, data->data(), &size);
      if (rc == ERROR_MORE_DATA) continue;  // it grew meanwhile
      if (rc != ERROR_SUCCESS) return rc;
      data->resize(size);
      return ERROR_SUCCESS;
    }
  }

  static LSTATUS SubkeyNames(HKEY key, std::vector<std::string>* names) {
    for (uint32_t index = 0;; ++index) {
      char name[256 + 1];
      uint32_t name_size = sizeof name;
      LSTATUS rc = RegEnumKeyEx(key, index, name, &name_size);
      if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (rc != ERROR_SUCCESS) return rc;
      names->emplace_back(name, name_size);
    }
  }

  // An open key, closed with its owner.
  class OpenKey {
   public:
    OpenKey() = default;
    ~OpenKey() {
      if (key_ != nullptr) RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

   private:
    HKEY key_ = nullptr;
  };

  static std::string Join(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "\\" + b;
  }

  // ---- query ----
  int Query(const Options& o) {
    KeyName k;
    if (!ParseKey(o.words[0], &k)) return 1;
    if (o.value_name) {
      OpenKey key;
      LSTATUS rc = RegOpenKeyEx(k.root, k.subkey.c_str(), KEY_QUERY_VALUE, key.out());
      if (rc != ERROR_SUCCESS) return Failed(rc);
      uint32_t type = 0;
      std::string data;
      rc = QueryValue(key.get(), *o.value_name, &type, &data);
      if (rc != ERROR_SUCCESS) return Failed(rc);
      out_ << "\n" << k.display << "\n";
      PrintValue(*o.value_name, type, data);
      out_ << "\n";
      return 0;
    }
    const LSTATUS rc = QueryKey(k.root, k.subkey, k.display, o.recurse);
    return rc == ERROR_SUCCESS ? 0 : Failed(rc);
  }

  LSTATUS QueryKey(HKEY root, const std::string& subkey, const std::string& display,
                   bool recurse) {
    OpenKey key;
    LSTATUS rc = RegOpenKeyEx(root, subkey.c_str(), KEY_READ, key.out());
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<KeyValue> values;
    std::vector<std::string> subkeys;
    rc = ReadValues(key.get(), &values);
    if (rc == ERROR_SUCCESS) rc = SubkeyNames(key.get(), &subkeys);
    if (rc != ERROR_SUCCESS) return rc;
    out_ << "\n" << display << "\n";
    for (const KeyValue& v : values) PrintValue(v.name, v.type, v.data);
    if (!recurse) {
      if (!subkeys.empty()) out_ << "\n";
      for (const std::string& name : subkeys) out_ << display << "\\" << name << "\n";
      return ERROR_SUCCESS;
    }
    for (const std::string& name : subkeys) {
      rc = QueryKey(root, Join(subkey, name), display + "\\" + name, true);
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }

  // ---- add ----
  bool EncodeData(uint32_t type, const std::string& text, const std::string& separator,
                  std::string* data) {
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        if (text.find('\0') != std::string::npos) return false;
        *data = text + '\0';
        return true;
      case REG_DWORD: {
        if (text.empty()) {
          *data = std::string(4, '\0');
          return true;
        }
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
        uint64_t v = 0;
        for (char c : digits) {
          int d;
          if (c >= '0' && c <= '9') {
            d = c - '0';
          } else if (hex && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
          } else if (hex && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
          } else {
            return false;
          }
          v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        }
        if (v > 0xFFFFFFFFull) return false;
        data->clear();
        AppendLE32(data, static_cast<uint32_t>(v));
        return true;
      }
      case REG_BINARY: {
        if (text.size() % 2 != 0) return false;
        data->clear();
        for (size_t i = 0; i < text.size(); i += 2) {
          int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
          if (hi < 0 || lo < 0) return false;
          data->push_back(static_cast<char>(hi * 16 + lo));
        }
        return true;
      }
      case REG_MULTI_SZ: {
        data->clear();
        if (separator.empty()) return false;
        size_t start = 0;
        while (!text.empty() && start <= text.size()) {
          size_t end = text.find(separator, start);
          if (end == std::string::npos) end = text.size();
          const std::string item = text.substr(start, end - start);
          if (item.empty() || item.find('\0') != std::string::npos) return false;
          *data += item + '\0';
          start = end + separator.size();
        }
        *data += '\0';
        return true;
      }
      default:
        return false;
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static std::optional<uint32_t> TypeFromName(const std::string& name) {
    const std::string n = Upper(name);
    if (n == "REG_SZ") return REG_SZ;
    if (n == "REG_EXPAND_SZ") return REG_EXPAND_SZ;
    if (n == "REG_MULTI_SZ") return REG_MULTI_SZ;
    if (n == "REG_DWORD") return REG_DWORD;
    if (n == "REG_BINARY") return REG_BINARY;
    return std::nullopt;
  }

  int Add(const Options& o) {
    KeyName k;
    if (!ParseKey(o.words[0], &k)) return 1;
    if (k.subkey.empty()) return Error("Invalid key name.");
    if (!o.value_name && (o.type || o.data || o.separator)) return Syntax();
    if (!o.value_name) {
      OpenKey key;
      const LSTATUS rc = RegCreateKeyEx(k.root, k.subkey.c_str(), KEY_QUERY_VALUE, key.out(),
                                        nullptr);
      if (rc != ERROR_SUCCESS) return Failed(rc);
      out_ << "The operation completed successfully.\n";
      return 0;
    }
    const std::optional<uint32_t> type = TypeFromName(o.type.value_or("REG_SZ"));
    if (!type) return Error("Invalid type: " + *o.type + ".");
    if (o.separator && *type != REG_MULTI_SZ) return Syntax();
    std::string data;
    if (!EncodeData(*type, o.data.value_or(""), o.separator.value_or("\\0"), &data)) {
      return Error("Invalid data for " + TypeName(*type) + ".");
    }
    OpenKey key;
    LSTATUS rc = RegCreateKeyEx(k.root, k.subkey.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE,
                                key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return Failed(rc);
    const char* name = o.value_name->c_str();
    uint32_t size = 0;
    const std::string shown = o.value_name->empty() ? "(Default)" : *o.value_name;
    if (RegQueryValueEx(key.get(), name, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        !Confirm(o.force, "Value " + shown + " exists, overwrite",
                 "Value " + shown + " exists; it was left as it was.")) {
      return 1;
    }
    rc = RegSetValueEx(key.get(), name, *type, data.data(), static_cast<uint32_t>(data.size()));
    if (rc != ERROR_SUCCESS) return Failed(rc);
    out_ << "The operation completed successfully.\n";
    return 0;
  }

  // ---- delete ----
  int Delete(const Options& o) {
    KeyName k;
    if (!ParseKey(o.words[0], &k)) return 1;
    if (o.value_name || o.all_values) {
      OpenKey key;
      LSTATUS rc = RegOpenKeyEx(k.root, k.subkey.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE,
                                key.out());
      if (rc != ERROR_SUCCESS) return Failed(rc);
      std::vector<std::string> names;
      if (o.value_name) {
        uint32_t size = 0;
        rc = RegQueryValueEx(key.get(), o.value_name->c_str(), nullptr, nullptr, &size);
        if (rc != ERROR_SUCCESS) return Failed(rc);
        names.push_back(*o.value_name);
      } else {
        std::vector<KeyValue> values;
        rc = ReadValues(key.get(), &values);
        if (rc != ERROR_SUCCESS) return Failed(rc);
        for (const KeyValue& v : values) names.push_back(v.name);
      }
      const std::string what =
          o.value_name ? "the registry value " +
                             (o.value_name->empty() ? std::string("(Default)") : *o.value_name)
                       : "all values of " + k.display;
      if (!Confirm(o.force, "Delete " + what, "Nothing was deleted.")) return 1;
      for (const std::string& name : names) {
        rc = RegDeleteValue(key.get(), name.c_str());
        if (rc != ERROR_SUCCESS) return Failed(rc);
      }
      out_ << "The operation completed successfully.\n";
      return 0;
    }
    if (k.subkey.empty()) return Error("A root key cannot be deleted.");
    {
      OpenKey key;
      const LSTATUS rc = RegOpenKey(k.root, k.subkey.c_str(), key.out());
      if (rc != ERROR_SUCCESS) return Failed(rc);
    }
    if (!Confirm(o.force, "Permanently delete the registry key " + k.display,
                 "Nothing was deleted.")) {
      return 1;
    }
    const LSTATUS rc = DeleteTree(k.root, k.subkey);
    if (rc != ERROR_SUCCESS) return Failed(rc);
    out_ << "The operation completed successfully.\n";
    return 0;
  }

  // Deletes the key and everything below it, leaves first. Unlike registry::DeleteTree, a subkey
  // that cannot be listed is an error rather than taken as empty.
  static LSTATUS DeleteTree(HKEY root, const std::string& subkey) {
    std::vector<std::string> names;
    {
      OpenKey key;
      LSTATUS rc = RegOpenKeyEx(root, subkey.c_str(), KEY_ENUMERATE_SUB_KEYS, key.out());
      if (rc != ERROR_SUCCESS) return rc;
      rc = SubkeyNames(key.get(), &names);
      if (rc != ERROR_SUCCESS) return rc;
    }
    for (const std::string& name : names) {
      const LSTATUS rc = DeleteTree(root, Join(subkey, name));
      if (rc != ERROR_SUCCESS) return rc;
    }
    return RegDeleteKey(root, subkey.c_str());
  }

  // ---- export ----
  static LSTATUS Collect(HKEY root, const std::string& subkey, Key* node) {
    OpenKey key;
    LSTATUS rc = RegOpenKeyEx(root, subkey.c_str(), KEY_READ, key.out());
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReadValues(key.get(), &node->values);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::string> names;
    rc = SubkeyNames(key.get(), &names);
    if (rc != ERROR_SUCCESS) return rc;
    for (const std::string& name : names) {
      rc = Collect(root, Join(subkey, name), node->Add(name));
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }

  int Export(const Options& o) {
    KeyName k;
    if (!ParseKey(o.words[0], &k)) return 1;
    const std::string& file = o.words[1];
    Key tree;
    tree.name = k.display.substr(k.display.rfind('\\') + 1);
    const LSTATUS rc = Collect(k.root, k.subkey, &tree);
    if (rc != ERROR_SUCCESS) return Failed(rc);
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && !o.overwrite_file) {
      return Error("The file " + file + " exists; use /y to replace it.");
    }
    std::string text, protected_text;
    registry_internal::WriteHiveTexts(tree, k.display, &text, &protected_text);
    // Owner-only: the export may hold values that the registry shows only to this caller.
    AtomicWriteOptions options;
    options.mode = 0600;
    if (!AtomicReplaceFile(file, text, options)) {
      return Error("Cannot write " + file + ": " + std::strerror(errno) + ".");
    }
    out_ << "The operation completed successfully.\n";
    return 0;
  }

  // ---- import ----
  // Writes every key of `node` (below `root`, at `subkey`) that holds values or has no subkeys,
  // and its values.
  static LSTATUS Apply(HKEY root, const std::string& subkey, const Key& node) {
    if (!node.values.empty() || (!subkey.empty() && node.subkeys.empty())) {
      OpenKey key;
      LSTATUS rc = subkey.empty()
                       ? RegOpenKeyEx(root, nullptr, KEY_SET_VALUE, key.out())
                       : RegCreateKeyEx(root, subkey.c_str(), KEY_SET_VALUE, key.out(), nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      for (const KeyValue& v : node.values) {
        rc = RegSetValueEx(key.get(), v.name.c_str(), v.type, v.data.data(),
                           static_cast<uint32_t>(v.data.size()));
        if (rc != ERROR_SUCCESS) return rc;
      }
    }
    for (const auto& [folded, child] : node.subkeys) {
      const LSTATUS rc = Apply(root, Join(subkey, child->name), *child);
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }

  int Import(const Options& o) {
    const std::string& file = o.words[0];
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("Cannot open " + file + ": " + std::strerror(errno) + ".");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The sections of each root, read one root at a time.
    std::map<std::string, std::string> by_root;  // upper-cased root name -> its sections
    std::string* current = nullptr;
    bool header = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!header) {
        if (line.empty()) continue;
        if (line != registry_internal::kHiveFileHeader) return Error("Not a registry file.");
        header = true;
        continue;
      }
      if (!line.empty() && line.front() == '[') {
        const std::string root = Upper(line.substr(1, line.find_first_of("\\]") - 1));
        if (!PredefinedKeyFromName(root)) return Error("Invalid key name in " + file + ".");
        current = &by_root[root];
      } else if (current == nullptr) {
        if (line.empty() || line.front() == ';') continue;
        return Error("Invalid registry file " + file + ".");
      }
      *current += line + "\n";
    }
    if (!header) return Error("Not a registry file.");
    for (const auto& [root_name, sections] : by_root) {
      const HKEY root = *PredefinedKeyFromName(root_name);
      Key tree;
      if (!registry_internal::ReadHiveText(
              std::string(registry_internal::kHiveFileHeader) + "\n" + sections, root_name,
              &tree)) {
        return Error("Invalid registry file " + file + ".");
      }
      const LSTATUS rc = Apply(root, "", tree);
      if (rc != ERROR_SUCCESS) return Failed(rc);
    }
    out_ << "The operation completed successfully.\n";
    return 0;
  }

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  const bool interactive_;
};

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, bool interactive) {
  return Command(in, out, err, interactive).Run(args);
}

}  // namespace mvreg
}  // namespace platform
