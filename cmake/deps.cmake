# System libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)

function(qm_pkg alias)
  pkg_check_modules(${alias} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(qm::${alias} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(qm::${alias} INTERFACE PkgConfig::${alias})
endfunction()

add_library(qm::boost INTERFACE IMPORTED GLOBAL)
target_link_libraries(qm::boost INTERFACE Boost::headers Threads::Threads)

find_package(nlohmann_json 3.11 REQUIRED)
add_library(qm::json INTERFACE IMPORTED GLOBAL)
target_link_libraries(qm::json INTERFACE nlohmann_json::nlohmann_json)

find_package(spdlog REQUIRED)
add_library(qm::spdlog INTERFACE IMPORTED GLOBAL)
target_link_libraries(qm::spdlog INTERFACE spdlog::spdlog)

qm_pkg(ssl libcrypto)
qm_pkg(qrencode libqrencode)
qm_pkg(png libpng)
qm_pkg(zlib zlib)
qm_pkg(turbojpeg libturbojpeg)
qm_pkg(avcodec libavcodec libavutil)
qm_pkg(x264 x264)
qm_pkg(gstreamer gstreamer-1.0 gstreamer-app-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-rtp-1.0)
qm_pkg(gtk gtk+-3.0 webkit2gtk-4.1)
qm_pkg(x11 x11 xext xrandr xtst xfixes xdamage xi xkbcommon)
qm_pkg(pulse libpulse)
qm_pkg(gnome gio-unix-2.0 gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)

add_library(qm::yuv INTERFACE IMPORTED GLOBAL)
target_link_libraries(qm::yuv INTERFACE yuv)

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
