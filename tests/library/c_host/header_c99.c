/* The public header alone, compiled as C99 with -pedantic. */
#include "libravo.h"

int libravo_header_compiles_as_c99(void) {
  ResultCallback cb = 0;
  return cb == 0 ? RESULT_OK : RESULT_NO_CALLBACK;
}
