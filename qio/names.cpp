/*
 * Judges file names by their text alone, without asking the file system. The checks compare bytes,
 * so they also take text that is not UTF-8. Folding runs from WindowsFold through UpperCase to the
 * platform's case table, which text that is not UTF-8 never reaches.
 */
#include "qio/names.h"

#include <utility>

#include "qio/platform.h"
#include "qio/text.h"

namespace qio {
namespace {

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view WithoutTrailingDotsAndSpaces(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

// Windows takes a device name for the device whatever follows its first dot,
// and whatever spaces end the part before it.
bool IsDeviceName(std::string_view name) {
  // Without a dot the whole name is the base. "nul .txt" gives "nul ", then "nul", and matches as
  // "NUL".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper = AsciiUpper(base);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  // Leaves at least one byte after the three-letter stem. "COM1" splits into "COM" and "1";
  // "COM10" leaves "10", which is no device number.
  if (upper.size() < 4) return false;
  std::string_view stem = std::string_view(upper).substr(0, 3);
  std::string_view number = std::string_view(upper).substr(3);
  if (stem != "COM" && stem != "LPT") return false;
  bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
  // Windows counts the superscript digits one to three as digits here.
  bool superscript = number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
  return digit || superscript;
}

// The byte must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would count as a
// control character.
bool IsRefusedCharacter(unsigned char c) {
  return c < 0x20 ||
         std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsOneFileName(std::string_view name) {
  // The explicit length 4 takes the NUL byte into the set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

const char* WindowsNameFault(std::string_view name) {
  if (name == "." || name == "..") return nullptr;
  for (unsigned char c : name) {
    if (IsRefusedCharacter(c)) return "a character Windows refuses in names";
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "a dot or a space at its end, which Windows drops";
  }
  // Asked last, so "CON." is reported for its final dot, not as a device.
  if (IsDeviceName(name)) return "a name Windows keeps for a device";
  return nullptr;
}

std::string WindowsFold(std::string_view name) {
  // Dotless i and long s are upper-cased to ASCII letters by NTFS, whatever
  // the system's own case table says.
  std::string kept(WithoutTrailingDotsAndSpaces(name));
  for (auto [from, to] : {std::pair{"\xc4\xb1", "I"}, std::pair{"\xc5\xbf", "S"}}) {
    for (size_t at = kept.find(from); at != std::string::npos; at = kept.find(from, at)) {
      // Two bytes become one ASCII letter, so the search can go on from the same place without
      // finding it again.
      kept.replace(at, 2, to);
    }
  }
  return UpperCase(kept);
}

std::string UpperCase(std::string_view text) {
  // One malformed byte leaves the whole text as it was, not folded in part.
  if (!IsUtf8(text)) return std::string(text);
  return platform::UpperCase(text);
}

bool IsNetworkOrDevicePath(std::string_view path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

bool MayBeShortName(std::string_view name) {
  // Looks at each "~" in turn: in "a~b~1" the first fails and the second matches.
  for (size_t tilde = name.find('~'); tilde != std::string_view::npos;
       tilde = name.find('~', tilde + 1)) {
    if (tilde + 1 < name.size() && name[tilde + 1] >= '0' && name[tilde + 1] <= '9') return true;
  }
  return false;
}

}  // namespace qio
