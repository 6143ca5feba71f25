#pragma once
// Whole-file reads, with errors in the service's "op path: reason" form.

#include <string>

#include "main/error.h"

namespace palaver {

Error readFile(const std::string& path, std::string* out);

}  // namespace palaver
