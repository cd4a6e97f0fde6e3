// Stored values written as SQL writes them, so that a value of an unexpected type shows its
// type beside its value: in the human tables and in the JSON forms' "_stored" and "raw"
// members alike.
#pragma once

#include <string>
#include <string_view>

#include "stores/records.h"

namespace qor::cli {

// A blob as SQL writes it: x'' and its bytes in lower-case hexadecimal.
std::string blob_literal(std::string_view bytes);

// A stored value as an SQL literal, which names its type and value without doubt: 'text'
// (quotes doubled), 42, 4242.5, 2.0, x'00ff', NULL, and CAST(x'..' AS TEXT) for a text that
// is not UTF-8 and so could not be a JSON string as it is.
std::string sql_literal(const SqliteValue& value);

}  // namespace qor::cli
