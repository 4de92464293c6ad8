// mvrc: the resource compiler. Reads a resource script and writes the resource blob and a C++
// source that places it in the library as an ELF note (platform/loader/loader.h), plus a Make
// depfile naming the script and every file it includes. The CMake function mv_resources
// (cmake/MorvaskHelpers.cmake) runs it at build time.
//
//   mvrc SCRIPT BLOB SOURCE DEPFILE
//
// The resource script. UTF-8 text, one statement per line; '#' starts a comment outside quotes;
// texts are in double quotes with the escapes \" \\ \n \t; numbers are decimal or 0x hex.
//
//   STRING  <id> "<text>"                  a string (kept UTF-8; langlib hands it out in the
//                                          active ANSI code page)
//   BITMAP  <id> "<file>"                  a .bmp file, stored as it is
//   ICON    <id> "<file>"                  an .ico file, stored as it is (resource type 3)
//   DIALOG  <id> <x> <y> <cx> <cy> "<caption>" [<style>]
//     FONT    <points> "<face>"            optional; "MS Sans Serif" 8 by default
//     CONTROL <id> "<class>" <style> <x> <y> <cx> <cy> "<text>"
//   END
//
// File names are relative to the script's folder. Ids are 0 to 65535 (a control may be -1, the
// unaddressed 0xFFFF). A style is names and numbers joined by '|' (WS_TABSTOP|BS_PUSHBUTTON|0x4);
// a name prefixed with '~' clears those bits. A dialog's style defaults to WS_POPUP|WS_CAPTION|
// WS_SYSMENU|DS_MODALFRAME|DS_SETFONT; a control always gets WS_CHILD and, unless cleared with
// ~WS_VISIBLE, WS_VISIBLE. Rectangles are in dialog units. A "Static" with SS_BITMAP names its
// bitmap as its text, "#<id>" (a BITMAP of the same library). Two resources of one type may not
// share an id.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/coding.h"
#include "platform/loader/loader.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/styles.h"
#include "platform/window/window.h"

