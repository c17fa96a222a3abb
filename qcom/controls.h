// Raw control characters through the HTML parser. A browser keeps a control
// character of the page (ESC, U+009B) in its text; the parser turns each
// into U+FFFD. So they pass it under stand-ins: code points of a block of
// the private use area that the page does not use, neither raw nor through
// a numeric character reference, which the parser keeps as they are.
#ifndef QCOM_CONTROLS_H_
#define QCOM_CONTROLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qcom {

class ControlStandIns {
 public:
  // Picks the block for `page`; none when the page uses every candidate
  // block, and then its control characters become U+FFFD as before.
  explicit ControlStandIns(std::string_view page);

  // `page` with each control character the parser would replace (C0 but
  // NUL, tab, line feed, form feed and carriage return; DEL; C1) put as its
  // stand-in.
  std::string Hide(std::string_view page) const;
  // Appends `text` of the parsed page to `out` with each stand-in put back
  // as its control character.
  void AppendShown(std::string_view text, std::string& out) const;

 private:
  std::optional<uint32_t> base_;  // the stand-in of code point c is base_ + c
};

}  // namespace qcom

#endif  // QCOM_CONTROLS_H_
