// A value or the text of what went wrong: what the desktop pieces hand back to the
// application (C++20 has no std::expected).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace desktop {

template <class T>
class Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    static Result failure(std::string error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(m_data); }

private:
    template <std::size_t I, class... A>
    Result(std::in_place_index_t<I> i, A&&... a) : m_data(i, std::forward<A>(a)...) {}
    std::variant<T, std::string> m_data;
};

} // namespace desktop
