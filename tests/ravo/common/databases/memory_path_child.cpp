// The other process of the in-memory database tests: prints the name of the
// first shared in-memory database it would make, so that a test can compare
// the token another process draws with its own.
#include <cstdio>

#include "ravo/common/databases/db_sqlite.h"

int main() {
  std::printf("%s\n", ravo::sharedMemoryPath().c_str());
  return 0;
}
