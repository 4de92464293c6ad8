// The recording drawing context, brushes and bitmaps. Map:
//   1. colours and brushes
//   2. the context and what it records
//   3. bitmaps (BMP resources)
//   4. asking an owner to draw a line; describing what it drew
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/loader/loader.h"
#include "platform/ui/draw.h"
#include "platform/ui/ui_internal.h"

namespace platform {

using ui_internal::DrawOp;

// ---- 1. Colours and brushes ---------------------------------------------------------------------
COLORREF GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 0, 128);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(192, 192, 192);
    case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    default: return RGB(0, 0, 0);
  }
}

namespace {

struct Brush {
  COLORREF color = 0;
  bool stock = false;
};

Mutex g_gdi_mu;
std::set<Brush*>* const g_brushes PT_GUARDED_BY(g_gdi_mu) = new std::set<Brush*>();
std::map<int, Brush*>* const g_sys_brushes PT_GUARDED_BY(g_gdi_mu) = new std::map<int, Brush*>();

struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, top row first
};
std::set<BitmapTag*>* const g_bitmaps PT_GUARDED_BY(g_gdi_mu) = new std::set<BitmapTag*>();

bool BrushColor(HBRUSH brush, COLORREF* color) {
  MutexLock l(&g_gdi_mu);
  auto* b = static_cast<Brush*>(brush);
  if (g_brushes->count(b) == 0) return false;
  *color = b->color;
  return true;
}

}  // namespace

struct BitmapTag {
  Bitmap bitmap;
};

HBRUSH CreateSolidBrush(COLORREF color) {
  auto* b = new Brush{color, false};
  MutexLock l(&g_gdi_mu);
  g_brushes->insert(b);
  return b;
}

HBRUSH GetSysColorBrush(int index) {
  MutexLock l(&g_gdi_mu);
  auto it = g_sys_brushes->find(index);
  if (it != g_sys_brushes->end()) return it->second;
  auto* b = new Brush{GetSysColor(index), true};
  g_brushes->insert(b);
  (*g_sys_brushes)[index] = b;
  return b;
}

BOOL DeleteObject(HGDIOBJ object) {
  MutexLock l(&g_gdi_mu);
  auto* b = static_cast<Brush*>(object);
  if (g_brushes->count(b) != 0) {
    if (!b->stock) {
      g_brushes->erase(b);
      delete b;
    }
    return 1;
  }
  auto* bm = static_cast<BitmapTag*>(object);
  if (g_bitmaps->erase(bm) != 0) {
    delete bm;
    return 1;
  }
  return 0;
}

// ---- 2. The context -----------------------------------------------------------------------------
struct HDC__ {
  COLORREF text_color = RGB(0, 0, 0);
  COLORREF back_color = RGB(255, 255, 255);
  int back_mode = OPAQUE;
  std::vector<DrawOp> ops;
};

COLORREF SetTextColor(HDC dc, COLORREF color) {
  if (dc == nullptr) return 0;
  COLORREF old = dc->text_color;
  dc->text_color = color;
  return old;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  if (dc == nullptr) return 0;
  COLORREF old = dc->back_color;
  dc->back_color = color;
  return old;
}

int SetBkMode(HDC dc, int mode) {
  if (dc == nullptr) return 0;
  int old = dc->back_mode;
  dc->back_mode = mode;
  return old;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  COLORREF color = 0;
  if (dc == nullptr || rect == nullptr || !BrushColor(brush, &color)) return 0;
  DrawOp op;
  op.type = DrawOp::kFill;
  op.rect = *rect;
  op.color = color;
  dc->ops.push_back(op);
  return 1;
}

