/*
 * Each element is appended to the buffer of out_ behind its separator, then handed on at once or
 * in chunks. The flag empty_ picks between opening bracket and comma; finished_ makes later calls
 * do nothing.
 */
#include "output/json_stream.h"

namespace qor::cli {

void append_laid_out_element(std::string& out, const Json& element) {
    // An element one level down: every line of its own layout indented by two more spaces.
    const std::string text = element.dump(2, ' ', false, Json::error_handler_t::replace);
    out.reserve(out.size() + text.size() + 16);
    out += "  ";
    // The dump escapes line feeds inside strings, so each one found here is a layout break.
    for (const char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
}

void JsonArrayStream::open_element() {
    out_.text() += empty_ ? "[\n" : ",\n";
    empty_ = false;
}

void JsonArrayStream::add(const Json& element) {
    if (finished_) return;
    open_element();
    append_laid_out_element(out_.text(), element);
    out_.write_gathered();
}

void JsonArrayStream::add_laid_out(std::string_view element) {
    if (finished_) return;
    open_element();
    out_.text() += element;
    out_.row_done();
}

void JsonArrayStream::finish() {
    if (finished_) return;
    finished_ = true;
    out_.text() += empty_ ? "[]\n" : "\n]\n";
    out_.write_gathered();
}

}  // namespace qor::cli
