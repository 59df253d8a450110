# System libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# Convolutions, matrix products and recurrent layers of the model runtime. Debian's build runs its
# primitives on OpenMP threads, whose team size the runtime sets per call.
find_path(ONEDNN_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_library(ONEDNN_LIBRARY dnnl REQUIRED)
add_library(OneDNN INTERFACE IMPORTED)
target_include_directories(OneDNN INTERFACE ${ONEDNN_INCLUDE_DIR})
target_link_libraries(OneDNN INTERFACE ${ONEDNN_LIBRARY})
find_package(OpenMP REQUIRED COMPONENTS CXX)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
# Audio decoding of any file format, and sample-rate conversion.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(WEBRTC_AUDIO_PROCESSING REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
# Test servers only (loopback HTTP in the networking and download tests).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The Node.js runtime and its Node-API headers, for the two addons and their tests.
find_program(NODE_EXECUTABLE node REQUIRED)
find_path(NODE_API_INCLUDE_DIR node_api.h PATHS /usr/include/node NO_DEFAULT_PATH REQUIRED)
add_library(NodeAPI INTERFACE IMPORTED)
target_include_directories(NodeAPI INTERFACE ${NODE_API_INCLUDE_DIR})
