#include "src/platform/desktop.h"
