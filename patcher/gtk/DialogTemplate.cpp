/*
 * Defines the two dialog layouts as constant tables and the arithmetic that turns their dialog
 * units into pixels. baseUnitsFromFont derives the base units from a measured font. mapDialogRect
 * scales every edge of a template rectangle through mulDiv, with the horizontal and vertical
 * values scaled separately. resourceToMnemonic rewrites resource accelerator text into GTK
 * mnemonic form.
 */
#include "DialogTemplate.h"

#include <cstdint>

namespace patcher::gtk {

namespace {

using K = ControlKind;

// Resource order is the tab order.
constexpr ControlTemplate kPatchControls[] = {
    {1007, K::Label, {35, 6, 131, 10}, "请选择《Morvane》安装目录:", false},
    {1000, K::ReadOnlyEdit, {74, 22, 215, 17}, "", true},
    {1001, K::PushButton, {295, 22, 17, 18}, "...", true},
    {1008, K::Label, {35, 53, 37, 8}, "当前文件", false},
    {1009, K::Label, {35, 79, 37, 8}, "全部更新", false},
    {1002, K::ProgressBar, {74, 52, 215, 10}, "", false},
    {1003, K::ProgressBar, {74, 78, 215, 10}, "", false},
    {1004, K::PushButton, {126, 105, 90, 18}, "开始更新", true},
    {2, K::PushButton, {231, 105, 50, 18}, "取消", true},
    {1006, K::CentredLabel, {35, 93, 253, 8}, "", false},
};

constexpr ControlTemplate kAboutControls[] = {
    {kAboutIconId, K::Icon, {11, 14, 21, 20}, "", false},
    {kAboutVersionId, K::Label, {40, 14, 119, 8}, "Patch V1.0", false},
    {kAboutSecondLineId, K::Label, {40, 29, 119, 8}, "Copyright (C) 2026", false},
    {kAboutOkId, K::PushButton, {178, 7, 50, 14}, "OK", true},
};

// Width and height are the client area in dialog units. Each dialog's span covers its whole
// control table, so the builder creates every entry in table order.
const DialogTemplate kPatchDialog{332, 135, "《Morvane》更新", kPatchControls};
const DialogTemplate kAboutDialog{235, 66, "About Patch", kAboutControls};

} // namespace

// Dividing by 26 gives twice the average width of the 52 letters, and adding 1 before halving
// rounds it to the nearest pixel. For example, a width of 364 gives (14 + 1) / 2 = 7, and a width
// of 350 (6.73 per letter) gives (13 + 1) / 2 = 7.
BaseUnits baseUnitsFromFont(int sampleWidth, int fontHeight) {
    return BaseUnits{(sampleWidth / 26 + 1) / 2, fontHeight};
}

// The product is formed in 64 bits so that a * b cannot overflow int. The magnitude is rounded by
// adding half the divisor, and the sign is applied afterwards. For example, mulDiv(10, 15, 8) =
// (150 + 4) / 8 = 19, and mulDiv(-5, 3, 2) gives -(15 + 1) / 2 = -8.
int mulDiv(int a, int b, int c) {
    if (c == 0) return 0;
    const int64_t p = static_cast<int64_t>(a) * b;
    const int64_t half = (c < 0 ? -static_cast<int64_t>(c) : c) / 2;
    const bool negative = (p < 0) != (c < 0);
    const int64_t q = ((p < 0 ? -p : p) + half) / (c < 0 ? -static_cast<int64_t>(c) : c);
    return static_cast<int>(negative ? -q : q);
}

// x and width are scaled by cx/4, and y and height by cy/8. With base {7, 15}, the edit {74, 22,
// 215, 17} maps to {130, 41, 376, 32}.
Rect mapDialogRect(const Rect& units, BaseUnits base) {
    return Rect{mulDiv(units.x, base.cx, 4), mulDiv(units.y, base.cy, 8), mulDiv(units.width, base.cx, 4),
                mulDiv(units.height, base.cy, 8)};
}

const DialogTemplate& patchDialogTemplate() {
    return kPatchDialog;
}

const DialogTemplate& aboutDialogTemplate() {
    return kAboutDialog;
}

// A lone '&' becomes '_', and a pair "&&" emits one '&' and skips the second. For example, "Save
// &As" becomes "Save _As" and "a_b" becomes "a__b". A trailing '&' with nothing after it still
// becomes '_'.
std::string resourceToMnemonic(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace patcher::gtk
