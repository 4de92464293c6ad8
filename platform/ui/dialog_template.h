// Dialog templates in memory: our binary form, which the resource compiler writes into libraries
// (resource type 5) and the dialog calls read. A template holds the dialog's caption, style
// (WS_THICKFRAME makes it resizable), size in dialog units and font, then its controls: id,
// class ("Button", "Edit", "Static", "ListBox", "ComboBox"), style bits, rectangle in dialog
// units and text. Texts are UTF-8; the dialog layer hands them out in the active ANSI code page.
// A bitmap static (SS_BITMAP) names its bitmap in its text as "#<id>": bitmap <id> of the module
// the dialog is made with (its instance).
//
// Layout, little-endian (platform/base/coding.h):
//   u32 magic "MVDT" | u32 total size in bytes (header included) | u16 version (1)
//   u32 style | i16 x, y, cx, cy | u16 point size | str font | str caption | u16 control count
//   per control: u16 id | str class | u32 style | i16 x, y, cx, cy | str text
//   str: u16 byte length, then the bytes (no NUL)
// The total size lets a reader that is given only a pointer (DialogBoxIndirectParamA) bound
// every read.
#ifndef PLATFORM_UI_DIALOG_TEMPLATE_H_
#define PLATFORM_UI_DIALOG_TEMPLATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A template in our binary form, as the Windows-shaped calls pass it (by pointer).
struct DLGTEMPLATE;

struct DialogItemTemplate {
  uint16_t id = 0;  // 0xFFFF (-1) for controls that are not addressed
  std::string class_name;
  uint32_t style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::string text;
};

struct DialogTemplate {
  uint32_t style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint16_t point_size = 8;
  std::string font = "MS Sans Serif";
  std::string caption;
  std::vector<DialogItemTemplate> items;
};

inline constexpr uint32_t kDialogTemplateMagic = 0x5444564D;  // "MVDT"
inline constexpr size_t kDialogTemplateMaxSize = 1u << 20;

// The binary form of `t`. Strings longer than 65535 bytes are cut (they never are in practice).
std::string EncodeDialogTemplate(const DialogTemplate& t);

// Reads a template from a buffer of known size. False when it is malformed (bad magic or
// version, a size that does not match, a read past the end).
bool DecodeDialogTemplate(const void* data, size_t size, DialogTemplate* out);

// Reads a template given only its address: the total size in its header bounds the read (at
// most kDialogTemplateMaxSize).
bool DecodeDialogTemplate(const DLGTEMPLATE* tmpl, DialogTemplate* out);

// The address of an encoded template, as the dialog calls take it.
inline const DLGTEMPLATE* AsDlgTemplate(const std::string& encoded) {
  return reinterpret_cast<const DLGTEMPLATE*>(encoded.data());
}

}  // namespace platform

#endif  // PLATFORM_UI_DIALOG_TEMPLATE_H_
