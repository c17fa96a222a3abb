// File names as the file systems read them: the one check that a text names
// one file in a folder and no more, Windows's own rules for a name (device
// names, characters it refuses, trailing dots and spaces), and the one form
// under which Windows finds a name (its folding), for every platform, so
// that a writer on any system knows what Windows will make of a name.
#ifndef QIO_NAMES_H_
#define QIO_NAMES_H_

#include <string>
#include <string_view>

namespace qio {

// Whether `name` can stand as one file name in a folder and no more: not
// empty, no separator ("/", "\"), no drive or stream mark (":"), no NUL
// byte, and no reference to a folder ("." or "..").
bool IsOneFileName(std::string_view name);

// Why Windows cannot hold `name` (one part of a path) as a file or folder of
// that name, or nullptr when it can:
// - a name Windows keeps for a device: CON, PRN, AUX, NUL, COM1 to COM9,
//   LPT1 to LPT9 (and their superscript-digit forms), CONIN$ and CONOUT$, in
//   any case, with or without an extension, with trailing dots or spaces;
// - a character Windows refuses in names: < > : " | ? * and C0 controls
//   (":" also names a stream of a file);
// - a dot or a space at its end, which Windows drops.
// "." and ".." are folder references, not names, and pass.
const char* WindowsNameFault(std::string_view name);

// The form under which Windows finds the name `name`: trailing dots and
// spaces dropped, and each character upper-cased as NTFS compares names.
// Two names of one form are one file there. A text that is not UTF-8 comes
// back as it is.
std::string WindowsFold(std::string_view name);

// `text` with each character upper-cased one for one, as NTFS compares
// names and as the usual macOS volumes fold them (characters beyond U+FFFF
// stay). A text that is not UTF-8 comes back as it is.
std::string UpperCase(std::string_view text);

// Whether `name` holds "~" followed by a digit, the mark of the short
// (8.3) names Windows gives long names: such a name may be another name of
// an existing file ("KNOWN_~1.QDB").
bool MayBeShortName(std::string_view name);

// Whether `path` starts with two separators: a network path
// (\\server\share\...), a long-form or device path (\\?\C:\..., \\.\COM1) or
// //host/..., which Windows reads its own way and which no lexical rule here
// turns into a local path.
bool IsNetworkOrDevicePath(std::string_view path);

// Whether this program runs on Windows, whose rules then hold for every
// name it makes.
bool OnWindows();

}  // namespace qio

#endif  // QIO_NAMES_H_
