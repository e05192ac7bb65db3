#pragma once
// The layouts of the patcher's two dialogs in dialog units, and their mapping
// to pixels. A dialog unit is a quarter of the dialog font's average character
// width horizontally and an eighth of its height vertically, so the layout
// keeps its proportions whatever font size the system ends up with.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace patcher::gtk {

// Dialog font: 9 points of the first installed family of this list.
inline constexpr const char* kDialogFontFamilies = "SimSun,NSimSun,WenQuanYi Zen Hei,Noto Sans CJK SC";
inline constexpr int kDialogFontPoints = 9;

// The text whose width, divided over 52 letters, is the average character width.
inline constexpr const char* kBaseUnitSample = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct BaseUnits {
    int cx = 0;
    int cy = 0;
};

// Base units of a font whose 52-letter sample is sampleWidth pixels wide and
// whose line is fontHeight pixels high: the average width rounded to the
// nearest pixel, and the height.
BaseUnits baseUnitsFromFont(int sampleWidth, int fontHeight);

// a * b / c rounded to the nearest integer (halves away from zero); 0 for c == 0.
int mulDiv(int a, int b, int c);

// Maps a rectangle in dialog units to pixels.
Rect mapDialogRect(const Rect& units, BaseUnits base);

enum class ControlKind { Label, CentredLabel, ReadOnlyEdit, PushButton, ProgressBar, Icon };

struct ControlTemplate {
    int id;
    ControlKind kind;
    Rect rect;        // dialog units
    const char* text; // the text of the resource (UTF-8); replaced at run time where noted
    bool tabStop;
};

struct DialogTemplate {
    int width, height;                         // client area in dialog units
    const char* title;                         // UTF-8
    std::span<const ControlTemplate> controls; // resource order = tab order
};

// Dialog 102: the patcher window.
const DialogTemplate& patchDialogTemplate();
// Dialog 100: the about box.
const DialogTemplate& aboutDialogTemplate();

// Control ids of the about box.
inline constexpr int kAboutIconId = 1010;
inline constexpr int kAboutVersionId = 1011;
inline constexpr int kAboutSecondLineId = 1012;
inline constexpr int kAboutOkId = 1;

// Command id and text of the window-menu item that opens the about box.
inline constexpr int kAboutCommand = 16;
inline constexpr const char* kAboutMenuText = "关于 Patch(&A)...";

// Turns a resource text's "&X" accelerator marks into "_X" mnemonics: "&&"
// becomes "&" and a literal underscore is doubled so that it shows.
std::string resourceToMnemonic(std::string_view text);

} // namespace patcher::gtk
