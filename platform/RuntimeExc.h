#pragma once
// The one exception type the library throws.
#include <stdexcept>
#include <string>

namespace exc {

class CRuntimeExc : public std::runtime_error {
public:
    explicit CRuntimeExc(const std::string& message) : std::runtime_error(message) {}
};

// A failed system call: the text names the action and the item; Error() is its errno,
// for callers that tell a vanished item from one that cannot be read.
class CSystemExc : public CRuntimeExc {
public:
    CSystemExc(const std::string& message, int error) : CRuntimeExc(message), _error(error) {}
    int Error() const { return _error; }

private:
    int _error;
};

}  // namespace exc
