#include "runner/files.h"
