// Helpers of the dialog layer's tests: templates written in code.
#ifndef PLATFORM_UI_TESTS_UI_TEST_SUPPORT_H_
#define PLATFORM_UI_TESTS_UI_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "platform/ui/dialog_template.h"
#include "platform/ui/ui.h"

namespace platform {
namespace testing_ui {

inline DialogItemTemplate Item(int id, const char* cls, uint32_t style, int x, int y, int cx,
                               int cy, const char* text = "") {
  DialogItemTemplate item;
  item.id = static_cast<uint16_t>(id);
  item.class_name = cls;
  item.style = style | WS_CHILD | WS_VISIBLE;
  item.x = static_cast<int16_t>(x);
  item.y = static_cast<int16_t>(y);
  item.cx = static_cast<int16_t>(cx);
  item.cy = static_cast<int16_t>(cy);
  item.text = text;
  return item;
}

inline std::string Template(const char* caption, uint32_t style, int cx, int cy,
                            std::vector<DialogItemTemplate> items) {
  DialogTemplate t;
  t.caption = caption;
  t.style = style;
  t.cx = static_cast<int16_t>(cx);
  t.cy = static_cast<int16_t>(cy);
  t.items = std::move(items);
  return EncodeDialogTemplate(t);
}

inline constexpr uint32_t kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

}  // namespace testing_ui
}  // namespace platform

#endif  // PLATFORM_UI_TESTS_UI_TEST_SUPPORT_H_
