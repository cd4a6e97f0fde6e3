#include "output/json_stream.h"

#include <string>

namespace qor::cli {

void JsonArrayStream::add(const Json& element) {
    if (finished_) return;
    // An element one level down: every line of its own layout indented by two more spaces.
    std::string text = element.dump(2, ' ', false, Json::error_handler_t::replace);
    std::string indented = "  ";
    indented.reserve(text.size() + 16);
    for (const char c : text) {
        indented += c;
        if (c == '\n') indented += "  ";
    }
    out_ << (empty_ ? "[\n" : ",\n") << indented;
    empty_ = false;
}

void JsonArrayStream::finish() {
    if (finished_) return;
    finished_ = true;
    out_ << (empty_ ? "[]\n" : "\n]\n");
}

}  // namespace qor::cli
