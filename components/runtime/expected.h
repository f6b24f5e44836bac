// Expected<T, E>: a value or an error (the subset of C++23 std::expected we use); errors are
// values between components.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace qrt {

// Carries a success value or an error in one variant whose index tells which: 0 for the value, 1
// for the error. A function returns a plain T on success, or wraps its error with unexpected(),
// and the wrapper converts implicitly to the Expected being returned.
template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class Expected {
public:
    // Building by index keeps the alternatives apart even when T and E are the same type.
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> e) : m_v(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return m_v.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // std::get throws std::bad_variant_access when a value is held, so check has_value() first.
    E& error() & { return std::get<1>(m_v); }
    const E& error() const& { return std::get<1>(m_v); }
    E&& error() && { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, E> m_v;
};

} // namespace qrt
