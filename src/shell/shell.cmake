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
if(VORLANTHE_WEBDRIVER)
  target_compile_definitions(vorlanthe PRIVATE VORLANTHE_WEBDRIVER=1)
endif()
