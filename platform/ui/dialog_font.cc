#include "platform/ui/dialog_font.h"

#include <cstdint>
#include <string>

#include "platform/text/text.h"

namespace platform {

namespace {

// Advance widths of DejaVu Sans in its units (2048 to the em), for U+0020 to U+00FF.
constexpr uint16_t kLatin1[224] = {
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716,
    651, 739, 651, 690, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303,
    1303, 1303, 690, 690, 1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430,
    1577, 1294, 1178, 1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,
    690, 799, 1716, 1024, 1024, 1255, 1300, 1126, 1300, 1260, 721, 1300,
    1298, 569, 569, 1186, 569, 1995, 1298, 1253, 1300, 1300, 842, 1067,
    803, 1298, 1212, 1675, 1212, 1212, 1075, 1303, 690, 1303, 1716, 1229,
    1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229,
    1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229,
    1229, 1229, 1229, 1229, 1229, 1229, 1229, 1229, 651, 821, 1303, 1303,
    1303, 1303, 690, 1024, 1024, 2048, 965, 1253, 1716, 739, 2048, 1024,
    1024, 1716, 821, 821, 1024, 1303, 1303, 651, 1024, 821, 965, 1253,
    1985, 1985, 1985, 1087, 1401, 1401, 1401, 1401, 1401, 1401, 1995, 1430,
    1294, 1294, 1294, 1294, 604, 604, 604, 604, 1587, 1532, 1612, 1612,
    1612, 1612, 1612, 1716, 1612, 1499, 1499, 1499, 1499, 1251, 1239, 1290,
    1255, 1255, 1255, 1255, 1255, 1255, 2011, 1126, 1260, 1260, 1260, 1260,
    569, 569, 569, 569, 1253, 1298, 1253, 1253, 1253, 1253, 1253, 1716,
    1253, 1298, 1298, 1298, 1298, 1212, 1300, 1212,
};
// The characters of code page 1252 outside Latin-1.
constexpr struct {
  char16_t code;
  uint16_t advance;
} kWindows1252[] = {
    {0x20AC, 1303},
    {0x201A, 651},
    {0x0192, 721},
    {0x201E, 1061},
    {0x2026, 2048},
    {0x2020, 1024},
    {0x2021, 1024},
    {0x02C6, 1024},
    {0x2030, 2748},
    {0x0160, 1300},
    {0x2039, 819},
    {0x0152, 2191},
    {0x017D, 1403},
    {0x2018, 651},
    {0x2019, 651},
    {0x201C, 1061},
    {0x201D, 1061},
    {0x2022, 1208},
    {0x2013, 1024},
    {0x2014, 2048},
    {0x02DC, 1024},
    {0x2122, 2048},
    {0x0161, 1067},
    {0x203A, 819},
    {0x0153, 2095},
    {0x017E, 1075},
    {0x0178, 1251},
};
constexpr double kUnitsPerEm = 2048;
// Anything else: the face's average width, or a full em for the wide scripts.
constexpr uint16_t kAverage = 1038;
constexpr uint16_t kWide = 2048;

uint16_t Advance(char16_t c) {
  if (c >= 0x20 && c <= 0xFF) return kLatin1[c - 0x20];
  for (const auto& e : kWindows1252) {
    if (e.code == c) return e.advance;
  }
  if (c < 0x20) return 0;
  return c >= 0x2E80 ? kWide : kAverage;
}

}  // namespace

double DialogTextWidth(std::string_view ansi) {
  std::u16string wide;
  if (!text::AnsiToWide(ansi, &wide)) {
    wide.clear();
    for (char c : ansi) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  uint32_t units = 0;
  for (char16_t c : wide) units += Advance(c);
  return units * kDialogFontPixels / kUnitsPerEm;
}

double DialogBaseUnitX() {
  static const double unit =
      (DialogTextWidth("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  return unit;
}

}  // namespace platform
