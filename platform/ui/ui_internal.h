// Inside the dialog layer: the record this layer keeps for each of its windows, and the helpers
// that the dialog, control, sheet and inspection files share.
//
// Locking: one lock (Lock()) guards the table and every field of every record. It is held only
// while fields are read or written, never while a procedure, a send or the window layer is
// called, so a procedure may call back into the layer freely.
#ifndef PLATFORM_UI_UI_INTERNAL_H_
#define PLATFORM_UI_UI_INTERNAL_H_

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cmath>

#include "platform/base/mutex.h"
#include "platform/ui/dialog_font.h"
#include "platform/ui/ui.h"

namespace platform {
namespace ui_internal {

enum class Kind { kDialog, kButton, kEdit, kStatic, kListBox, kComboBox };

// What a dialog is, for the snapshot.
enum class Role { kDialog, kMessageBox, kSheet, kPage, kFileOpen, kFolderBrowser };

// Text that must not outlive its use: wiped when replaced and when released.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { Clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  void Assign(const char* text, size_t n);
  void Clear();
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

struct ListLine {
  std::string text;
  ULONG_PTR data = 0;
};

// One window of this layer.
struct UiWindow {
  HWND hwnd = nullptr;
  Kind kind = Kind::kDialog;
  uint32_t style = 0;
  int id = 0;
  HWND parent = nullptr;  // owner of a top-level dialog, parent of a child
  RECT rect;              // screen for top-level windows, parent's client coordinates for children
  bool enabled = true;
  bool topmost = false;
  std::vector<HWND> children;  // in creation order

  // Dialogs.
  Role role = Role::kDialog;
  DLGPROC proc = nullptr;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  int def_id = IDOK;
  HWND focus = nullptr;
  HICON icon_big = nullptr;
  HICON icon_small = nullptr;
  void* instance = nullptr;
  UINT mb_type = 0;
  // SetDlgMsgResult's value for the message being handled (Windows' DWLP_MSGRESULT).
  bool msg_result_set = false;
  LRESULT msg_result = 0;
  // Handles the driver's input kinds that a dialog of a special role treats itself (the sheet).
  std::function<bool(int kind, int arg)> input_hook;
  // Adds role-specific lines to the snapshot (the sheet's tabs).
  std::function<void(std::string* out)> snapshot_hook;

  // Buttons.
  UINT check = BST_UNCHECKED;

  // Edits.
  SecretText secret;  // a masked edit's text
  size_t limit = 30000;
  bool read_only = false;

  // Lists and combo boxes.
  std::vector<ListLine> lines;
  int sel = -1;
  int item_height = 13;

  // Statics with an image (SS_BITMAP); owned when the template named it ("#<id>").
  void* image = nullptr;
  bool owns_image = false;
};

Mutex& Lock();
// The record of a window of this layer, or null.
std::shared_ptr<UiWindow> Find(HWND hwnd);
void Add(const std::shared_ptr<UiWindow>& w);
void Remove(HWND hwnd);
// Every top-level window of this layer, in creation order.
std::vector<HWND> TopLevelWindows();

// Registers the classes of this layer once per process.
void EnsureClasses();

// Pixels of dialog units.
// The base units are the dialog face's (platform/ui/dialog_font.h).
inline int DuToPxX(int du) { return static_cast<int>(std::lround(du * DialogBaseUnitX() / 4)); }
inline int DuToPxY(int du) { return du * kDialogLineHeight / 8; }
inline constexpr int kScreenWidth = 1024;
inline constexpr int kScreenHeight = 768;
inline constexpr int kFrame = 3;
inline constexpr int kCaption = 19;

// Frame width and caption height of a window of `style`.
void Insets(uint32_t style, bool top_level, int* frame, int* caption);
// The screen position of a window's client origin.
POINT ClientOrigin(HWND hwnd);

// Makes a dialog window with its controls from a decoded template and sends WM_INITDIALOG. A
// template style with WS_CHILD makes a child of `owner` (a page); otherwise `owner` is replaced
// by its top-level ancestor. A message box passes its MB_* type, which (like its topmost state)
// the window carries from its creation on. Null on failure.
HWND MakeDialog(void* instance, const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param,
                bool modal, Role role, UINT mb_type = 0);
// Runs the modal loop of a dialog made modal; returns its result.
INT_PTR RunModal(HWND dialog, HWND owner);

// Procedures of the classes.
LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Driver actions, run on the control's thread.
bool TypeInto(HWND edit, const std::string& text);
bool SelectLine(HWND list, int index, bool double_click);

// Private messages: the driver's input and the snapshot, carried to the window's thread.
inline constexpr UINT WM_UI_CALL = 0xBF00;  // lParam: std::function<LRESULT()>*

// The driver's input, posted to a top-level window as a user's input would be (lParam: a
// heap-held carrier that RunPostedAction takes over).
inline constexpr UINT WM_UI_ACTION = 0xBF01;
void RunPostedAction(LPARAM carrier);
// Tells a driver waiting for the input being handled on this thread that it opened a modal loop
// (the input is then taken, and the loop answers further input).
void MarkActionNested();

// Runs `fn` on `hwnd`'s thread (directly when that is the calling thread).
LRESULT RunOnWindowThread(HWND hwnd, const std::function<LRESULT()>& fn);

// What an owner drew for one line (draw.cc): fills, texts, bitmaps and focus rectangles, in
// order, in the list's client coordinates.
struct DrawOp {
  enum Type { kFill, kText, kBitmap, kFocus } type = kFill;
  RECT rect;             // fill, focus, bitmap: where; text: the clip when clipped
  uint32_t color = 0;    // fill colour, text colour
  uint32_t back = 0;     // text background when opaque
  bool opaque = false;
  bool clipped = false;
  int x = 0, y = 0;      // text origin
  std::string text;      // ANSI code page
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB per pixel, kTransparent where nothing shows
};
inline constexpr uint32_t kTransparent = 0xFF000000;

// Asks the owner of an owner-drawn list to draw line `index` into `area`. Runs on the list's
// thread.
std::vector<DrawOp> DrawListLine(HWND list, int index, const RECT& area, bool selected,
                                 bool focused);
// A static's bitmap as one op at (0, 0) of the control, every pixel shown; false when `image`
// is not a live bitmap.
bool BitmapOp(void* image, DrawOp* op);
// 0x00RRGGBB of a COLORREF (0x00BBGGRR).
uint32_t ToRgb(uint32_t colorref);
// The ops as stable text, one per line, each starting with `indent`.
std::string DescribeOps(const std::vector<DrawOp>& ops, const std::string& indent);

}  // namespace ui_internal
}  // namespace platform

#endif  // PLATFORM_UI_UI_INTERNAL_H_
