// A JSON array written one element at a time, laid out exactly as json_output.h's write_json
// lays out a whole array (two spaces of indentation), so that a listing streams without
// holding its rows.
#pragma once

#include <ostream>

#include "output/json_output.h"

namespace qor::cli {

class JsonArrayStream {
public:
    explicit JsonArrayStream(std::ostream& out) : out_(out) {}
    JsonArrayStream(const JsonArrayStream&) = delete;
    JsonArrayStream& operator=(const JsonArrayStream&) = delete;
    // Closes the array when finish was not called, so the output stays JSON on every path.
    ~JsonArrayStream() { finish(); }

    void add(const Json& element);
    // Writes the closing bracket and the line feed; later calls do nothing.
    void finish();

private:
    std::ostream& out_;
    bool empty_ = true;
    bool finished_ = false;
};

}  // namespace qor::cli
