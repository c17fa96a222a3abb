#include "qzip/entry.h"

namespace qzip {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OnlyDotsAndBlanks(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

qio::Error CheckEntry(std::string_view path) {
  qio::Error refused("invalid path : " + std::string(path));
  if (path.find('\0') != std::string_view::npos) return refused;
  if (!path.empty() && IsSeparator(path[0])) return refused;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return refused;
  int depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return refused;
    } else if (!part.empty() && part != ".") {
      if (OnlyDotsAndBlanks(part)) return refused;
      ++depth;
    }
    start = end + 1;
  }
  return qio::Error();
}

std::string EntryPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace qzip
