// A request target's path and query, and the query's form coding.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quibel {

// Path without the query, exactly as received, and the query string after '?'.
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

using QueryMap = std::map<std::string, std::string>;
QueryMap parse_query(std::string_view query);
// Form-encodes the pairs joined by '&'; empty for an empty map.
std::string encode_query(const QueryMap& query);

} // namespace quibel
