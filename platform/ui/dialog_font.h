// The face that dialogs are measured and drawn in. The templates name "MS Sans Serif" 8, a Windows
// bitmap face that is not here; the pictures (platform/ui/inspect.h) and the browser page of the
// manager draw "DejaVu Sans" at 11 pixels (8 points at 96 dots an inch) instead. So that every
// text fits its control as it does on Windows, the dialog base units are taken from that face, as
// Windows takes them from a dialog's font, and texts are measured with its advance widths, kept
// here from the font's own tables (so measuring needs no font file and gives the same answer on
// every machine).
#ifndef PLATFORM_UI_DIALOG_FONT_H_
#define PLATFORM_UI_DIALOG_FONT_H_

#include <string_view>

namespace platform {

inline constexpr char kDialogFontFamily[] = "DejaVu Sans";
inline constexpr int kDialogFontPixels = 11;
// The height of one line of text (the face's ascent and descent, rounded up): the vertical base
// unit.
inline constexpr int kDialogLineHeight = 13;

// The width in pixels of `ansi` (text in the ANSI code page) drawn in the dialog face, with its
// fraction. Every byte counts, a mnemonic '&' too: callers drop it first.
double DialogTextWidth(std::string_view ansi);

// Pixels of four horizontal dialog units, as Windows computes the base unit from a dialog's font:
// (width of "A".."Z" "a".."z" / 26 + 1) / 2. Windows rounds it to whole pixels because its bitmap
// faces have whole-pixel widths; the outline face here keeps the fraction, which its texts need.
double DialogBaseUnitX();

}  // namespace platform

#endif  // PLATFORM_UI_DIALOG_FONT_H_
