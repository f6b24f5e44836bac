/*
 * Loads the LocalVQE library and its model, and adapts the library's fixed hop size to frames of
 * whatever length the caller has. Loading goes in strict order: read the model and compare its
 * digest, open the library, look up its functions, create the handle, check rate and hop. Each
 * failure comes back as an error value. The finished engine owns both handle and library, and
 * queues samples so that each call returns as many as it took in.
 */
#include "quelto_audio/localvqe.h"

#include "quelto_audio/detail/localvqe_load.h"
#include "quelto_audio/recording_types.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef QUELTO_LOCALVQE_MODEL_DIGEST
#error "QUELTO_LOCALVQE_MODEL_DIGEST must be defined by the build"
#endif

namespace quelto_audio {

namespace detail {

// The library's C interface. Every function is resolved once when the library is loaded;
// all ten must be there.
struct LocalVqeLibrary {
    using options_new_fn = void* (*)();
    using options_set_model_path_fn = void (*)(void*, const char*);
    using options_set_threads_fn = void (*)(void*, int);
    using new_with_options_fn = void* (*)(void*);
    using options_free_fn = void (*)(void*);
    using hop_length_fn = int (*)(void*);
    using sample_rate_fn = int (*)(void*);
    using process_frame_fn = int (*)(void*, const float*, const float*, std::uint32_t, float*);
    using reset_fn = void (*)(void*);
    using free_fn = void (*)(void*);

    // Owned by this struct. The function pointers below point into the opened library and are dead
    // once it is closed.
    void* dl = nullptr;
    options_new_fn options_new = nullptr;
    options_set_model_path_fn options_set_model_path = nullptr;
    options_set_threads_fn options_set_threads = nullptr;
    new_with_options_fn new_with_options = nullptr;
    options_free_fn options_free = nullptr;
    hop_length_fn hop_length = nullptr;
    sample_rate_fn sample_rate = nullptr;
    process_frame_fn process_frame = nullptr;
    reset_fn reset = nullptr;
    free_fn free = nullptr;

    // Has to be spelled out, because declaring the deleted copy constructor removes the implicit
    // default one. A copy would close the same library twice.
    LocalVqeLibrary() = default;
    LocalVqeLibrary(const LocalVqeLibrary&) = delete;
    LocalVqeLibrary& operator=(const LocalVqeLibrary&) = delete;
    ~LocalVqeLibrary() {
        // Null when opening failed, and then there is nothing to close.
        if (dl != nullptr) ::dlclose(dl);
    }
};

} // namespace detail

namespace {

constexpr std::string_view built_in_digest = QUELTO_LOCALVQE_MODEL_DIGEST;

EngineError error(std::string message, std::optional<std::string> cause = std::nullopt) {
    return EngineError{std::move(message), std::move(cause)};
}

bool holds_zero_byte(const std::string& s) { return s.find('\0') != std::string::npos; }

// Returns the reason for a failure, or nothing on success. It appends to `out`, so the caller
// passes an empty string; after a failed read `out` may hold the first part of the file.
std::optional<std::string> read_whole_file(const std::string& path, std::string& out) {
    // c_str() would end at the zero byte, and a different, shorter path would be opened.
    if (holds_zero_byte(path)) return std::string("the path holds a zero byte");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    std::optional<std::string> failure;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // End of file. A read interrupted by a signal matches none of the branches and is
            // simply tried again.
            break;
        } else if (errno != EINTR) {
            // The text is taken before close(), which may change errno.
            failure = std::strerror(errno);
            break;
        }
    }
    ::close(fd);
    return failure;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so byte 0xA7 gives "a7". The 32 bytes of SHA-256 become 64 lower-case
        // digits, and the comparison with the expected digest is exact, case included.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0x0f]);
    }
    return out;
}

