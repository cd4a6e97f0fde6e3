/*
 * Saves a variable's current value before changing it, so that the destructor can put it back;
 * nested scopes on one name must therefore end in reverse order.
 */
#include "support/scoped_env.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace qor::test {

// Only the pointer is kept, so the characters of name must outlive the object.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string_view> value) : name_(name) {
    if (auto current = platform::get_env(name)) saved_ = std::move(current->text);
    const auto changed = value ? platform::set_env(name, *value) : platform::unset_env(name);
    if (!changed) throw std::runtime_error(std::string("cannot change ") + name + ": " + changed.error().message());
}

ScopedEnv::~ScopedEnv() {
    const auto restored = saved_ ? platform::set_env(name_, *saved_) : platform::unset_env(name_);
    if (!restored) std::cerr << "cannot restore " << name_ << ": " << restored.error().message() << '\n';
}

}  // namespace qor::test
