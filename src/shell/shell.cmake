# The desktop shell (GTK 3 + WebKitGTK 4.1) and the application executable.
file(GLOB vorlanthe_shell_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
add_library(vorlanthe_shell STATIC ${vorlanthe_shell_srcs})
target_include_directories(vorlanthe_shell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorlanthe_shell PUBLIC vorlanthe_util PkgConfig::WEBKIT PkgConfig::BROTLI nlohmann_json::nlohmann_json)
if(VORLANTHE_WEBDRIVER)
  target_compile_definitions(vorlanthe_shell PRIVATE VORLANTHE_WEBDRIVER=1)
endif()

add_executable(vorlanthe ${PROJECT_SOURCE_DIR}/src/main.cpp ${PROJECT_SOURCE_DIR}/src/app/run.cpp)
target_link_libraries(vorlanthe PRIVATE vorlanthe_shell vorlanthe_context vorlanthe_core
                      PkgConfig::WEBKIT PkgConfig::BROTLI Threads::Threads)
# The executable exports no symbol: nothing looks any of its own up, and an exported copy of one of
# libstdc++'s inline templates would serve the libraries' own calls of it too, WebKit's among them,
# whose objects (built without RTTI) then fail a sanitizer build's checks. gmodule's pkg-config
# flags export every symbol, and even without them the linker exports those a library also defines.
target_link_options(vorlanthe PRIVATE LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/vorlanthe.map)
set_property(TARGET vorlanthe APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vorlanthe.map)
if(VORLANTHE_WEBDRIVER)
  target_compile_definitions(vorlanthe PRIVATE VORLANTHE_WEBDRIVER=1)
  # The two commands the window's end-to-end tests call; in this build alone.
  target_sources(vorlanthe PRIVATE ${PROJECT_SOURCE_DIR}/src/app/automation_probe.cpp)
endif()
