#include "dev/dev.h"
#include "qio/qio.h"

namespace dev {

void func1() { qio::Print("download is not available yet\n"); }

}  // namespace dev
