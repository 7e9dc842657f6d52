// Runs the removal of old provider keys once, to its end, so a test sees what one start of the
// program does to the secret store without waiting on a thread it cannot observe.

#include "src/diag/secrets.h"

int main() {
  secrets::purge_legacy_keys_on_start();
  return 0;
}
