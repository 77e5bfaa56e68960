#pragma once

// The table of the names of the API's values (velkor_name).

#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace Velkor {
namespace Photo {
namespace detail {

// The name of a value of a table (velkor_names); null when there is none.
const char* NameOf(int table, int value);
// The value of a name; -1 when there is none.
int ValueOf(int table, const char* name);
// The C API's code (velkor_error_code) of an Error's.
int ErrorCodeOf(Error::Code code);

} // namespace detail
} // namespace Photo
} // namespace Velkor
