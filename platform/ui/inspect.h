// Inspection and input for whoever drives the user interface: tests and the viewer. There is no
// display and no keyboard here, so this is how a person (or a test) sees the process's dialogs
// and answers them.
//
// The snapshot lists the process's top-level windows of this layer (dialogs, message boxes, the
// property sheet with its tabs and active page, the system dialog stand-ins) in creation order,
// each with its controls (id, class, text, pixel rectangle, visible, enabled, checked, focus,
// default, list lines with their owner-drawn output) as stable text: no handles, no addresses.
// It is gathered on each window's own thread (a blocking send), so it sees the state that
// thread sees. A masked edit's text appears as kMaskedPlaceholder, whatever its length, or as ""
// when it holds none: whether a value is set shows, never its length.
//
// Input runs on the target window's own thread, as a user's input would arrive there, and is
// refused (false) when Windows would refuse it: a window disabled by a modal child, a disabled
// or hidden control, a read-only edit, a line that does not exist.
//
// Pictures: any snapshot renders to SVG, deterministically (fixed font metrics: 6 x 13 pixels a
// character), and to PNG through rsvg-convert (Debian's librsvg2-bin) when it is installed.
#ifndef PLATFORM_UI_INSPECT_H_
#define PLATFORM_UI_INSPECT_H_

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform {
namespace ui {

inline constexpr char kMaskedPlaceholder[] = "********";

// The top-level windows of this layer in this process, in creation order.
std::vector<HWND> TopLevelWindows();

// The snapshot of one top-level window, or of all of them.
std::string Snapshot(HWND top);
std::string SnapshotAll();

// Controls are named by `dialog` and id as a person finds them: on that dialog or, failing that,
// on a visible child dialog within it (the page a property sheet shows); a hidden page's controls
// cannot be reached.
//
// A control's text as the driver may read it (the placeholder for a masked edit); empty for an
// unknown control.
std::string ReadControlText(HWND dialog, int id);

// ---- Input --------------------------------------------------------------------------------------
// A click on a button (check boxes and auto radio buttons change as they would).
bool Click(HWND dialog, int id);
// Types a whole text into an edit, replacing what it held (as selecting all and typing would);
// the edit's limit cuts it; one EN_CHANGE follows.
bool Type(HWND dialog, int id, const std::string& text);
// Selects a line of a list or combo box (LBN_SELCHANGE with LBS_NOTIFY, CBN_SELCHANGE), or
// double-clicks it (then also LBN_DBLCLK).
bool SelectLine(HWND dialog, int id, int index);
bool DoubleClickLine(HWND dialog, int id, int index);
// Enter (the default button), Escape (Cancel), and, on a property sheet, its Apply and Help
// buttons and its tabs.
bool PressOk(HWND top);
bool PressCancel(HWND top);
bool PressApply(HWND top);
bool PressHelp(HWND top);
bool ChooseTab(HWND top, int index);
// The close button of the title bar (WM_SYSCOMMAND SC_CLOSE).
bool CloseFromTitleBar(HWND top);
// Drags the frame of a resizable dialog to a new size (pixels, frame included).
bool Resize(HWND top, int width, int height);

// ---- Pictures -----------------------------------------------------------------------------------
std::string RenderSvg(HWND top);
// All top-level windows of this layer, each where it lies on the 1024 x 768 screen.
std::string RenderScreenSvg();
// Writes `svg` as a PNG file through rsvg-convert. False when the program is missing or fails.
bool SvgToPng(const std::string& svg, const std::string& png_path);

}  // namespace ui
}  // namespace platform

#endif  // PLATFORM_UI_INSPECT_H_
