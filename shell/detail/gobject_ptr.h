// Owning pointers for GLib/GObject handles.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell::detail {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// A reference-counted GObject: takes over one reference.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* p) {
    return GObjectPtr<T>(p);
}

// Adds a reference of its own, so the caller keeps the one it holds; adopt() adds none and takes
// over the caller's. Mixing them up leaks the object or frees it too early.
template <class T>
GObjectPtr<T> retain(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr<T>(p);
}

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// A signal connection that disconnects when destroyed (if the instance still lives).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {
        // GObject sets m_instance to null when the instance is disposed, which lets reset() skip
        // one that is gone. The instance must be a live GObject here.
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            reset();
            m_instance = other.m_instance;
            m_id = other.m_id;
            if (m_instance) {
                // GObject holds the address of the member itself, so the registration has to move
                // to this object's field. Left on the other one, it would later write null into
                // memory that may no longer be a SignalConnection.
                g_object_remove_weak_pointer(G_OBJECT(m_instance), &other.m_instance);
                g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
            }
            other.m_instance = nullptr;
            other.m_id = 0;
        }
        return *this;
    }
    ~SignalConnection() { reset(); }
    void reset() {
        if (m_instance) {
            g_signal_handler_disconnect(m_instance, m_id);
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

} // namespace shell::detail
