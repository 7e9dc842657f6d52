#include "src/docread.h"
