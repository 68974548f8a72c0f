# Installing on Linux: `cmake --install BUILD --prefix ~/.local` puts the binary in bin/, a desktop
# entry named by the bundle identifier in share/applications/ and the bundle's PNG icons in the
# prefix's hicolor icon theme, so a desktop lists the application and matches its window (whose
# class is the identifier) to the entry. The entry names the binary by its installed path, written
# at install time so that a --prefix given then is the one it names.
include(GNUInstallDirs)

file(READ ${PROJECT_SOURCE_DIR}/desktop/app.json vorlanthe_app_json)
string(JSON VORLANTHE_APP_ID GET "${vorlanthe_app_json}" identifier)
string(JSON VORLANTHE_PRODUCT_NAME GET "${vorlanthe_app_json}" productName)
string(JSON VORLANTHE_DESCRIPTION GET "${vorlanthe_app_json}" package description)

# The entry first: a prefix it cannot name stops the install before anything is copied.
set(vorlanthe_entry ${CMAKE_BINARY_DIR}/install/${VORLANTHE_APP_ID}.desktop)
install(CODE "
  set(VORLANTHE_APP_ID [[${VORLANTHE_APP_ID}]])
  set(VORLANTHE_PRODUCT_NAME [[${VORLANTHE_PRODUCT_NAME}]])
  set(VORLANTHE_DESCRIPTION [[${VORLANTHE_DESCRIPTION}]])
  set(VORLANTHE_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(VORLANTHE_ENTRY_TEMPLATE [[${PROJECT_SOURCE_DIR}/desktop/linux/app.desktop.in]])
  set(VORLANTHE_ENTRY [[${vorlanthe_entry}]])
  include([[${PROJECT_SOURCE_DIR}/desktop/linux/write_entry.cmake]])
")
install(TARGETS vorlanthe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The bundle's images by their pixel size; the 1024-pixel one is the 512 icon at scale 2.
set(vorlanthe_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/32x32.png DESTINATION ${vorlanthe_icon_dir}/32x32/apps
        RENAME ${VORLANTHE_APP_ID}.png)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/128x128.png DESTINATION ${vorlanthe_icon_dir}/128x128/apps
        RENAME ${VORLANTHE_APP_ID}.png)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/icon.png DESTINATION ${vorlanthe_icon_dir}/512x512@2/apps
        RENAME ${VORLANTHE_APP_ID}.png)

install(FILES ${vorlanthe_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
