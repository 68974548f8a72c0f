# The generated application context: desktop/ plus the built page, compiled into the app.
# With ui/ present its build output (ui/dist) is embedded; otherwise the shell's own test page
# stands in, so the build and the window tests still work before the real page exists.
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(vorlanthe_gen_context ${PROJECT_SOURCE_DIR}/tools/gen_context.cpp)
target_link_libraries(vorlanthe_gen_context PRIVATE nlohmann_json::nlohmann_json PkgConfig::BROTLI PkgConfig::GDKPIXBUF)

if(TARGET vorlanthe_ui_dist)
  set(VORLANTHE_PAGE_DIR ${PROJECT_SOURCE_DIR}/ui/dist)
  set(vorlanthe_page_target vorlanthe_ui_dist)
else()
  set(VORLANTHE_PAGE_DIR ${PROJECT_SOURCE_DIR}/tests/shell/fixture_page)
  set(vorlanthe_page_target)
endif()

set(vorlanthe_context_cpp ${CMAKE_BINARY_DIR}/generated/app_context.cpp)
# The page files exactly as embedded (the page folder itself may be rebuilt meanwhile).
set(VORLANTHE_PAGE_SNAPSHOT ${CMAKE_BINARY_DIR}/generated/page)
file(GLOB vorlanthe_desktop_inputs CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/desktop/app.json
     ${PROJECT_SOURCE_DIR}/desktop/capabilities/*.json
     ${PROJECT_SOURCE_DIR}/desktop/permissions/*.json
     ${PROJECT_SOURCE_DIR}/desktop/icons/*)
add_custom_command(
  OUTPUT ${vorlanthe_context_cpp}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:vorlanthe_gen_context>
          --config ${PROJECT_SOURCE_DIR}/desktop --dist ${VORLANTHE_PAGE_DIR}
          --out ${vorlanthe_context_cpp} --depfile ${vorlanthe_context_cpp}.d
          --snapshot ${VORLANTHE_PAGE_SNAPSHOT}
  DEPENDS vorlanthe_gen_context ${vorlanthe_desktop_inputs} ${vorlanthe_page_target}
  DEPFILE ${vorlanthe_context_cpp}.d
  COMMENT "Generating the application context from desktop/ and ${VORLANTHE_PAGE_DIR}"
  VERBATIM)

add_library(vorlanthe_context STATIC ${vorlanthe_context_cpp})
target_include_directories(vorlanthe_context PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorlanthe_context PUBLIC vorlanthe_util)
