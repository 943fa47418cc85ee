#pragma once
// The one exception type the library throws.
#include <stdexcept>
#include <string>

namespace exc {

class CRuntimeExc : public std::runtime_error {
public:
    explicit CRuntimeExc(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace exc
