// The application's shared state that detection needs registered: one asked for before it
// was registered is a broken invariant.
#pragma once

#include <memory>

#include "log/log.h"
#include "shell/application.h"

namespace quelto::detail {

template <class T>
std::shared_ptr<T> managed(const shell::AppHandle& app) {
    auto value = app.try_state<T>();
    if (!value) qlog::panic("state not managed for field `state`");
    return value;
}

} // namespace quelto::detail