// Fn is deduced from the slot, so the cast always matches the declared pointer type. On failure
// the slot is left as it was.
template <class Fn>
std::optional<std::string> resolve(void* dl, const char* name, Fn& slot) {
    ::dlerror(); // clear a pending error so the check below is about this lookup
    void* symbol = ::dlsym(dl, name);
    if (symbol == nullptr) {
        const char* why = ::dlerror();
        // A symbol can exist with a null address, in which case dlerror() has nothing to report
        // and the text is made here.
        return why != nullptr ? std::string(why) : std::string(name) + ": symbol is null";
    }
    slot = reinterpret_cast<Fn>(symbol);
    return std::nullopt;
}

} // namespace

std::string_view expected_model_digest() { return built_in_digest; }

// Takes over the library and the handle. m_output starts with one hop of zeros: this is the delay
// that lets process() return a full frame before the first hop is complete.
LocalVqeEngine::LocalVqeEngine(std::unique_ptr<detail::LocalVqeLibrary> library, void* handle,
                               std::size_t hop)
    : m_library(std::move(library)), m_handle(handle), m_hop(hop), m_output(hop, 0.0f),
      m_scratch(hop, 0.0f) {}

LocalVqeEngine::~LocalVqeEngine() {
    // Has to run while the library is still open, since the function lives in it. Members are
    // destroyed only after this body.
    m_library->free(m_handle);
    // m_library closes the shared object after the engine object is gone.
}

// Returns n samples, n being the shorter input's length; what the longer one has beyond that is
// dropped. With hop 256 and a first call of 320, one hop is processed: the output grows from 256
// to 512, 320 are returned, 192 stay, and 64 microphone samples wait.
std::vector<float> LocalVqeEngine::process(std::span<const float> mic, std::span<const float> far) {
    const std::size_t n = std::min(mic.size(), far.size());
    m_pending_mic.insert(m_pending_mic.end(), mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(n));
    m_pending_far.insert(m_pending_far.end(), far.begin(), far.begin() + static_cast<std::ptrdiff_t>(n));

    // Clears what an earlier call left in the buffer before the library gets it.
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    std::size_t done = 0;
    while (m_pending_mic.size() - done >= m_hop) {
        const float* mic_hop = m_pending_mic.data() + done;
        const int rc = m_library->process_frame(m_handle, mic_hop, m_pending_far.data() + done,
                                                static_cast<std::uint32_t>(m_hop), m_scratch.data());
        if (rc != 0) std::copy_n(mic_hop, m_hop, m_scratch.begin()); // refused hop passes through
        m_output.insert(m_output.end(), m_scratch.begin(), m_scratch.end());
        done += m_hop;
    }
    // The used hops are removed in one go after the loop, so the remainder is shifted once and not
    // per hop. Both queues lose the same amount and stay aligned.
    m_pending_mic.erase(m_pending_mic.begin(), m_pending_mic.begin() + static_cast<std::ptrdiff_t>(done));
    m_pending_far.erase(m_pending_far.begin(), m_pending_far.begin() + static_cast<std::ptrdiff_t>(done));

    // Never runs past the end: the queue now holds n plus m_hop minus the pending samples, and
    // fewer than m_hop are pending after the loop.
    const auto take = m_output.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<float> result(m_output.begin(), take);
    m_output.erase(m_output.begin(), take);
    return result;
}

void LocalVqeEngine::reset() {
    m_library->reset(m_handle);
    m_pending_mic.clear();
    m_pending_far.clear();
    // Together with the emptied queues this restores the starting state. Zeros without clearing
    // the pending samples would lengthen the delay.
    m_output.assign(m_hop, 0.0f);
}