BOOL ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* clip, const char* text,
                 UINT count, const int* /*dx*/) {
  if (dc == nullptr) return 0;
  if ((options & ETO_OPAQUE) != 0 && clip != nullptr) {
    DrawOp fill;
    fill.type = DrawOp::kFill;
    fill.rect = *clip;
    fill.color = dc->back_color;
    dc->ops.push_back(fill);
  }
  DrawOp op;
  op.type = DrawOp::kText;
  op.x = x;
  op.y = y;
  op.color = dc->text_color;
  op.back = dc->back_color;
  op.opaque = dc->back_mode == OPAQUE;
  op.clipped = (options & ETO_CLIPPED) != 0 && clip != nullptr;
  if (op.clipped) op.rect = *clip;
  if (text != nullptr) op.text.assign(text, count);
  dc->ops.push_back(op);
  return 1;
}

BOOL TextOutA(HDC dc, int x, int y, const char* text, int count) {
  return ExtTextOutA(dc, x, y, 0, nullptr, text, count < 0 ? 0 : static_cast<UINT>(count),
                     nullptr);
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  if (dc == nullptr || rect == nullptr) return 0;
  DrawOp op;
  op.type = DrawOp::kFocus;
  op.rect = *rect;
  dc->ops.push_back(op);
  return 1;
}

// ---- 3. Bitmaps ---------------------------------------------------------------------------------
namespace {

// An uncompressed 24- or 32-bit BMP file (BITMAPFILEHEADER + BITMAPINFOHEADER), bottom-up or
// top-down. Every size is checked against the bytes.
bool DecodeBmp(const uint8_t* data, size_t size, Bitmap* out) {
  ByteReader r(data, size);
  uint16_t magic = 0, planes = 0, bits = 0;
  uint32_t file_size = 0, reserved = 0, offset = 0, header = 0, compression = 0;
  uint32_t w = 0, h = 0;
  r.ReadLE16(&magic);
  r.ReadLE32(&file_size);
  r.ReadLE32(&reserved);
  r.ReadLE32(&offset);
  r.ReadLE32(&header);
  r.ReadLE32(&w);
  r.ReadLE32(&h);
  r.ReadLE16(&planes);
  r.ReadLE16(&bits);
  r.ReadLE32(&compression);
  if (!r.ok() || magic != 0x4D42 || header < 40 || (bits != 24 && bits != 32) ||
      (compression != 0 && !(compression == 3 && bits == 32))) {
    return false;
  }
  const int32_t width = static_cast<int32_t>(w), signed_h = static_cast<int32_t>(h);
  const bool top_down = signed_h < 0;
  const int32_t height = top_down ? -signed_h : signed_h;
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
  const size_t bpp = bits / 8;
  const size_t stride = (static_cast<size_t>(width) * bpp + 3) & ~size_t{3};
  if (offset > size || stride * static_cast<size_t>(height) > size - offset) return false;
  out->width = width;
  out->height = height;
  out->pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t row = 0; row < height; ++row) {
    const int32_t src_row = top_down ? row : height - 1 - row;
    const uint8_t* p = data + offset + stride * static_cast<size_t>(src_row);
    for (int32_t x = 0; x < width; ++x, p += bpp) {
      out->pixels[static_cast<size_t>(row) * width + x] = GetLE24(p);
    }
  }
  return true;
}

}  // namespace

