// Message templates: each "{}" filled in turn. Pure function; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qtext {

// Each "{}" of `pattern` replaced by the next of `values`; a "{}" without a value stays.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

} // namespace qtext
