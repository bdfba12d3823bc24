#pragma once
// The text of a failure caught inside a page job (or any other isolated piece of engine work):
// failures become values at the isolation boundary, and this is the message they carry.
#include <exception>
#include <string>

namespace folaria::text {

// The failure's own message when it carries one (an exception's what(), a thrown C string or
// std::string), otherwise "unknown panic". A null pointer carries nothing either.
std::string failure_message(const std::exception_ptr& failure);

}  // namespace folaria::text
