// The front end of `dev`: its two settings and its two commands.
#ifndef DEV_DEV_H_
#define DEV_DEV_H_

#include <cstdint>
#include <string>

namespace dev {

// The operating-system number of this build; packages name their payloads by
// it, and 0 there means any operating system.
#if defined(_WIN32)
inline constexpr int64_t OSnum = 1;
#elif defined(__linux__)
inline constexpr int64_t OSnum = 2;
#elif defined(__APPLE__)
inline constexpr int64_t OSnum = 3;
#else
#error "no operating-system number for this platform"
#endif

// The base URL of the package site, ending in "/". `download` replaces it with
// its operand when one is given.
extern std::string URL;

// `unpack`: unpacks the package file at an absolute path next to the program.
void func0(const std::string& path);
// `download`: lists the catalogue under URL and downloads what the user picks.
void func1();

// The package name in a package file's path: from just after the last "/" up to
// the last "_"; a fault (std::out_of_range) when the file name holds no "_".
std::string PackageName(const std::string& path);

// Runs one command line, as main does between its start and its exit prompt.
void Run(int argc, const char* const* argv);

}  // namespace dev

#endif  // DEV_DEV_H_
