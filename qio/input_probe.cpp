// Test helper: answers InputLine until standard input ends, printing each
// line as hex between brackets so that "\r" and empty lines stay visible.
#include "qio/qio.h"

int main() {
  while (auto line = qio::InputLine(">")) qio::Print("[" + qio::Bprint(*line) + "]");
  qio::Print("END");
  return 0;
}
