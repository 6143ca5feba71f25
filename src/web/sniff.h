#pragma once
// Content sniffing of an unlabelled body (WHATWG MIME Sniffing), on its first 512 bytes.

#include <string_view>

namespace palaver::web {

std::string_view sniffContentType(std::string_view body);

}  // namespace palaver::web