HBITMAP LoadBitmapA(void* module, const char* name) {
  auto* m = static_cast<HMODULE>(module);
  HRSRC r = FindResourceA(m, name, RT_BITMAP);
  if (r == nullptr) return nullptr;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
  auto* tag = new BitmapTag();
  if (data == nullptr || !DecodeBmp(data, SizeofResource(m, r), &tag->bitmap)) {
    delete tag;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  MutexLock l(&g_gdi_mu);
  g_bitmaps->insert(tag);
  return tag;
}

BOOL GetBitmapSize(HBITMAP bitmap, int* width, int* height) {
  MutexLock l(&g_gdi_mu);
  if (g_bitmaps->count(bitmap) == 0) return 0;
  if (width != nullptr) *width = bitmap->bitmap.width;
  if (height != nullptr) *height = bitmap->bitmap.height;
  return 1;
}

BOOL DrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y) {
  if (dc == nullptr) return 0;
  DrawOp op;
  {
    MutexLock l(&g_gdi_mu);
    if (g_bitmaps->count(bitmap) == 0) return 0;
    const Bitmap& b = bitmap->bitmap;
    op.width = b.width;
    op.height = b.height;
    op.pixels = b.pixels;
  }
  const uint32_t key = op.pixels.empty() ? 0 : op.pixels[0];
  for (uint32_t& p : op.pixels) {
    if (p == key) p = ui_internal::kTransparent;
  }
  op.type = DrawOp::kBitmap;
  op.rect = RECT{x, y, x + op.width, y + op.height};
  dc->ops.push_back(std::move(op));
  return 1;
}

// ---- 4. Owner-drawn lines -----------------------------------------------------------------------
namespace ui_internal {

bool BitmapOp(void* image, DrawOp* op) {
  auto* bitmap = static_cast<BitmapTag*>(image);
  MutexLock l(&g_gdi_mu);
  if (g_bitmaps->count(bitmap) == 0) return false;
  op->type = DrawOp::kBitmap;
  op->width = bitmap->bitmap.width;
  op->height = bitmap->bitmap.height;
  op->pixels = bitmap->bitmap.pixels;
  op->rect = RECT{0, 0, op->width, op->height};
  return true;
}

std::vector<DrawOp> DrawListLine(HWND list, int index, const RECT& area, bool selected,
                                 bool focused) {
  auto w = Find(list);
  if (w == nullptr) return {};
  DRAWITEMSTRUCT d;
  HWND parent = nullptr;
  {
    MutexLock l(&Lock());
    if (index < 0 || index >= static_cast<int>(w->lines.size())) return {};
    d.CtlType = w->kind == Kind::kComboBox ? ODT_COMBOBOX : ODT_LISTBOX;
    d.CtlID = static_cast<UINT>(w->id);
    d.itemData = w->lines[index].data;
    parent = w->parent;
  }
  HDC__ dc;
  d.itemID = static_cast<UINT>(index);
  d.itemAction = ODA_DRAWENTIRE;
  d.itemState = (selected ? ODS_SELECTED : 0) | (focused ? ODS_FOCUS : 0);
  d.hwndItem = list;
  d.hDC = &dc;
  d.rcItem = area;
  SendMessageA(parent, WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
  return std::move(dc.ops);
}

uint32_t ToRgb(uint32_t colorref) {
  const uint8_t rgb[3] = {GetRValue(colorref), GetGValue(colorref), GetBValue(colorref)};
  return GetBE24(rgb);
}

std::string DescribeOps(const std::vector<DrawOp>& ops, const std::string& indent) {
  std::string out;
  char buf[160];
  auto rect_text = [](const RECT& r) {
    char own[80];
    std::snprintf(own, sizeof(own), "(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom);
    return std::string(own);
  };
  for (const DrawOp& op : ops) {
    out += indent;
    switch (op.type) {
      case DrawOp::kFill:
        std::snprintf(buf, sizeof(buf), "fill #%06X ", ToRgb(op.color));
        out += std::string(buf) + rect_text(op.rect);
        break;
      case DrawOp::kText:
        std::snprintf(buf, sizeof(buf), "text (%d,%d) #%06X ", op.x, op.y, ToRgb(op.color));
        out += buf;
        out += "\"" + op.text + "\"";
        if (op.clipped) out += " clip " + rect_text(op.rect);
        break;
      case DrawOp::kBitmap:
        std::snprintf(buf, sizeof(buf), "bitmap %dx%d at ", op.width, op.height);
        out += std::string(buf) + rect_text(op.rect);
        break;
      case DrawOp::kFocus:
        out += "focus " + rect_text(op.rect);
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace ui_internal
}  // namespace platform