namespace platform {
namespace {

const std::map<std::string, uint32_t>& StyleNames() {
  static const auto* names = new std::map<std::string, uint32_t>{
      {"WS_POPUP", WS_POPUP}, {"WS_CHILD", WS_CHILD}, {"WS_VISIBLE", WS_VISIBLE},
      {"WS_DISABLED", WS_DISABLED}, {"WS_CAPTION", WS_CAPTION}, {"WS_BORDER", WS_BORDER},
      {"WS_VSCROLL", WS_VSCROLL}, {"WS_HSCROLL", WS_HSCROLL}, {"WS_SYSMENU", WS_SYSMENU},
      {"WS_THICKFRAME", WS_THICKFRAME}, {"WS_GROUP", WS_GROUP}, {"WS_TABSTOP", WS_TABSTOP},
      {"DS_3DLOOK", DS_3DLOOK}, {"DS_SETFONT", DS_SETFONT}, {"DS_MODALFRAME", DS_MODALFRAME},
      {"DS_CONTROL", DS_CONTROL}, {"DS_CENTER", DS_CENTER},
      {"BS_PUSHBUTTON", BS_PUSHBUTTON}, {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
      {"BS_CHECKBOX", BS_CHECKBOX}, {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
      {"BS_RADIOBUTTON", BS_RADIOBUTTON}, {"BS_GROUPBOX", BS_GROUPBOX},
      {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
      {"ES_LEFT", ES_LEFT}, {"ES_MULTILINE", ES_MULTILINE}, {"ES_PASSWORD", ES_PASSWORD},
      {"ES_AUTOHSCROLL", ES_AUTOHSCROLL}, {"ES_READONLY", ES_READONLY}, {"ES_NUMBER", ES_NUMBER},
      {"SS_LEFT", SS_LEFT}, {"SS_CENTER", SS_CENTER}, {"SS_RIGHT", SS_RIGHT},
      {"SS_ICON", SS_ICON}, {"SS_BITMAP", SS_BITMAP},
      {"LBS_NOTIFY", LBS_NOTIFY}, {"LBS_SORT", LBS_SORT},
      {"LBS_OWNERDRAWFIXED", LBS_OWNERDRAWFIXED}, {"LBS_HASSTRINGS", LBS_HASSTRINGS},
      {"LBS_NOINTEGRALHEIGHT", LBS_NOINTEGRALHEIGHT},
      {"CBS_DROPDOWN", CBS_DROPDOWN}, {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST},
      {"CBS_OWNERDRAWFIXED", CBS_OWNERDRAWFIXED}, {"CBS_AUTOHSCROLL", CBS_AUTOHSCROLL},
      {"CBS_SORT", CBS_SORT}, {"CBS_HASSTRINGS", CBS_HASSTRINGS},
  };
  return *names;
}

struct Token {
  std::string text;
  bool quoted = false;
};

class Compiler {
 public:
  explicit Compiler(std::string script) : script_(std::move(script)) {
    size_t slash = script_.rfind('/');
    folder_ = slash == std::string::npos ? "." : script_.substr(0, slash);
  }

  bool Run() {
    std::ifstream in(script_, std::ios::binary);
    if (!in) return Fail("cannot read the script");
    std::string line;
    while (std::getline(in, line)) {
      ++line_number_;
      std::vector<Token> tokens;
      if (!Tokenize(line, &tokens)) return false;
      if (tokens.empty()) continue;
      if (!Statement(tokens)) return false;
    }
    if (in_dialog_) return Fail("DIALOG without END");
    return true;
  }

  std::string Blob() const {
    std::string out;
    AppendLE32(&out, 0x5253564D);  // "MVRS"
    AppendLE32(&out, 1);
    AppendLE32(&out, static_cast<uint32_t>(resources_.size()));
    uint32_t offset = static_cast<uint32_t>(12 + 12 * resources_.size());
    for (const auto& [key, data] : resources_) {
      AppendLE16(&out, key.first);
      AppendLE16(&out, key.second);
      AppendLE32(&out, offset);
      AppendLE32(&out, static_cast<uint32_t>(data.size()));
      offset += static_cast<uint32_t>((data.size() + 3) & ~size_t{3});
    }
    for (const auto& entry : resources_) {
      out += entry.second;
      out.append(((entry.second.size() + 3) & ~size_t{3}) - entry.second.size(), '\0');
    }
    return out;
  }

  const std::vector<std::string>& inputs() const { return inputs_; }

 private:
  bool Fail(const std::string& what) {
    std::fprintf(stderr, "%s:%d: %s\n", script_.c_str(), line_number_, what.c_str());
    return false;
  }

  bool Tokenize(const std::string& line, std::vector<Token>* tokens) {
    size_t i = 0;
    while (i < line.size()) {
      char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '#') {
        break;
      } else if (c == '"') {
        Token t;
        t.quoted = true;
        ++i;
        for (;;) {
          if (i >= line.size()) return Fail("unterminated text");
          char d = line[i++];
          if (d == '"') break;
          if (d == '\\') {
            if (i >= line.size()) return Fail("unterminated text");
            char e = line[i++];
            if (e == 'n') t.text += '\n';
            else if (e == 't') t.text += '\t';
            else if (e == '"' || e == '\\') t.text += e;
            else return Fail(std::string("unknown escape \\") + e);
          } else {
            t.text += d;
          }
        }
        tokens->push_back(std::move(t));
      } else {
        Token t;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '"' && line[i] != '#') {
          t.text += line[i++];
        }
        tokens->push_back(std::move(t));
      }
    }
    return true;
  }

  bool Number(const Token& t, long min, long max, long* out) {
    if (t.quoted || t.text.empty()) return Fail("a number is expected");
    char* end = nullptr;
    long v = std::strtol(t.text.c_str(), &end, 0);
    if (*end != '\0' || v < min || v > max) return Fail("bad number '" + t.text + "'");
    *out = v;
    return true;
  }

  bool Style(const Token& t, uint32_t initial, uint32_t* out) {
    if (t.quoted) return Fail("a style is expected");
    uint32_t style = initial;
    std::stringstream parts(t.text);
    std::string part;
    while (std::getline(parts, part, '|')) {
      bool clear = !part.empty() && part[0] == '~';
      if (clear) part.erase(0, 1);
      uint32_t bits = 0;
      auto it = StyleNames().find(part);
      if (it != StyleNames().end()) {
        bits = it->second;
      } else {
        char* end = nullptr;
        unsigned long v = std::strtoul(part.c_str(), &end, 0);
        if (part.empty() || *end != '\0' || v > 0xFFFFFFFFul) {
          return Fail("unknown style '" + part + "'");
        }
        bits = static_cast<uint32_t>(v);
      }
      style = clear ? (style & ~bits) : (style | bits);
    }
    *out = style;
    return true;
  }

  bool Add(uint16_t type, long id, std::string data) {
    auto key = std::make_pair(type, static_cast<uint16_t>(id));
    if (resources_.count(key) != 0) return Fail("id " + std::to_string(id) + " used twice");
    resources_[key] = std::move(data);
    return true;
  }

  bool ReadFile(const std::string& name, std::string* data) {
    std::string path = name.empty() || name[0] == '/' ? name : folder_ + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot read '" + path + "'");
    std::ostringstream s;
    s << in.rdbuf();
    *data = s.str();
    inputs_.push_back(path);
    return true;
  }

  bool Statement(const std::vector<Token>& t) {
    const std::string& word = t[0].quoted ? std::string() : t[0].text;
    long id = 0;
    if (in_dialog_) {
      if (word == "END" && t.size() == 1) {
        in_dialog_ = false;
        return Add(kResourceTypeDialog, dialog_id_, EncodeDialogTemplate(dialog_));
      }
      if (word == "FONT" && t.size() == 3 && t[2].quoted) {
        long points = 0;
        if (!Number(t[1], 1, 72, &points)) return false;
        dialog_.point_size = static_cast<uint16_t>(points);
        dialog_.font = t[2].text;
        return true;
      }
      if (word == "CONTROL" && t.size() == 9 && t[2].quoted && t[8].quoted) {
        DialogItemTemplate item;
        long v[4];
        if (!Number(t[1], -1, 0xFFFF, &id)) return false;
        if (!Style(t[3], WS_CHILD | WS_VISIBLE, &item.style)) return false;
        for (int i = 0; i < 4; ++i) {
          if (!Number(t[4 + i], -32768, 32767, &v[i])) return false;
        }
        item.id = static_cast<uint16_t>(id);
        item.class_name = t[2].text;
        item.style |= WS_CHILD;
        item.x = static_cast<int16_t>(v[0]);
        item.y = static_cast<int16_t>(v[1]);
        item.cx = static_cast<int16_t>(v[2]);
        item.cy = static_cast<int16_t>(v[3]);
        item.text = t[8].text;
        dialog_.items.push_back(std::move(item));
        return true;
      }
      return Fail("FONT, CONTROL or END expected inside DIALOG");
    }
    if ((word == "STRING" || word == "BITMAP" || word == "ICON") && t.size() == 3 &&
        t[2].quoted) {
      if (!Number(t[1], 0, 0xFFFF, &id)) return false;
      if (word == "STRING") return Add(kResourceTypeString, id, t[2].text);
      std::string data;
      if (!ReadFile(t[2].text, &data)) return false;
      return Add(word == "BITMAP" ? kResourceTypeBitmap : kResourceTypeIcon, id, std::move(data));
    }
    if (word == "DIALOG" && (t.size() == 7 || t.size() == 8) && t[6].quoted) {
      long v[4];
      if (!Number(t[1], 0, 0xFFFF, &id)) return false;
      for (int i = 0; i < 4; ++i) {
        if (!Number(t[2 + i], -32768, 32767, &v[i])) return false;
      }
      dialog_ = DialogTemplate();
      dialog_.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
      if (t.size() == 8 && !Style(t[7], 0, &dialog_.style)) return false;
      dialog_.x = static_cast<int16_t>(v[0]);
      dialog_.y = static_cast<int16_t>(v[1]);
      dialog_.cx = static_cast<int16_t>(v[2]);
      dialog_.cy = static_cast<int16_t>(v[3]);
      dialog_.caption = t[6].text;
      dialog_id_ = id;
      in_dialog_ = true;
      return true;
    }
    return Fail("unknown statement");
  }

  std::string script_;
  std::string folder_;
  int line_number_ = 0;
  std::map<std::pair<uint16_t, uint16_t>, std::string> resources_;
  std::vector<std::string> inputs_;
  bool in_dialog_ = false;
  long dialog_id_ = 0;
  DialogTemplate dialog_;
};

std::string AsmQuoted(const std::string& s) {
  std::string out = "\\\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += "\\\\\\";
    out += c;
  }
  return out + "\\\"";
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mvrc SCRIPT BLOB SOURCE DEPFILE\n");
    return 2;
  }
  platform::Compiler compiler(argv[1]);
  if (!compiler.Run()) return 1;
  const std::string blob_path = argv[2];
  // The note: owner "Morvask", type "MVRS", the blob as descriptor. Its section is allocated and
  // of type note, so the linker puts it into a PT_NOTE segment; the labels are local, so the
  // library's symbol table gains nothing.
  std::string source =
      "// Generated by mvrc from " + std::string(argv[1]) + ". Do not edit.\n"
      "__asm__(\".pushsection .note.morvask.resources,\\\"a\\\",%note\\n\"\n"
      "        \".balign 4\\n.long 8\\n.long 2f - 1f\\n.long 0x5253564D\\n\"\n"
      "        \".asciz \\\"Morvask\\\"\\n.balign 4\\n\"\n"
      "        \"1: .incbin " + platform::AsmQuoted(blob_path) + "\\n\"\n"
      "        \"2: .balign 4\\n.popsection\\n\");\n";
  std::string deps = std::string(argv[2]) + ":";
  deps += " " + std::string(argv[1]);
  for (const std::string& f : compiler.inputs()) deps += " " + f;
  deps += "\n";
  if (!platform::WriteText(blob_path, compiler.Blob()) || !platform::WriteText(argv[3], source) ||
      !platform::WriteText(argv[4], deps)) {
    std::fprintf(stderr, "mvrc: cannot write the output\n");
    return 1;
  }
  return 0;
}
