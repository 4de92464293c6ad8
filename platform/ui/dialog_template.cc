#include "platform/ui/dialog_template.h"

#include <cstring>

#include "platform/base/coding.h"

namespace platform {

namespace {

constexpr uint16_t kVersion = 1;

void AppendString(std::string* out, const std::string& s) {
  const size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  AppendLE16(out, static_cast<uint16_t>(n));
  AppendBytes(out, s.data(), n);
}

void AppendRect(std::string* out, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  for (int16_t v : {x, y, cx, cy}) AppendLE16(out, static_cast<uint16_t>(v));
}

bool ReadString(ByteReader* r, std::string* s) {
  uint16_t n = 0;
  r->ReadLE16(&n);
  const uint8_t* p = r->Take(n);
  if (p == nullptr) return false;
  s->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

void ReadRect(ByteReader* r, int16_t* x, int16_t* y, int16_t* cx, int16_t* cy) {
  for (int16_t* v : {x, y, cx, cy}) {
    uint16_t u = 0;
    r->ReadLE16(&u);
    *v = static_cast<int16_t>(u);
  }
}

}  // namespace

std::string EncodeDialogTemplate(const DialogTemplate& t) {
  std::string out;
  AppendLE32(&out, kDialogTemplateMagic);
  AppendLE32(&out, 0);  // total size, filled in below
  AppendLE16(&out, kVersion);
  AppendLE32(&out, t.style);
  AppendRect(&out, t.x, t.y, t.cx, t.cy);
  AppendLE16(&out, t.point_size);
  AppendString(&out, t.font);
  AppendString(&out, t.caption);
  AppendLE16(&out, static_cast<uint16_t>(t.items.size()));
  for (const DialogItemTemplate& item : t.items) {
    AppendLE16(&out, item.id);
    AppendString(&out, item.class_name);
    AppendLE32(&out, item.style);
    AppendRect(&out, item.x, item.y, item.cx, item.cy);
    AppendString(&out, item.text);
  }
  PutLE32(reinterpret_cast<uint8_t*>(&out[4]), static_cast<uint32_t>(out.size()));
  return out;
}

bool DecodeDialogTemplate(const void* data, size_t size, DialogTemplate* out) {
  ByteReader r(data, size);
  uint32_t magic = 0, total = 0;
  uint16_t version = 0, count = 0;
  r.ReadLE32(&magic);
  r.ReadLE32(&total);
  r.ReadLE16(&version);
  if (!r.ok() || magic != kDialogTemplateMagic || total != size || version != kVersion) {
    return false;
  }
  DialogTemplate t;
  r.ReadLE32(&t.style);
  ReadRect(&r, &t.x, &t.y, &t.cx, &t.cy);
  r.ReadLE16(&t.point_size);
  if (!ReadString(&r, &t.font) || !ReadString(&r, &t.caption)) return false;
  r.ReadLE16(&count);
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    DialogItemTemplate item;
    r.ReadLE16(&item.id);
    if (!ReadString(&r, &item.class_name)) return false;
    r.ReadLE32(&item.style);
    ReadRect(&r, &item.x, &item.y, &item.cx, &item.cy);
    if (!ReadString(&r, &item.text)) return false;
    t.items.push_back(std::move(item));
  }
  if (!r.AtEnd()) return false;
  *out = std::move(t);
  return true;
}

bool DecodeDialogTemplate(const DLGTEMPLATE* tmpl, DialogTemplate* out) {
  if (tmpl == nullptr) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(tmpl);
  if (GetLE32(p) != kDialogTemplateMagic) return false;
  const uint32_t total = GetLE32(p + 4);
  if (total < 10 || total > kDialogTemplateMaxSize) return false;
  return DecodeDialogTemplate(p, total, out);
}

}  // namespace platform
