#include "src/lib/shell_commands.h"
