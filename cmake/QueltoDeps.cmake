# Imported targets for every system library the components link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# quelto_pkg_target(<name> <module>...): the imported target PkgConfig::<name>, as
# pkg_check_modules(IMPORTED_TARGET) makes it. That one runs pkg-config about twenty times per
# call and looks each library up on disk, which took most of a configure; two runs do here,
# and the linker finds the libraries as it would from pkg-config's own flags.
function(quelto_pkg_target name)
  foreach(query cflags libs)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --${query} ${ARGN}
      OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "pkg-config found no ${ARGN}:\n${error}")
    endif()
    separate_arguments(${query} UNIX_COMMAND "${output}")
  endforeach()
  set(includes)
  set(compile_options)
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND compile_options "${flag}")
    endif()
  endforeach()
  set(link_dirs)
  set(link_libraries)
  set(link_options)
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-L(.+)")
      list(APPEND link_dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l")
      # Kept as -l<name>: a bare name could be taken for a target of the same name.
      list(APPEND link_libraries "${flag}")
    else()
      list(APPEND link_options "${flag}")
    endif()
  endforeach()
  add_library(PkgConfig::${name} INTERFACE IMPORTED)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${compile_options}"
    INTERFACE_LINK_DIRECTORIES "${link_dirs}"
    INTERFACE_LINK_LIBRARIES "${link_libraries}"
    INTERFACE_LINK_OPTIONS "${link_options}")
endfunction()

quelto_pkg_target(GTK3 gtk+-3.0)
quelto_pkg_target(WEBKIT webkit2gtk-4.1)
quelto_pkg_target(SOUP3 libsoup-3.0)
quelto_pkg_target(GIO gio-2.0 gio-unix-2.0 glib-2.0 gobject-2.0)
quelto_pkg_target(PULSE libpulse)
quelto_pkg_target(PIPEWIRE libpipewire-0.3)
quelto_pkg_target(ALSA alsa)
quelto_pkg_target(XCB xcb)
quelto_pkg_target(XCB_KEYS xcb-keysyms xcb-xkb xkbcommon)
# The stage feed's window capture: shared-memory images and Composite redirection.
quelto_pkg_target(XCB_CAPTURE xcb-shm xcb-composite)
# The stage feed benchmark's floor (plain library calls).
quelto_pkg_target(PIXMAN pixman-1)
quelto_pkg_target(ATSPI atspi-2 gobject-2.0)
quelto_pkg_target(SDBUS libsystemd)
quelto_pkg_target(SPDLOG spdlog)
quelto_pkg_target(SOXR soxr)
quelto_pkg_target(SPEEXDSP speexdsp)
quelto_pkg_target(FFTW3F fftw3f)
quelto_pkg_target(SNDFILE sndfile)
quelto_pkg_target(SODIUM libsodium)
quelto_pkg_target(OPENSSL openssl)
quelto_pkg_target(CURL libcurl)
quelto_pkg_target(TURBOJPEG libturbojpeg)
quelto_pkg_target(JPEG libjpeg)
quelto_pkg_target(TOMLPP tomlplusplus)
quelto_pkg_target(DBUS dbus-1)
quelto_pkg_target(ICU icu-uc)
# The tests' view of what the X server does (its RECORD extension).
quelto_pkg_target(XRECORD xtst x11)

# ONNX Runtime, installed by scripts/setup-deps.
set(QUELTO_ORT_DIR "${QUELTO_DEPS_DIR}/onnxruntime-1.22.0" CACHE PATH "ONNX Runtime folder (include/, lib/)")
if(NOT EXISTS "${QUELTO_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${QUELTO_ORT_DIR}; run scripts/setup-deps")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUELTO_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QUELTO_ORT_DIR}/include")
set(CMAKE_BUILD_RPATH "${QUELTO_ORT_DIR}/lib")
