// Preloaded into a program under test (LD_PRELOAD), this ends the program
// with SIGKILL right after its N-th rename that succeeded, N given by the
// variable KILL_AFTER_RENAME: a kill at a chosen step of which the program
// itself knows nothing.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  static int done = 0;
  int result = real(from, to);
  const char* after = getenv("KILL_AFTER_RENAME");
  if (result == 0 && after != nullptr && ++done == atoi(after)) raise(SIGKILL);
  return result;
}
