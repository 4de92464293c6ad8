// The drawing context of owner-drawn lines, and bitmaps. Nothing is painted: a context records
// what was drawn (fills, texts with their clipping, bitmaps, focus rectangles, in order), which
// the snapshot lists and the pictures render (platform/ui/inspect.h).
//
// A list asks its owner to draw a line with WM_DRAWITEM whenever a snapshot or picture needs it;
// the context handed over lives for that call only.
#ifndef PLATFORM_UI_DRAW_H_
#define PLATFORM_UI_DRAW_H_

#include <cstdint>

#include "platform/ui/ui.h"

namespace platform {

struct HDC__;
using HDC = HDC__*;
using COLORREF = uint32_t;  // 0x00BBGGRR
struct BitmapTag;
using HBITMAP = BitmapTag*;
using HGDIOBJ = void*;

inline constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
inline constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
inline constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
inline constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

struct DRAWITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  UINT itemID = 0;
  UINT itemAction = 0;
  UINT itemState = 0;
  HWND hwndItem = nullptr;
  HDC hDC = nullptr;
  RECT rcItem;
  ULONG_PTR itemData = 0;
};

// The system's colours (the classic Windows scheme).
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_HIGHLIGHT = 13;
inline constexpr int COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_GRAYTEXT = 17;
COLORREF GetSysColor(int index);

// Solid brushes. A brush of GetSysColorBrush need not be deleted; others are released with
// DeleteObject.
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetSysColorBrush(int index);
BOOL DeleteObject(HGDIOBJ object);

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
inline constexpr UINT ETO_OPAQUE = 0x0002;
inline constexpr UINT ETO_CLIPPED = 0x0004;

COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// Text at (x, y), `count` bytes of `text` in the ANSI code page; with ETO_CLIPPED only what lies
// inside `clip` shows; ETO_OPAQUE fills `clip` with the background colour first.
BOOL ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* clip, const char* text,
                 UINT count, const int* dx);
BOOL TextOutA(HDC dc, int x, int y, const char* text, int count);
BOOL DrawFocusRect(HDC dc, const RECT* rect);

// A bitmap from resource `name` (a number, MAKEINTRESOURCEA) of type RT_BITMAP of `module`
// (platform/loader; null: the program): an uncompressed 24- or 32-bit BMP file. Null when it is
// missing or not such a file. Released with DeleteObject.
HBITMAP LoadBitmapA(void* module, const char* name);
// Its size; FALSE for an unknown bitmap.
BOOL GetBitmapSize(HBITMAP bitmap, int* width, int* height);
// Draws a bitmap at (x, y) with every pixel of its top-left pixel's colour left transparent.
BOOL DrawTransparentBitmap(HDC dc, HBITMAP bitmap, int x, int y);

}  // namespace platform

#endif  // PLATFORM_UI_DRAW_H_
