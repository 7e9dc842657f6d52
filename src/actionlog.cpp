#include "src/actionlog.h"
