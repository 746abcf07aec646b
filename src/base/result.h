// Errors as values: an operation returns its value or an Error that owns its
// text. Only main decides whether an error is fatal.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace ncbridge {

class Error {
public:
    // A plain message (a controller or usage text) is shown quoted in a fatal
    // diagnostic; every other kind is shown as its description, unquoted.
    // The controller's messages come in kinds of their own where the caller
    // acts on them differently.
    enum class Kind {
        message,
        os,
        number_format,
        conversion,
        invalid_utf8,
        too_large,
        library_start,   // the controller library could not start
        unreachable,     // no connection to the controller
        duplicate,       // the controller holds that program already
        stalled,         // the controller made no progress for too long
        declined,        // the controller would not begin a download
        refused,         // the controller failed a download it had begun taking
        in_use,          // another process holds what this one needs for itself
    };

    static Error message(std::string text) { return {Kind::message, std::move(text)}; }
    static Error of_kind(Kind kind, std::string description) { return {kind, std::move(description)}; }

    Kind kind() const { return kind_; }
    bool is_plain_text() const {
        return kind_ == Kind::message || kind_ == Kind::library_start || kind_ == Kind::unreachable ||
               kind_ == Kind::duplicate || kind_ == Kind::stalled || kind_ == Kind::declined ||
               kind_ == Kind::refused;
    }
    const std::string& description() const { return description_; }

private:
    Error(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
};

// Error text of a conversion that does not fit the target integer type.
inline Error conversion_error() {
    return Error::of_kind(Error::Kind::conversion, "out of range integral type conversion attempted");
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

struct Done {};
// For operations that return nothing on success.
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace ncbridge