namespace detail {

// The checks run from cheap to costly, and a failure at any of them leaves nothing open: the
// unique_ptr closes the library on each return, and the handle is freed by hand until an engine
// owns it.
LocalVqeLoad load_localvqe_engine_expecting(const std::optional<std::string>& library_path,
                                            const std::optional<std::string>& model_path,
                                            std::string_view expected_digest) {
    if (!library_path || library_path->empty())
        return error("LocalVQE: no library path (QUELTO_LOCALVQE_LIB)");
    if (!model_path || model_path->empty())
        return error("LocalVQE: no model path (QUELTO_LOCALVQE_MODEL)");
    const std::string& lib = *library_path;
    const std::string& model = *model_path;

    std::string bytes;
    if (auto why = read_whole_file(model, bytes)) return error("reading " + model, *why);
    const std::string digest = sha256_hex(bytes);
    // An empty expected digest matches no file, because the computed one has 64 digits; the
    // message then says that the build has none.
    if (digest != expected_digest) {
        const std::string expected = expected_digest.empty()
                                         ? std::string("none (no model digest in this build)")
                                         : std::string(expected_digest);
        return error(model + ": sha256 " + digest + ", expected " + expected);
    }

    if (holds_zero_byte(lib)) return error("loading " + lib, "the path holds a zero byte");
    auto library = std::make_unique<LocalVqeLibrary>();
    // Lazy binding puts off the library's own function references until first use. The functions
    // needed here are looked up right below, so a missing one is found at load time.
    library->dl = ::dlopen(lib.c_str(), RTLD_LAZY);
    if (library->dl == nullptr) {
        const char* why = ::dlerror();
        return error("loading " + lib, why != nullptr ? why : "unknown loader error");
    }

    LocalVqeLibrary& l = *library;
    // The whole list is built before the loop starts, so every lookup runs, and the first failure
    // in list order is the one reported.
    for (auto why : {resolve(l.dl, "localvqe_options_new", l.options_new),
                     resolve(l.dl, "localvqe_options_set_model_path", l.options_set_model_path),
                     resolve(l.dl, "localvqe_options_set_threads", l.options_set_threads),
                     resolve(l.dl, "localvqe_new_with_options", l.new_with_options),
                     resolve(l.dl, "localvqe_options_free", l.options_free),
                     resolve(l.dl, "localvqe_hop_length", l.hop_length),
                     resolve(l.dl, "localvqe_sample_rate", l.sample_rate),
                     resolve(l.dl, "localvqe_process_frame_f32", l.process_frame),
                     resolve(l.dl, "localvqe_reset", l.reset),
                     resolve(l.dl, "localvqe_free", l.free)}) {
        if (why) return error(*why);
    }

    void* options = l.options_new();
    l.options_set_model_path(options, model.c_str());
    l.options_set_threads(options, 1);
    void* handle = l.new_with_options(options);
    // Released before the null check, so the options are freed whether or not the handle was
    // created.
    l.options_free(options);
    if (handle == nullptr) return error("LocalVQE could not open " + model);

    const int hop = l.hop_length(handle);
    const int rate = l.sample_rate(handle);
    // A hop of 0 would keep the loop in process() from ever advancing, and a negative one would
    // turn into a huge size. The rate has to match exactly, as nothing here resamples.
    if (hop < 1 || rate != static_cast<int>(recording_sample_rate)) {
        // No engine owns the handle yet. It is freed while `library` still keeps the code loaded.
        l.free(handle);
        return error("LocalVQE model runs " + std::to_string(rate) + " Hz / hop " +
                     std::to_string(hop) + ", the capture runs " +
                     std::to_string(recording_sample_rate) + " Hz");
    }
    // From here on the engine's destructor frees the handle and then closes the library.
    return std::make_unique<LocalVqeEngine>(std::move(library), handle,
                                            static_cast<std::size_t>(hop));
}

} // namespace detail

LocalVqeLoad load_localvqe_engine(const std::optional<std::string>& library_path,
                                  const std::optional<std::string>& model_path) {
    // Adds nothing but the build's digest, so all the checks above apply here too.
    return detail::load_localvqe_engine_expecting(library_path, model_path, built_in_digest);
}

} // namespace quelto_audio
