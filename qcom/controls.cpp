#include "qcom/controls.h"

#include <bitset>

#include "qio/text.h"

namespace qcom {
namespace {

// Every control character is below this; a block holds one stand-in each.
constexpr uint32_t kBlockSize = 0xA0;
// The candidate blocks fill the private use area of the first plane, whose
// code points take three bytes each in UTF-8, as a C1 control takes two.
constexpr uint32_t kFirstBlock = 0xE000;
constexpr uint32_t kBlocks = (0xF900 - kFirstBlock) / kBlockSize;

bool IsReplaced(uint32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F);
}

void MarkBlock(uint32_t code_point, std::bitset<kBlocks>& used) {
  if (code_point >= kFirstBlock && code_point < kFirstBlock + kBlocks * kBlockSize) {
    used.set((code_point - kFirstBlock) / kBlockSize);
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
uint32_t DigitValue(char c) {
  return c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// The code point of the numeric character reference whose digits start at
// `i` (after "&#" or "&#x"); past the end of Unicode it stays just past it.
uint32_t ReferenceValue(std::string_view page, size_t i, bool hex) {
  uint32_t value = 0;
  for (; i < page.size() && (hex ? IsHexDigit(page[i]) : (page[i] >= '0' && page[i] <= '9')); ++i) {
    value = value * (hex ? 16 : 10) + DigitValue(page[i]);
    if (value > 0x110000) value = 0x110000;
  }
  return value;
}

// The code point of the three-byte UTF-8 sequence at `i`, or nothing.
std::optional<uint32_t> ThreeBytes(std::string_view page, size_t i) {
  if (i + 2 >= page.size()) return std::nullopt;
  unsigned char a = page[i], b = page[i + 1], c = page[i + 2];
  if ((a & 0xF0) != 0xE0 || (b & 0xC0) != 0x80 || (c & 0xC0) != 0x80) return std::nullopt;
  return ((a & 0x0Fu) << 12) | ((b & 0x3Fu) << 6) | (c & 0x3Fu);
}

}  // namespace

ControlStandIns::ControlStandIns(std::string_view page) {
  std::bitset<kBlocks> used;
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '&' && i + 2 < page.size() && page[i + 1] == '#') {
      bool hex = page[i + 2] == 'x' || page[i + 2] == 'X';
      MarkBlock(ReferenceValue(page, i + (hex ? 3 : 2), hex), used);
    } else if (std::optional<uint32_t> cp = ThreeBytes(page, i)) {
      MarkBlock(*cp, used);
    }
  }
  for (uint32_t block = 0; block < kBlocks; ++block) {
    if (!used.test(block)) {
      base_ = kFirstBlock + block * kBlockSize;
      return;
    }
  }
}

std::string ControlStandIns::Hide(std::string_view page) const {
  if (!base_) return std::string(page);
  std::string out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    unsigned char c = page[i];
    unsigned char next = i + 1 < page.size() ? static_cast<unsigned char>(page[i + 1]) : 0;
    bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    if (c1) {
      qio::AppendUtf8(out, *base_ + next);
      ++i;
    } else if (c < 0x80 && IsReplaced(c)) {  // bytes from 0x80 on continue a character
      qio::AppendUtf8(out, *base_ + c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void ControlStandIns::AppendShown(std::string_view text, std::string& out) const {
  if (!base_) {
    out.append(text);
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    std::optional<uint32_t> cp = ThreeBytes(text, i);
    if (cp && *cp >= *base_ && *cp < *base_ + kBlockSize) {
      uint32_t control = *cp - *base_;
      if (control < 0x80) {
        out += static_cast<char>(control);
      } else {
        out += static_cast<char>(0xC2);
        out += static_cast<char>(control);
      }
      i += 2;
    } else {
      out += text[i];
    }
  }
}

}  // namespace qcom
