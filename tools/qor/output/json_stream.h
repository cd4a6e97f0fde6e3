// A JSON array written one element at a time, laid out exactly as json_output.h's write_json
// lays out a whole array (two spaces of indentation), so that a listing streams without
// holding its rows.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "output/chunked_output.h"
#include "output/json_output.h"

namespace qor::cli {

// element as an element of an array laid out by write_json: its own layout with every line
// indented by two more spaces, no line feed at the end.
void append_laid_out_element(std::string& out, const Json& element);

class JsonArrayStream {
public:
    explicit JsonArrayStream(std::ostream& out) : out_(out) {}
    JsonArrayStream(const JsonArrayStream&) = delete;
    JsonArrayStream& operator=(const JsonArrayStream&) = delete;
    // Closes the array when finish was not called, so the output stays JSON on every path.
    ~JsonArrayStream() { finish(); }

    // One element, written at once.
    void add(const Json& element);
    // One element as append_laid_out_element lays it out, for long listings: gathered and
    // written a chunk at a time (chunked_output.h), the first one at once.
    void add_laid_out(std::string_view element);
    // Writes the closing bracket and the line feed; later calls do nothing.
    void finish();

private:
    void open_element();

    ChunkedOutput out_;
    bool empty_ = true;
    bool finished_ = false;
};

}  // namespace qor::cli
