# The web page: `npm run build` makes ui/dist (embedded by the desktop shell); tests run with label ui.
find_program(VORLANTHE_NPM npm REQUIRED)

set(VORLANTHE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VORLANTHE_UI_DIST ${VORLANTHE_UI_DIR}/dist)
file(GLOB_RECURSE vorlanthe_ui_sources CONFIGURE_DEPENDS
  ${VORLANTHE_UI_DIR}/src/*
  ${VORLANTHE_UI_DIR}/public/*)
list(APPEND vorlanthe_ui_sources
  ${VORLANTHE_UI_DIR}/index.html
  ${VORLANTHE_UI_DIR}/package.json
  ${VORLANTHE_UI_DIR}/package-lock.json
  ${VORLANTHE_UI_DIR}/tsconfig.json
  ${VORLANTHE_UI_DIR}/vite.config.ts)

# The same installer as scripts/setup: it runs npm ci only when node_modules is missing or was
# installed from another lock file, and leaves the stamp untouched otherwise (nothing rebuilds).
set(vorlanthe_ui_modules ${VORLANTHE_UI_DIR}/node_modules/.vorlanthe-lock)
add_custom_command(
  OUTPUT ${vorlanthe_ui_modules}
  COMMAND ${VORLANTHE_UI_DIR}/install-modules
  WORKING_DIRECTORY ${VORLANTHE_UI_DIR}
  DEPENDS ${VORLANTHE_UI_DIR}/package-lock.json ${VORLANTHE_UI_DIR}/install-modules
  COMMENT "Checking the web page's npm packages"
  VERBATIM)

# Vite rewrites dist/index.html on every build, so it stands for the whole output.
add_custom_command(
  OUTPUT ${VORLANTHE_UI_DIST}/index.html
  COMMAND ${VORLANTHE_NPM} run build --silent
  WORKING_DIRECTORY ${VORLANTHE_UI_DIR}
  DEPENDS ${vorlanthe_ui_sources} ${vorlanthe_ui_modules}
  COMMENT "Building the web page (ui/dist)"
  VERBATIM)
add_custom_target(vorlanthe_ui_dist ALL DEPENDS ${VORLANTHE_UI_DIST}/index.html)

if(VORLANTHE_BUILD_TESTS)
  add_test(NAME ui_vitest COMMAND ${VORLANTHE_NPM} test --silent WORKING_DIRECTORY ${VORLANTHE_UI_DIR})
  # Screenshots go to this build folder's ui-screenshots.
  add_test(NAME ui_browser COMMAND ${VORLANTHE_NPM} run test:browser --silent WORKING_DIRECTORY ${VORLANTHE_UI_DIR})
  set_tests_properties(ui_vitest ui_browser PROPERTIES LABELS ui TIMEOUT 1200)
  set_tests_properties(ui_browser PROPERTIES ENVIRONMENT "VORLANTHE_UI_SHOTS=${CMAKE_BINARY_DIR}/ui-screenshots")
endif()
