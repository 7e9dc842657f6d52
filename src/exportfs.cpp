#include "src/exportfs.h"
