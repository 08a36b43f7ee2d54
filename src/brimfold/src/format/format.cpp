#include "brimfold/src/format/format.h"
