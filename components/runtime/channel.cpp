/*
 * Maps channel error codes to fixed lowercase words. Neither switch has a default, so a value
 * outside the enumerators leaves it and yields "?" rather than a null pointer.
 */
#include "runtime/channel.h"

namespace qrt {

const char* to_string(RecvError error) {
    switch (error) {
    case RecvError::empty: return "empty";
    case RecvError::timeout: return "timeout";
    case RecvError::closed: return "closed";
    case RecvError::cancelled: return "cancelled";
    }
    return "?";
}

const char* to_string(SendError error) {
    switch (error) {
    case SendError::full: return "full";
    case SendError::timeout: return "timeout";
    case SendError::closed: return "closed";
    case SendError::cancelled: return "cancelled";
    }
    return "?";
}

} // namespace qrt
